/*
 * Tests the SDP reader, the H.264 choice and the answer writer by passing a browser offer, or
 * copies of it edited by text replacement, through parseSdp, negotiate, preferences and
 * writeAnswer, then checking parsed fields, exact error messages and the answer's lines. Helpers
 * split an answer into CRLF lines and look lines up by exact text, by prefix or by m-section.
 * Answers are also read back with parseSdp, so what the writer emits must satisfy the reader. Each
 * edit goes through replaced, which fails the running test when its target text is absent, so an
 * edit that changes nothing shows up as a failure.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "testing/rtc_fixtures.h"

namespace corvantis::rtc {
namespace {

using testing::kChromium156Offer;

// Scans on from the end of each inserted text, so a `to` that contains `from` (as when audio is
// added after "a=msid-semantic: WMS\r\n") is not matched again and the loop ends.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  bool any = false;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
    any = true;
  }
  // Non-fatal on purpose: the edited text is still returned, but a case whose edit matched nothing
  // would otherwise test the unedited offer under its own name.
  EXPECT_TRUE(any) << "the fixture has no " << from;
  return s;
}

// Splits only at CRLF, so a bare LF stays inside a line and the answer's line ends are checked
// too; a trailing CRLF adds no empty last line because pos then equals the size.
std::vector<std::string> linesOf(std::string_view sdp) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find("\r\n", pos);
    EXPECT_NE(end, std::string_view::npos) << "a line of the answer does not end in CRLF";
    // A last line without CRLF is reported and still kept by taking the rest of the text; pos then
    // becomes size + 2, which ends the loop.
    if (end == std::string_view::npos) end = sdp.size();
    out.emplace_back(sdp.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// Whole-line match: "a=rtcp-fb:116 nack" does not match "a=rtcp-fb:116 nack pli".
bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Prefix match, so "a=extmap" also counts "a=extmap-allow-mixed" and "a=candidate" counts every
// candidate line.
size_t count(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// The lines of the m-section starting at its m= line `m_prefix` (up to the next m= line).
std::vector<std::string> section(const std::vector<std::string>& lines, std::string_view m_prefix) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : lines) {
    // Each m= line turns collecting on or off, so session-level lines before the first m= are
    // never returned, and two sections with the same prefix would be joined.
    if (l.starts_with("m=")) in = l.starts_with(m_prefix);
    if (in) out.push_back(l);
  }
  return out;
}

// A sendrecv audio section with mid a0, placed before the video by audioVideoData.
const std::string kAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:a0\r\na=sendrecv\r\na=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";
// A data-channel section with mid d1, appended after the video so it is the last section.
const std::string kData = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:d1\r\na=sctp-port:5000\r\n";

std::string audioVideoData() {
  // Audio goes in right after the session's msid-semantic line, so it becomes the first m-section;
  // the BUNDLE group is rewritten to list a0, the video's 0 and d1 in m-line order.
  std::string s = replaced(std::string(kChromium156Offer), "a=msid-semantic: WMS\r\n", "a=msid-semantic: WMS\r\n" + kAudio);
  s = replaced(s, "a=group:BUNDLE 0\r\n", "a=group:BUNDLE a0 0 d1\r\n");
  return s + kData;
}

// A video section of its own, for offers the fixture cannot be edited into.
std::string offerWith(std::string_view video_lines) {
  // Carries ICE credentials, a sha-256 fingerprint, a recvonly direction and rtcp-mux so
  // negotiate's transport checks pass and only the caller's rtpmap and fmtp lines for 96 and 97
  // decide the codec.
  return std::string(
             "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
             "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
             "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaa\r\na=fingerprint:sha-256 "
             "CC:DB:9B:69:D8:0D:64:7E:7E:18:E2:2B:77:75:94:2F:F4:4A:AA:BB:3D:64:06:4A:55:E4:4A:C2:23:D7:75:45\r\n"
             "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n") +
         std::string(video_lines);
}

// Fixed values the answer tests look for: 4242 in the o= line, 305419896 in the a=ssrc lines, and
// a 32-byte digest of 0xab that prints as "AB:AB:..." under sha-256.
LocalDescription local() {
  LocalDescription l;
  l.session_id = 4242;
  l.ice_ufrag = "UfRg";
  l.ice_pwd = "PwdPwdPwdPwdPwdPwdPwdPwd";
  l.fingerprint.algorithm = "sha-256";
  l.fingerprint.digest.assign(32, 0xab);
  l.ssrc = 305419896;
  l.cname = "cnameX";
  Candidate c;
  c.foundation = "1";
  c.transport = "udp";
  c.priority = 2130706431;
  c.address = "127.0.0.1";
  c.port = 50000;
  c.type = "host";
  l.candidates.push_back(c);
  return l;
}

// The fixture has one recvonly video section with 34 formats and two candidates, a UDP host and
// then a TCP active one. The extension ids 4, 5 and 9 read here are the ones the answer tests
// expect echoed back.
TEST(RtcSdp, ReadsTheBrowserOffer) {
  auto sd = parseSdp(kChromium156Offer);
  ASSERT_TRUE(sd) << sd.error().message();
  EXPECT_EQ(sd->bundle, std::vector<std::string>{"0"});
  EXPECT_TRUE(sd->extmap_allow_mixed);
  ASSERT_EQ(sd->media.size(), 1u);
  const MediaSection& v = sd->media[0];
  EXPECT_EQ(v.media, "video");
  EXPECT_EQ(v.port, 47363);
  EXPECT_EQ(v.proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(v.formats.size(), 34u);
  EXPECT_EQ(v.formats.front(), "96");
  EXPECT_EQ(v.mid, "0");
  EXPECT_EQ(v.direction, Direction::kRecvOnly);
  EXPECT_TRUE(v.rtcp_mux);
  EXPECT_TRUE(v.rtcp_rsize);
  EXPECT_EQ(v.transport.ice_ufrag, "mBQw");
  EXPECT_EQ(v.transport.ice_pwd, "XmIFz6VNZJrHLZ0t0tfm64iU");
  EXPECT_EQ(v.transport.setup, Setup::kActpass);
  ASSERT_EQ(v.transport.fingerprints.size(), 1u);
  EXPECT_EQ(v.transport.fingerprints[0].Text(),
            "sha-256 CC:DB:9B:69:D8:0D:64:7E:7E:18:E2:2B:77:75:94:2F:F4:4A:AA:BB:3D:64:06:4A:55:E4:4A:C2:23:D7:75:45");
  ASSERT_EQ(v.candidates.size(), 2u);
  EXPECT_EQ(v.candidates[0].foundation, "455016857");
  EXPECT_EQ(v.candidates[0].transport, "udp");
  EXPECT_EQ(v.candidates[0].priority, 2122260223u);
  EXPECT_EQ(v.candidates[0].address, "127.0.0.1");
  EXPECT_EQ(v.candidates[0].port, 47363);
  EXPECT_EQ(v.candidates[0].type, "host");
  EXPECT_EQ(v.candidates[1].transport, "tcp");
  EXPECT_EQ(v.candidates[1].tcptype, "active");
  EXPECT_FALSE(v.end_of_candidates);
  ASSERT_NE(v.RtpmapOf("116"), nullptr);
  EXPECT_EQ(v.RtpmapOf("116")->codec, "H264");
  EXPECT_EQ(v.RtpmapOf("116")->clock, 90000u);
  EXPECT_EQ(v.FmtpOf("116"), "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f");
  // Five entries for 116 once "*" entries are included; the answer keeps four of them, as
  // goog-remb is not ours.
  EXPECT_EQ(v.FeedbackOf("116").size(), 5u);
  EXPECT_EQ(v.ExtmapId(kTransportSequenceUri), 4);
  EXPECT_EQ(v.ExtmapId(kPlayoutDelayUri), 5);
  EXPECT_EQ(v.ExtmapId(kMidUri), 9);
}

// One table row. The offer is built lazily, so each edit runs under the row's SCOPED_TRACE and a
// replaced failure is charged to that row.
struct offerCase {
  std::string name;
  std::function<std::string()> offer;
  int payload_type;  // 0: an error
  std::string plid, profile, error;
};

TEST(RtcSdp, NegotiateTable) {
  const std::string fixture(kChromium156Offer);
  // Captures fixture and edits by value, so the returned closure stays valid after edit returns;
  // edits apply in order, each to the previous result.
  const auto edit = [&](std::vector<std::pair<std::string, std::string>> edits) {
    return [fixture, edits] {
      std::string s = fixture;
      for (const auto& [from, to] : edits) s = replaced(s, from, to);
      return s;
    };
  };
  // The fixture's fmtp tails in packetization mode 1 and 0. Turning m1 into m0 before a
  // profile-level-id removes that format from the choice, since only mode 1 counts.
  const std::string m1 = "packetization-mode=1;profile-level-id=";
  const std::string m0 = "packetization-mode=0;profile-level-id=";
  // Reading the rows: the chosen codec always carries our profile-level-id in lower case, even
  // when the offer writes "4D001F" or, at 102, "4d0028". "42e01f alone" and the 5-character row
  // both fall back to 108. The error numbers count lines of the edited offer, so they follow the
  // fixture's layout.
  const std::vector<offerCase> cases = {
      {"the browser's offer", edit({}), 116, "4d001f", "main", ""},
      {"LF line ends", edit({{"\r\n", "\n"}}), 116, "4d001f", "main", ""},
      {"upper-case profile-level-id", edit({{m1 + "4d001f", m1 + "4D001F"}}), 116, "4d001f", "main", ""},
      {"high over baseline, under the offer's payload type",
       edit({{m1 + "4d001f", m1 + "640c1f"}, {m1 + "42001f", m0 + "42001f"}}), 116, "640c1f", "high", ""},
      {"42e01f alone", edit({{m1 + "4d001f", m0 + "4d001f"}, {m1 + "42001f", m0 + "42001f"}}), 108, "42e01f",
       "baseline", ""},
      {"the first format with a profile wins", edit({{m1 + "42001f", m1 + "4d0028"}}), 102, "4d001f", "main", ""},
      {"mode 1 in other words", edit({{m1 + "4d001f", "packetization-mode=1x;profile-level-id=4d001f"}}), 116,
       "4d001f", "main", ""},
      {"a 5-character profile-level-id is skipped", edit({{m1 + "4d001f", m1 + "4d001"}}), 108, "42e01f", "baseline",
       ""},
      {"H.264 only in mode 0", edit({{m1, m0}}), 0, "", "", "the browser takes none of these H.264 profiles"},
      {"VP8 only", [] { return offerWith("a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"); },
       0, "", "", "the browser takes none of these H.264 profiles"},
      {"no packetization-mode", [] { return offerWith("a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f\r\n"); },
       0, "", "", "the browser takes none of these H.264 profiles"},
      {"a non-numeric payload type is skipped",
       [] {
         // The m= line must name "x9" as well, or the format would not be among the offered ones
         // at all.
         return replaced(offerWith("a=rtpmap:x9 H264/90000\r\na=fmtp:x9 packetization-mode=1;profile-level-id=42e01f\r\n"),
                         "96 97", "x9");
       },
       0, "", "", "the browser takes none of these H.264 profiles"},
      {"h264 in lower case", [] { return offerWith("a=rtpmap:97 h264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=42e01f\r\n"); },
       97, "42e01f", "baseline", ""},
      {"sendonly", edit({{"a=recvonly", "a=sendonly"}}), 0, "", "",
       "the offer has no video to receive: the video section is sendonly"},
      {"inactive", edit({{"a=recvonly", "a=inactive"}}), 0, "", "",
       "the offer has no video to receive: the video section is inactive"},
      {"no rtcp-mux", edit({{"a=rtcp-mux\r\n", ""}}), 0, "", "", "offer refused: the video section has no a=rtcp-mux"},
      {"no video section", [] { return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + kAudio; }, 0, "", "",
       "the offer has no video to receive: the offer has no video section"},
      {"no fingerprint", edit({{"a=fingerprint:sha-256", "a=fingerprint:sha-1"}}), 0, "", "",
       "offer refused: the video section has no sha-256, sha-384 or sha-512 fingerprint"},
      {"no ICE password", edit({{"a=ice-pwd:XmIFz6VNZJrHLZ0t0tfm64iU\r\n", ""}}), 0, "", "",
       "offer refused: the video section has no ICE user name and password"},
      {"plain RTP", edit({{"UDP/TLS/RTP/SAVPF", "RTP/AVP"}}), 0, "", "",
       "offer refused: the video is offered over \"RTP/AVP\", not DTLS-SRTP"},
      {"not SDP", [] { return std::string("hello"); }, 0, "", "", "offer refused: line 1: not a <type>=<value> line"},
      {"empty", [] { return std::string(); }, 0, "", "", "offer refused: the description is empty"},
      {"bad clock rate", edit({{"a=rtpmap:116 H264/90000", "a=rtpmap:116 H264/9x"}}), 0, "", "",
       "offer refused: line 114: a=rtpmap has a bad clock rate"},
      {"bad candidate", edit({{"47363 typ host", "47363 typ hots"}}), 0, "", "",
       "offer refused: line 11: a candidate's type is not host, srflx, prflx or relay"},
      {"short fingerprint", edit({{":75:45\r\n", ":75\r\n"}}), 0, "", "",
       "offer refused: line 16: the sha-256 fingerprint has the wrong length"},
      {"bad extmap id", edit({{"a=extmap:1 ", "a=extmap:256 "}}), 0, "", "", "offer refused: line 19: a=extmap id is not 1 to 255"},
  };
  // payload_type 0 selects the error path; on success the fmtp is checked to be rebuilt from our
  // profile-level-id with fixed keys rather than copied from the offer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = negotiate(c.offer(), DefaultH264());
    if (c.payload_type == 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->codec.payload_type, c.payload_type);
    EXPECT_EQ(n->codec.profile_level_id, c.plid);
    EXPECT_EQ(n->codec.fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + c.plid);
    EXPECT_EQ(n->profile, c.profile);
  }
}

TEST(RtcSdp, PreferencesFollowOurOrder) {
  auto all = preferences(kChromium156Offer, DefaultH264());
  // Results come in our list's order, each under the payload type the offer uses for it.
  ASSERT_EQ(all.size(), 3u);  // 4d001f, 42e01f and 42001f in mode 1; f4001f is not ours
  EXPECT_EQ(all[0].payload_type, 116);
  EXPECT_EQ(all[1].payload_type, 108);
  EXPECT_EQ(all[2].payload_type, 102);
  EXPECT_EQ(all[2].profile_level_id, "42001f");
  // A caller's own list and order.
  auto own = preferences(kChromium156Offer, {"42001F", "bad", "4d001f"});
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].profile_level_id, "42001f");
  EXPECT_EQ(own[0].payload_type, 102);
  // Unreadable text gives an empty list, not an error.
  EXPECT_TRUE(preferences("not sdp", DefaultH264()).empty());
}

TEST(RtcSdp, FmtpAndProfile) {
  // Shows keys in lower case and values as written, "x" with no "=" giving an empty value, the
  // empty piece between ";;" skipped, and a value split only at its first "=".
  const auto f = fmtpOf(" Level-Asymmetry-Allowed=1 ; packetization-mode=1;profile-level-id=4D001F;x;;y=a=b ");
  EXPECT_EQ(f.at("level-asymmetry-allowed"), "1");
  EXPECT_EQ(f.at("packetization-mode"), "1");
  EXPECT_EQ(f.at("profile-level-id"), "4D001F");
  EXPECT_EQ(f.at("x"), "");
  EXPECT_EQ(f.at("y"), "a=b");
  // Only 4d or 64 as the first two characters of a full profile-level-id, in either case, gives
  // main or high; "64" alone, a missing key and f4001f all give baseline.
  const std::vector<std::pair<std::string, std::string>> profiles = {
      {"profile-level-id=4d001f", "main"},   {"profile-level-id=4D0028", "main"}, {"profile-level-id=640c1f", "high"},
      {"profile-level-id=42e01f", "baseline"}, {"profile-level-id=64", "baseline"}, {"", "baseline"},
      {"packetization-mode=1", "baseline"},  {"profile-level-id=f4001f", "baseline"},
  };
  for (const auto& [line, profile] : profiles) EXPECT_EQ(profileOf(line), profile) << line;
}

// Failing rows cover an sctp transport, component 0, a priority over 32 bits, a port over 16 bits,
// "type" in place of "typ", an extension key with no value, a "/" in the address, a missing type
// and an unknown tcptype.
TEST(RtcSdp, CandidateTable) {
  struct candidateCase {
    std::string line;
    bool ok;
    std::string address, type, transport, raddr;
    bool mdns;
  };
  const std::vector<candidateCase> cases = {
      {"candidate:1 1 udp 2122260223 127.0.0.1 47363 typ host generation 0 network-id 1", true, "127.0.0.1", "host", "udp",
       "", false},
      {"a=candidate:2 1 UDP 2122260223 3f1c2a50-8d5e-4b2b-9a11-2c7e0e3c9f11.local 5000 typ host", true,
       "3f1c2a50-8d5e-4b2b-9a11-2c7e0e3c9f11.local", "host", "udp", "", true},
      {"candidate:3 1 udp 1686052607 203.0.113.5 61000 typ srflx raddr 10.0.0.2 rport 5000", true, "203.0.113.5",
       "srflx", "udp", "10.0.0.2", false},
      {"candidate:4 1 udp 41885439 ::1 3478 typ relay raddr ::1 rport 9", true, "::1", "relay", "udp", "::1", false},
      {"candidate:5 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", true, "127.0.0.1", "host", "tcp", "", false},
      {"candidate:6 1 udp 1 host.LOCAL 1 typ prflx", true, "host.LOCAL", "prflx", "udp", "", true},
      {"candidate:1 1 sctp 1 127.0.0.1 1 typ host", false, "", "", "", "", false},
      {"candidate:1 0 udp 1 127.0.0.1 1 typ host", false, "", "", "", "", false},
      {"candidate:1 1 udp 4294967296 127.0.0.1 1 typ host", false, "", "", "", "", false},
      {"candidate:1 1 udp 1 127.0.0.1 65536 typ host", false, "", "", "", "", false},
      {"candidate:1 1 udp 1 127.0.0.1 1 type host", false, "", "", "", "", false},
      {"candidate:1 1 udp 1 127.0.0.1 1 typ host generation", false, "", "", "", "", false},
      {"candidate:1 1 udp 1 bad/host 1 typ host", false, "", "", "", "", false},
      {"candidate:1 1 udp 1 127.0.0.1", false, "", "", "", "", false},
      {"candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype sideways", false, "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseCandidate(c.line);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->transport, c.transport);
    EXPECT_EQ(got->raddr, c.raddr);
    // "host.LOCAL" counts as mDNS, so the ".local" suffix is compared without regard to case;
    // "UDP" reads back as "udp".
    EXPECT_EQ(got->IsMdns(), c.mdns);
    // What we write reads back the same.
    auto again = parseCandidate(got->Line());
    ASSERT_TRUE(again) << got->Line();
    EXPECT_EQ(again->Line(), got->Line());
  }
}

// An mDNS candidate in the offer is kept for later resolution and does not stop negotiation; the
// TCP candidate after it stays non-mDNS.
TEST(RtcSdp, AnOfferWithAnMdnsCandidate) {
  const std::string offer = replaced(std::string(kChromium156Offer), "127.0.0.1 47363 typ host",
                                     "0b7c4d2e-5f6a-4e1b-8c3d-9a8b7c6d5e4f.local 47363 typ host");
  auto n = negotiate(offer, DefaultH264());
  ASSERT_TRUE(n) << n.error().message();
  const auto& c = n->offer.media[n->video].candidates;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c[0].IsMdns());
  EXPECT_EQ(c[0].address, "0b7c4d2e-5f6a-4e1b-8c3d-9a8b7c6d5e4f.local");
  EXPECT_FALSE(c[1].IsMdns());
}

TEST(RtcSdp, TheAnswerToTheBrowser) {
  auto n = negotiate(kChromium156Offer, DefaultH264());
  ASSERT_TRUE(n) << n.error().message();
  LocalDescription l = local();
  // gathering_done is what adds a=end-of-candidates; AnswerOptions leaves it false and expects
  // none.
  l.gathering_done = true;
  const Answer a = writeAnswer(*n, l);
  const auto lines = linesOf(a.sdp);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "v=0");
  EXPECT_EQ(lines[1], "o=- 4242 2 IN IP4 127.0.0.1");
  EXPECT_EQ(lines[2], "s=-");
  EXPECT_EQ(lines[3], "t=0 0");
  // Our actpass-offered role becomes active; the extmap ids 4 and 9 echo the offer's own ids, and
  // a=rtcp repeats the default candidate's port and address.
  for (const char* want : {
           "a=group:BUNDLE 0", "a=extmap-allow-mixed", "a=msid-semantic: WMS studio",
           "m=video 50000 UDP/TLS/RTP/SAVPF 116", "c=IN IP4 127.0.0.1", "a=rtcp:50000 IN IP4 127.0.0.1",
           "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host", "a=end-of-candidates", "a=ice-ufrag:UfRg",
           "a=ice-pwd:PwdPwdPwdPwdPwdPwdPwdPwd", "a=setup:active", "a=mid:0",
           "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
           "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid", "a=sendonly", "a=msid:studio video", "a=rtcp-mux",
           "a=rtcp-rsize", "a=rtpmap:116 H264/90000", "a=rtcp-fb:116 nack", "a=rtcp-fb:116 nack pli",
           "a=rtcp-fb:116 ccm fir", "a=rtcp-fb:116 transport-cc",
           "a=fmtp:116 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
           "a=ssrc:305419896 cname:cnameX", "a=ssrc:305419896 msid:studio video"}) {
    EXPECT_TRUE(has(lines, want)) << want << "\n" << a.sdp;
  }
  EXPECT_EQ(count(lines, "a=fingerprint:sha-256 AB:AB:"), 1u);
  EXPECT_EQ(count(lines, "m="), 1u);
  EXPECT_EQ(count(lines, "a=rtpmap:"), 1u);
  // Four: nack, nack pli, ccm fir and transport-cc, out of the offer's five for 116.
  EXPECT_EQ(count(lines, "a=rtcp-fb:"), 4u);  // goog-remb is not ours
  // The offer's playout-delay id 5 is left out because local().playout_delay is false.
  EXPECT_EQ(count(lines, "a=extmap:"), 2u);   // no playout delay unless wanted
  EXPECT_EQ(count(lines, "a=ice-options"), 0u);
  EXPECT_EQ(count(lines, "a=recvonly"), 0u);
  EXPECT_EQ(a.ids.transport_cc, 4);
  EXPECT_EQ(a.ids.mid, 9);
  EXPECT_EQ(a.ids.playout_delay, 0);
  EXPECT_EQ(a.mid, "0");
  EXPECT_TRUE(a.rtcp_rsize);
  EXPECT_EQ(a.setup, Setup::kActive);
  EXPECT_EQ(a.feedback.size(), 4u);

  // The answer reads back as a description sending the one codec.
  auto back = parseSdp(a.sdp);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->media.size(), 1u);
  EXPECT_EQ(back->media[0].direction, Direction::kSendOnly);
  EXPECT_EQ(back->media[0].formats, std::vector<std::string>{"116"});
  EXPECT_EQ(back->media[0].transport.fingerprints.size(), 1u);
  EXPECT_EQ(back->media[0].candidates.size(), 1u);
}

TEST(RtcSdp, AnswerOptions) {
  // Gathering not finished, playout delay wanted, the browser taking the active role, no
  // candidates yet.
  const std::string offer = replaced(std::string(kChromium156Offer), "a=setup:actpass", "a=setup:active");
  // An offer taking the active role makes us passive, in both the a=setup line and Answer::setup.
  auto n = negotiate(offer, DefaultH264());
  ASSERT_TRUE(n) << n.error().message();
  LocalDescription l = local();
  l.candidates.clear();
  l.playout_delay = true;
  const Answer a = writeAnswer(*n, l);
  const auto lines = linesOf(a.sdp);
  EXPECT_TRUE(has(lines, "a=setup:passive"));
  EXPECT_EQ(a.setup, Setup::kPassive);
  EXPECT_TRUE(has(lines, "m=video 9 UDP/TLS/RTP/SAVPF 116"));
  EXPECT_TRUE(has(lines, "c=IN IP4 0.0.0.0"));
  EXPECT_EQ(count(lines, "a=end-of-candidates"), 0u);
  EXPECT_EQ(count(lines, "a=candidate:"), 0u);
  // playout_delay adds the extension under the offer's id 5 and reports it in ids.
  EXPECT_TRUE(has(lines, "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"));
  EXPECT_EQ(a.ids.playout_delay, 5);

  // An IPv6 default candidate, and a stream named by the caller.
  l.candidates = local().candidates;
  l.candidates[0].address = "::1";
  l.stream_id = "s2";
  l.track_id = "t2";
  const auto lines6 = linesOf(writeAnswer(*n, l).sdp);
  EXPECT_TRUE(has(lines6, "c=IN IP6 ::1"));
  EXPECT_TRUE(has(lines6, "a=msid:s2 t2"));
  EXPECT_TRUE(has(lines6, "a=msid-semantic: WMS s2"));
}

TEST(RtcSdp, AudioAndDataAreRejected) {
  auto n = negotiate(audioVideoData(), DefaultH264());
  ASSERT_TRUE(n) << n.error().message();
  // Audio comes first, so the answered video is at index 1; the answer still follows the offer's
  // m-line order.
  EXPECT_EQ(n->video, 1u);
  const auto lines = linesOf(writeAnswer(*n, local()).sdp);
  // Rejected sections leave the BUNDLE group; only the video's mid stays.
  EXPECT_TRUE(has(lines, "a=group:BUNDLE 0"));
  std::vector<std::string> ms;
  for (const auto& l : lines) {
    if (l.starts_with("m=")) ms.push_back(l);
  }
  // Rejected sections get port 0; the audio line keeps only 111 of the offered "111 0".
  EXPECT_EQ(ms, (std::vector<std::string>{"m=audio 0 UDP/TLS/RTP/SAVPF 111", "m=video 50000 UDP/TLS/RTP/SAVPF 116",
                                          "m=application 0 UDP/DTLS/SCTP webrtc-datachannel"}));
  const auto audio = section(lines, "m=audio");
  EXPECT_TRUE(has(audio, "a=mid:a0"));
  EXPECT_TRUE(has(audio, "a=inactive"));
  EXPECT_TRUE(has(audio, "a=rtpmap:111 opus/48000/2"));
  EXPECT_EQ(count(audio, "a=candidate"), 0u);
  const auto data = section(lines, "m=application");
  EXPECT_TRUE(has(data, "a=mid:d1"));
  // A rejected data section is cut down to m=, c= and a=mid.
  EXPECT_EQ(data.size(), 3u);  // m=, c=, a=mid
  EXPECT_TRUE(has(section(lines, "m=video"), "a=mid:0"));
}

TEST(RtcSdp, ExtensionIdsAboveFourteen) {
  struct extCase {
    std::string name;
    bool allow_mixed;
    std::string id;
    uint8_t want;
  };
  // With a=extmap-allow-mixed offered, ids 15 to 255 are kept; without it, 15 is dropped (id 0 and
  // no extmap line) while 14 still fits the one-byte form.
  const std::vector<extCase> cases = {
      {"15 with two-byte headers allowed", true, "15", 15},
      {"16 with two-byte headers allowed", true, "16", 16},
      {"255 with two-byte headers allowed", true, "255", 255},
      {"15 with one-byte headers only", false, "15", 0},
      {"14 with one-byte headers only", false, "14", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string offer = replaced(std::string(kChromium156Offer), "a=extmap:4 ", "a=extmap:" + c.id + " ");
    // replaced also checks that the fixture has the allow-mixed line, so the false rows really
    // remove it.
    if (!c.allow_mixed) offer = replaced(offer, "a=extmap-allow-mixed\r\n", "");
    auto n = negotiate(offer, DefaultH264());
    ASSERT_TRUE(n) << n.error().message();
    const Answer a = writeAnswer(*n, local());
    EXPECT_EQ(a.ids.transport_cc, c.want);
    const auto lines = linesOf(a.sdp);
    EXPECT_EQ(has(lines, "a=extmap:" + c.id + " " + std::string(kTransportSequenceUri)), c.want != 0);
    // The answer repeats a=extmap-allow-mixed only when the offer has it.
    EXPECT_EQ(has(lines, "a=extmap-allow-mixed"), c.allow_mixed);
  }
}

// LF line ends, with ICE and a sha-512 fingerprint only at session level; the video section's
// transport inherits them.
TEST(RtcSdp, SessionLevelTransportAndFeedbackForAll) {
  // Aiortc-like: ICE and fingerprint at session level, feedback for "*", no transport-cc.
  const std::string offer =
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=group:BUNDLE v\na=ice-ufrag:sEsS\na=ice-pwd:ssssssssssssssssssssss\n"
      "a=fingerprint:sha-512 " +
      [] {
        std::string h;
        // 64 "0f" bytes joined with ":", the length a sha-512 digest must have.
        for (int i = 0; i < 64; ++i) h += i ? ":0f" : "0f";
        return h;
      }() +
      "\na=setup:actpass\nm=video 9 UDP/TLS/RTP/SAVPF 97 99\nc=IN IP4 0.0.0.0\na=mid:v\na=sendrecv\na=rtcp-mux\n"
      "a=rtpmap:97 H264/90000\na=fmtp:97 packetization-mode=1;profile-level-id=42001f\na=rtpmap:99 H264/90000\n"
      "a=fmtp:99 packetization-mode=1;profile-level-id=42e01f\na=rtcp-fb:* nack\na=rtcp-fb:* nack pli\n"
      "a=rtcp-fb:97 goog-remb\n";
  auto n = negotiate(offer, DefaultH264());
  ASSERT_TRUE(n) << n.error().message();
  // 97 offers 42001f and 99 offers 42e01f; 99 wins, as 42e01f comes before 42001f in DefaultH264.
  EXPECT_EQ(n->codec.payload_type, 99);
  const auto& t = n->offer.media[0].transport;
  EXPECT_EQ(t.ice_ufrag, "sEsS");
  ASSERT_EQ(t.fingerprints.size(), 1u);
  EXPECT_EQ(t.fingerprints[0].algorithm, "sha-512");
  const Answer a = writeAnswer(*n, local());
  const auto lines = linesOf(a.sdp);
  EXPECT_TRUE(has(lines, "a=group:BUNDLE v"));
  // "*" feedback is written under the chosen payload type 99; 97's goog-remb applies to neither 99
  // nor us.
  EXPECT_TRUE(has(lines, "a=rtcp-fb:99 nack"));
  EXPECT_TRUE(has(lines, "a=rtcp-fb:99 nack pli"));
  EXPECT_EQ(count(lines, "a=rtcp-fb:"), 2u);
  // The prefix also covers a=extmap-allow-mixed, which this offer lacks, so no extension lines of
  // any kind appear; without a=rtcp-rsize offered, none is answered.
  EXPECT_EQ(count(lines, "a=extmap"), 0u);
  EXPECT_EQ(count(lines, "a=rtcp-rsize"), 0u);
  EXPECT_EQ(a.ids.transport_cc, 0);
}

}  // namespace
}  // namespace corvantis::rtc
