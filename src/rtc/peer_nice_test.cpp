// The peer against a viewer made of the stack's own parts on loopback: ICE (controlling), DTLS
// as the server, SRTP, the depacketizer, and RTCP written by hand. What the viewer sees is what
// a browser would: the answer, key frames first, retransmissions, reports, the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/signal.h"
#include "rtc/demux.h"
#include "rtc/peer.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/srtp_srtp.h"
#include "testing/rtc_viewer.h"

namespace corvantis::rtc {
namespace {

using namespace std::chrono_literals;

// An access unit in Annex B form: `types` are the NAL unit types, each unit `size` bytes.
std::vector<uint8_t> unit(std::initializer_list<uint8_t> types, size_t size, uint8_t fill) {
  std::vector<uint8_t> out;
  for (uint8_t t : types) {
    out.insert(out.end(), {0, 0, 0, 1, t});
    for (size_t k = 1; k < size; ++k) out.push_back(static_cast<uint8_t>(fill + k));
  }
  return out;
}

void put16(std::vector<uint8_t>& b, uint16_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void put32(std::vector<uint8_t>& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// The viewer: the stack's own parts on a loop of their own, with a depacketizer behind.
struct Viewer {
  H264Depacketizer depacketizer;
  base::Signal closed;
  uint32_t peerSsrc = 0;
  bool dropMedia = false;  // the next media packet is lost on the way

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint16_t> sequences;
  std::optional<uint16_t> dropped;  // the one lost
  int reports = 0, byes = 0;

  std::unique_ptr<testing::RtcViewer> link;

  Viewer() {
    auto v = testing::RtcViewer::Start({.media = [this](std::span<const uint8_t> d, SrtpSession& s) { receive(d, s); },
                                        .closed = [this] { closed.Fire(); }});
    EXPECT_TRUE(v) << v.error().message();
    if (v) link = std::move(*v);
  }
  ~Viewer() { link.reset(); }  // no callback comes once it is gone

  std::string offer() {
    auto o = link->Offer();
    EXPECT_TRUE(o) << o.error().message();
    return o.value_or("");
  }
  void answer(const std::string& text) {
    auto s = link->Answer(text);
    ASSERT_TRUE(s) << s.error().message();
  }

  // Sends RTCP, protected, from the viewer's loop.
  void rtcp(std::vector<uint8_t> packet) {
    link->Run([&] {
      ASSERT_TRUE(link->Srtp());
      ASSERT_TRUE(link->Srtp()->ProtectRtcp(packet));
      link->Send(packet);
    });
  }
  uint32_t ssrc() {
    std::lock_guard lock(mu);
    return peerSsrc;
  }
  void pli() {
    std::vector<uint8_t> p = {0x81, 206, 0, 2};
    put32(p, 0x11111111);
    put32(p, ssrc());
    rtcp(p);
  }
  void nack(uint16_t sequence) {
    std::vector<uint8_t> p = {0x81, 205, 0, 3};
    put32(p, 0x11111111);
    put32(p, ssrc());
    put16(p, sequence);
    put16(p, 0);
    rtcp(p);
  }

  // Waits until `want` holds, under the lock.
  template <typename F>
  bool waitFor(F want) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, want);
  }

 private:
  // RTP and RTCP, on the link's loop.
  void receive(std::span<const uint8_t> d, SrtpSession& srtp) {
    std::vector<uint8_t> p(d.begin(), d.end());
    if (IsRtcp(d)) {
      if (!srtp.UnprotectRtcp(p)) return;
      const Rtcp r = ParseRtcp(p);
      std::lock_guard lock(mu);
      reports += static_cast<int>(r.sender_reports.size());
      byes += static_cast<int>(r.byes.size());
      changed.notify_all();
      return;
    }
    const uint16_t sequence = static_cast<uint16_t>(p[2] << 8 | p[3]);
    // Before SRTP, which would take the packet sent again for a replay. Probes are padding (P set).
    if (dropMedia && (p[0] & 0x20) == 0) {
      dropMedia = false;
      std::lock_guard lock(mu);
      dropped = sequence;
      changed.notify_all();
      return;
    }
    if (!srtp.UnprotectRtp(p)) return;
    auto view = ParseRtp(p);
    std::lock_guard lock(mu);
    peerSsrc = view->header.ssrc;
    sequences.push_back(sequence);
    if (view->payload.empty()) {
      changed.notify_all();
      return;  // padding
    }
    auto got = depacketizer.Push(p);
    if (got && *got) units.push_back(std::move(**got));
    changed.notify_all();
  }
};

TEST(RtcPeer, AnswersTheViewerAndSendsKeyFramesFirstThenWhatIsAskedAgain) {
  std::mutex mu;
  std::vector<std::string> states;
  base::Signal connected, keyframeAsked;
  std::atomic<bool> closedCalled{false};
  PeerConfig config;
  config.addresses = {"127.0.0.1"};
  config.on_state = [&](PeerState s, std::string_view) {
    std::lock_guard lock(mu);
    states.emplace_back(PeerStateName(s));
    if (s == PeerState::Connected) connected.Fire();
  };
  config.on_keyframe_request = [&] { keyframeAsked.Fire(); };
  auto peer = Peer::New(config);
  ASSERT_TRUE(peer) << peer.error().message();

  Viewer viewer;
  auto answer = (*peer)->ApplyOffer(viewer.offer(), base::Context::Background());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->payload_type, 102);
  EXPECT_EQ(answer->profile, "baseline");
  EXPECT_EQ(answer->profile_level_id, "42e01f");
  EXPECT_NE(answer->sdp.find("a=msid:studio video"), std::string::npos) << answer->sdp;
  EXPECT_NE(answer->sdp.find("a=setup:active"), std::string::npos) << answer->sdp;
  viewer.answer(answer->sdp);
  ASSERT_TRUE(connected.WaitFor(20s)) << "the peer never connected";
  EXPECT_EQ((*peer)->Stats().local_candidate_type, "host");

  // A unit before the first key frame is dropped; the key frame (SPS, PPS, IDR) and the next
  // one arrive whole.
  const auto early = unit({0x41}, 3000, 1);
  const auto key = unit({0x67, 0x68, 0x65}, 4000, 2);
  const auto next = unit({0x41}, 2500, 3);
  ASSERT_TRUE((*peer)->SendFrame({.annexb = early, .pts_us = 0, .keyframe = false}));
  ASSERT_TRUE((*peer)->SendFrame({.annexb = key, .pts_us = 33'333, .keyframe = true}));
  ASSERT_TRUE(viewer.waitFor([&] { return viewer.units.size() == 1; }));
  // The next unit's first packet is lost; the viewer asks for it again once the one after it has
  // come, so the peer has sent it by then.
  viewer.link->Run([&] { viewer.dropMedia = true; });
  ASSERT_TRUE((*peer)->SendFrame({.annexb = next, .pts_us = 66'666, .keyframe = false}));
  ASSERT_TRUE(viewer.waitFor([&] {
    return viewer.dropped && std::ranges::count(viewer.sequences, uint16_t(*viewer.dropped + 1)) == 1;
  }));
  uint16_t lost = 0;
  {
    std::lock_guard lock(viewer.mu);
    lost = *viewer.dropped;
  }
  viewer.nack(lost);
  ASSERT_TRUE(viewer.waitFor([&] { return std::ranges::count(viewer.sequences, lost) == 1; }))
      << "the lost packet was not sent again";
  {
    std::lock_guard lock(viewer.mu);
    ASSERT_GE(viewer.units.size(), 1u);
    EXPECT_EQ(viewer.units[0], key);
  }

  // A picture loss indication asks the owner for a key frame; a sender report comes every second.
  viewer.pli();
  EXPECT_TRUE(keyframeAsked.WaitFor(10s));
  EXPECT_TRUE(viewer.waitFor([&] { return viewer.reports >= 1; }));
  // The peer counts a packet once it has left, so the counts are read once the peer has taken the
  // PLI, which came after the resent packet.
  EXPECT_EQ((*peer)->Stats().retransmitted, 1);
  EXPECT_EQ((*peer)->Stats().nacks, 1);
  EXPECT_EQ((*peer)->Stats().frames, 2);

  // Closing says goodbye (BYE, then close_notify), and no callback runs afterwards.
  (*peer)->Close();
  EXPECT_TRUE(viewer.closed.WaitFor(10s));
  EXPECT_TRUE(viewer.waitFor([&] { return viewer.byes >= 1; }));
  EXPECT_EQ((*peer)->State(), PeerState::Closed);
  std::lock_guard lock(mu);
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected"}));
}

TEST(RtcPeer, AViewerThatFallsSilentIsDisconnectedThenFailed) {
  std::mutex mu;
  std::vector<std::string> states;
  base::Signal connected, failed;
  PeerConfig config;
  config.addresses = {"127.0.0.1"};
  config.timers.disconnected = 300ms;
  config.timers.failed = 300ms;
  config.on_state = [&](PeerState s, std::string_view) {
    std::lock_guard lock(mu);
    states.emplace_back(PeerStateName(s));
    if (s == PeerState::Connected) connected.Fire();
    if (s == PeerState::Failed) failed.Fire();
  };
  auto peer = Peer::New(config);
  ASSERT_TRUE(peer) << peer.error().message();
  {
    Viewer viewer;
    auto answer = (*peer)->ApplyOffer(viewer.offer(), base::Context::Background());
    ASSERT_TRUE(answer) << answer.error().message();
    viewer.answer(answer->sdp);
    ASSERT_TRUE(connected.WaitFor(20s));
  }  // the viewer vanishes without a word
  ASSERT_TRUE(failed.WaitFor(20s));
  std::lock_guard lock(mu);
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected", "disconnected", "failed"}));
}

TEST(RtcPeer, RefusesOffersItCannotAnswer) {
  PeerConfig config;
  config.addresses = {"127.0.0.1"};
  struct Case {
    std::string name, offer, error;
  };
  const std::vector<Case> cases = {
      {"not SDP", "hello", "offer refused"},
      {"VP8 only",
       "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
       "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 "
       "AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB\r\n"
       "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n",
       "the browser takes none of these H.264 profiles"},
  };
  for (const Case& c : cases) {
    auto peer = Peer::New(config);
    ASSERT_TRUE(peer);
    auto a = (*peer)->ApplyOffer(c.offer, base::Context::Background());
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(a.error().message().starts_with(c.error)) << c.name << ": " << a.error().message();
  }
  // A bad ICE server URL fails the peer before any offer.
  config.ice_servers = {{.urls = {"turn:"}, .username = "u", .credential = "secret"}};
  auto bad = Peer::New(config);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("ice server \"turn:\"")) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::rtc
