/*
 * Parses an SDP offer into a SessionDescription, picks the H.264 profile and payload type to send,
 * and writes the answer. parseSdp reads the text line by line. Transport attributes (ICE,
 * fingerprint, setup) go to the session until the first m= line and to the newest media section
 * after it, and other media attributes go through mediaAttribute. At the end, each section
 * inherits the session values it lacks. negotiate parses the offer, takes the first video section,
 * checks it in a fixed order and ranks codecs with preferences; writeAnswer then uses that
 * Negotiation and the local description to reject every other section and answer the video as
 * send-only.
 */
#include "rtc/sdp.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "rtc/ip.h"

namespace corvantis::rtc {
namespace {

// Accepts plain decimal digits only (no sign and no blanks; leading zeros are allowed) up to
// `max`. The test v > (max - d) / 10 equals v * 10 + d > max without overflowing. With max 255,
// "255" passes because 25 <= 250 / 10, while "256" fails because 25 > 249 / 10 = 24.
std::optional<uint64_t> parseUint(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Splits at runs of spaces (and tabs).
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // Empty fields are never added, so leading, trailing and repeated blanks vanish, and an
    // all-blank string gives no fields.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool isIceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool iceText(std::string_view s) {
  return !s.empty() && s.size() <= 256 && std::all_of(s.begin(), s.end(), isIceChar);
}

// An IP address or a host name (letters, digits, '-', '_', '.').
bool hostText(std::string_view s) {
  // IpAddress::Parse runs first, so IPv6 addresses are accepted even though the host-name set
  // below has no colon.
  if (IpAddress::Parse(s)) return true;
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digest length in bytes; 0 marks an algorithm that parseFingerprint skips.
size_t digestSize(std::string_view algorithm) {
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return 0;
}

// Reads "sha-256 AB:CD:..."; nothing (and no error) for algorithms we do not check with.
base::Result<std::optional<Fingerprint>> parseFingerprint(std::string_view value) {
  const auto f = fields(value);
  if (f.size() != 2) return base::Fail("a fingerprint needs an algorithm and a digest");
  Fingerprint fp;
  fp.algorithm = base::ToLowerASCII(f[0]);
  const size_t size = digestSize(fp.algorithm);
  // An unchecked algorithm gives an empty optional, not an error, so transportAttribute adds
  // nothing and parsing goes on.
  if (size == 0) return std::optional<Fingerprint>();
  const std::string_view hex = f[1];
  // Each byte takes two hex digits and a colon, less the final colon, so sha-256 needs 32 × 3 - 1
  // = 95 characters.
  if (hex.size() != size * 3 - 1) return base::Fail("the " + fp.algorithm + " fingerprint has the wrong length");
  for (size_t i = 0; i < size; ++i) {
    const int hi = hexValue(hex[3 * i]), lo = hexValue(hex[3 * i + 1]);
    // Positions 3i and 3i+1 hold the digits and 3i+2 holds the colon, except after the last byte.
    // Digits of either case are accepted.
    if (hi < 0 || lo < 0 || (i + 1 < size && hex[3 * i + 2] != ':')) {
      return base::Fail("the " + fp.algorithm + " fingerprint is not colon-separated hex");
    }
    fp.digest.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return std::optional<Fingerprint>(std::move(fp));
}

base::Result<Setup> parseSetup(std::string_view v) {
  // Case and surrounding blanks are ignored.
  const std::string s = base::ToLowerASCII(base::TrimSpace(v));
  if (s == "actpass") return Setup::kActpass;
  if (s == "active") return Setup::kActive;
  if (s == "passive") return Setup::kPassive;
  if (s == "holdconn") return Setup::kHoldconn;
  return base::Fail("unknown a=setup role");
}

std::string_view setupName(Setup s) {
  switch (s) {
    case Setup::kActpass: return "actpass";
    case Setup::kActive: return "active";
    case Setup::kPassive: return "passive";
    case Setup::kHoldconn: return "holdconn";
    // writeAnswer only asks for active or passive, so the empty name for kNone never reaches an
    // answer.
    case Setup::kNone: break;
  }
  return "";
}

std::string_view directionName(Direction d) {
  switch (d) {
    case Direction::kSendOnly: return "sendonly";
    case Direction::kRecvOnly: return "recvonly";
    case Direction::kInactive: return "inactive";
    case Direction::kSendRecv: break;
  }
  return "sendrecv";
}

// Attributes that may stand at session level or in a media section.
base::Status transportAttribute(std::string_view name, std::string_view value, TransportParams& t, bool& known) {
  // `known` tells parseSdp whether the name was handled here. It turns false only for names
  // outside this list, and stays true when a known attribute fails.
  known = true;
  if (name == "ice-ufrag") {
    if (!iceText(value)) return base::Fail("a=ice-ufrag is not 1 to 256 ICE characters");
    t.ice_ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    if (!iceText(value)) return base::Fail("a=ice-pwd is not 1 to 256 ICE characters");
    t.ice_pwd = std::string(value);
  } else if (name == "ice-lite") {
    t.ice_lite = true;
  } else if (name == "fingerprint") {
    auto fp = parseFingerprint(value);
    if (!fp) return base::Fail(fp.error());
    if (*fp) t.fingerprints.push_back(std::move(**fp));
  } else if (name == "setup") {
    auto s = parseSetup(value);
    if (!s) return base::Fail(s.error());
    t.setup = *s;
  } else {
    known = false;
  }
  return base::Ok();
}

base::Status mediaAttribute(std::string_view name, std::string_view value, MediaSection& m) {
  if (name == "mid") {
    // A mid may be any non-empty text without a space. writeAnswer compares it byte for byte with
    // the BUNDLE group.
    if (value.empty() || value.find(' ') != std::string_view::npos) return base::Fail("a=mid is not a token");
    m.mid = std::string(value);
  } else if (name == "sendrecv") {
    m.direction = Direction::kSendRecv;
  } else if (name == "sendonly") {
    m.direction = Direction::kSendOnly;
  } else if (name == "recvonly") {
    m.direction = Direction::kRecvOnly;
  } else if (name == "inactive") {
    m.direction = Direction::kInactive;
  } else if (name == "rtcp-mux") {
    m.rtcp_mux = true;
  } else if (name == "rtcp-rsize") {
    m.rtcp_rsize = true;
  } else if (name == "bundle-only") {
    m.bundle_only = true;
  } else if (name == "end-of-candidates") {
    m.end_of_candidates = true;
  } else if (name == "candidate") {
    auto c = parseCandidate(value);
    if (!c) return base::Fail(c.error());
    m.candidates.push_back(std::move(*c));
  } else if (name == "rtpmap") {
    // "<pt> <name>/<clock>[/<params>]"
    const auto f = fields(value);
    // Exactly two fields: the payload type as text, and then name/clock with optional parameters.
    // So "H264/90000" gives codec H264 and clock 90000, and "opus/48000/2" keeps "2" as its
    // parameters.
    if (f.size() != 2) return base::Fail("a=rtpmap needs a payload type and an encoding");
    const auto parts = base::Split(f[1], '/');
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) return base::Fail("a=rtpmap has a bad encoding");
    auto clock = parseUint(parts[1], UINT32_MAX);
    if (!clock || *clock == 0) return base::Fail("a=rtpmap has a bad clock rate");
    Rtpmap r{std::string(parts[0]), static_cast<uint32_t>(*clock), parts.size() == 3 ? std::string(parts[2]) : ""};
    m.rtpmaps.emplace(std::string(f[0]), std::move(r));
  } else if (name == "fmtp") {
    // The payload type runs up to the first space. With no space the whole value is the payload
    // type and the parameters are empty.
    const size_t sp = value.find(' ');
    const std::string_view pt = value.substr(0, sp);
    if (pt.empty()) return base::Fail("a=fmtp needs a payload type");
    const std::string_view params = sp == std::string_view::npos ? std::string_view() : base::TrimSpace(value.substr(sp));
    m.fmtps.emplace(std::string(pt), std::string(params));
  } else if (name == "rtcp-fb") {
    const auto f = fields(value);
    if (f.size() < 2) return base::Fail("a=rtcp-fb needs a payload type and a type");
    // The type and its parameters are lower-cased and the parameters rejoined with single spaces,
    // so "nack  PLI" becomes type nack with param pli, the form writeAnswer compares against.
    RtcpFeedback fb{base::ToLowerASCII(f[1]), ""};
    for (size_t i = 2; i < f.size(); ++i) {
      if (i > 2) fb.param += ' ';
      fb.param += base::ToLowerASCII(f[i]);
    }
    // The payload type is kept as written, including "*", which FeedbackOf matches against every
    // payload type.
    m.feedback.emplace_back(std::string(f[0]), std::move(fb));
  } else if (name == "extmap") {
    // "<id>[/<direction>] <uri> [<attributes>]"
    const auto f = fields(value);
    if (f.size() < 2) return base::Fail("a=extmap needs an id and a URI");
    // Any /direction after the id is dropped, as are any attributes after the URI.
    const std::string_view id = f[0].substr(0, f[0].find('/'));
    auto n = parseUint(id, 255);
    // Id 0 is refused. Ids 15 to 255 pass here, and writeAnswer decides whether it can use them.
    if (!n || *n == 0) return base::Fail("a=extmap id is not 1 to 255");
    m.extmaps.push_back(Extmap{static_cast<int>(*n), std::string(f[1])});
  } else if (name == "extmap-allow-mixed") {
    // Media-level form: recorded by the caller.
  }
  // Attributes not named above are ignored.
  return base::Ok();
}

base::Result<MediaSection> mediaLine(std::string_view value) {
  const auto f = fields(value);
  if (f.size() < 4) return base::Fail("m= needs media, port, protocol and formats");
  MediaSection m;
  m.media = std::string(f[0]);
  // A port may carry "/count". The count must be a number up to 65535 but is not kept.
  const std::string_view portText = f[1].substr(0, f[1].find('/'));
  auto port = parseUint(portText, 65535);
  if (!port) return base::Fail("m= has a bad port");
  if (f[1].size() > portText.size() && !parseUint(f[1].substr(portText.size() + 1), 65535)) {
    return base::Fail("m= has a bad port count");
  }
  m.port = static_cast<uint16_t>(*port);
  m.proto = std::string(f[2]);
  // Formats stay text, in offer order; preferences parses them as payload types.
  for (size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
  return m;
}

// Media-level values win, and session values fill only what the section lacks, so a session
// fingerprint list is used only when the section has none. ice-lite is on if either level sets it.
void inherit(TransportParams& media, const TransportParams& session) {
  if (media.ice_ufrag.empty()) media.ice_ufrag = session.ice_ufrag;
  if (media.ice_pwd.empty()) media.ice_pwd = session.ice_pwd;
  if (media.fingerprints.empty()) media.fingerprints = session.fingerprints;
  if (media.setup == Setup::kNone) media.setup = session.setup;
  media.ice_lite = media.ice_lite || session.ice_lite;
}

base::Error refused(std::string message) { return base::Error::Wrap("offer refused", base::Error(std::move(message))); }
base::Error noVideo(std::string message) {
  return base::Error::Wrap("the offer has no video to receive", base::Error(std::move(message)));
}

std::string fmtpParam(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// Our fmtp line for a profile-level-id.
std::string ourFmtp(std::string_view plid) {
  // The fmtp line carries our own profile-level-id, not the offer's, with packetization mode 1.
  return "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + std::string(plid);
}

bool hexText(std::string_view s) {
  // Empty text passes, so callers check the length first.
  return std::all_of(s.begin(), s.end(), [](char c) { return hexValue(c) >= 0; });
}

}  // namespace

bool Candidate::IsMdns() const {
  // True for addresses ending in ".local", in any case, with at least one character before it.
  return address.size() > 6 && base::EqualFoldASCII(std::string_view(address).substr(address.size() - 6), ".local");
}

std::string Candidate::Line() const {
  std::string out = "candidate:" + foundation + " " + std::to_string(component) + " " + transport + " " +
                    std::to_string(priority) + " " + address + " " + std::to_string(port) + " typ " + type;
  if (!raddr.empty() || rport) {
    out += " raddr " + (raddr.empty() ? std::string("0.0.0.0") : raddr);
    out += " rport " + std::to_string(rport.value_or(0));
  } else if (type != "host") {
    out += " raddr 0.0.0.0 rport 0";
  }
  if (!tcptype.empty()) out += " tcptype " + tcptype;
  return out;
}

base::Result<Candidate> parseCandidate(std::string_view line) {
  // Both prefixes are optional, so full SDP lines and bare attribute values both parse.
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  const auto f = fields(line);
  // The eight fixed fields are foundation, component, transport, priority, address, port, the word
  // typ and the type; name-value pairs follow.
  if (f.size() < 8) return base::Fail("a candidate needs eight fields");
  Candidate c;
  if (f[0].size() > 32 || !iceText(f[0])) return base::Fail("a candidate has a bad foundation");
  c.foundation = std::string(f[0]);
  auto component = parseUint(f[1], 256);
  if (!component || *component == 0) return base::Fail("a candidate has a bad component");
  c.component = static_cast<int>(*component);
  c.transport = base::ToLowerASCII(f[2]);
  if (c.transport != "udp" && c.transport != "tcp") return base::Fail("a candidate's transport is not udp or tcp");
  auto priority = parseUint(f[3], UINT32_MAX);
  if (!priority) return base::Fail("a candidate has a bad priority");
  c.priority = static_cast<uint32_t>(*priority);
  if (!hostText(f[4])) return base::Fail("a candidate has a bad address");
  c.address = std::string(f[4]);
  auto port = parseUint(f[5], 65535);
  if (!port) return base::Fail("a candidate has a bad port");
  c.port = static_cast<uint16_t>(*port);
  if (f[6] != "typ") return base::Fail("a candidate lacks typ");
  c.type = base::ToLowerASCII(f[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") {
    return base::Fail("a candidate's type is not host, srflx, prflx or relay");
  }
  // An odd number of trailing fields is refused. Names other than raddr, rport and tcptype are
  // skipped, and their values are not checked.
  if ((f.size() - 8) % 2 != 0) return base::Fail("a candidate's extensions are not name-value pairs");
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    const std::string_view key = f[i], value = f[i + 1];
    if (key == "raddr") {
      if (!hostText(value)) return base::Fail("a candidate has a bad raddr");
      c.raddr = std::string(value);
    } else if (key == "rport") {
      auto rport = parseUint(value, 65535);
      if (!rport) return base::Fail("a candidate has a bad rport");
      c.rport = static_cast<uint16_t>(*rport);
    } else if (key == "tcptype") {
      c.tcptype = base::ToLowerASCII(value);
      if (c.tcptype != "active" && c.tcptype != "passive" && c.tcptype != "so") {
        return base::Fail("a candidate's tcptype is not active, passive or so");
      }
    }
  }
  return c;
}

std::string Fingerprint::Text() const {
  std::string out = algorithm + " ";
  // Each byte prints as two upper-case hex digits and a colon, three characters plus the
  // terminator that buf[4] holds. The last byte gets no colon, which is the form parseFingerprint
  // reads back.
  char buf[4];
  for (size_t i = 0; i < digest.size(); ++i) {
    std::snprintf(buf, sizeof buf, i + 1 < digest.size() ? "%02X:" : "%02X", digest[i]);
    out += buf;
  }
  return out;
}

const Rtpmap* MediaSection::RtpmapOf(std::string_view payload_type) const {
  auto it = rtpmaps.find(std::string(payload_type));
  return it == rtpmaps.end() ? nullptr : &it->second;
}

std::string MediaSection::FmtpOf(std::string_view payload_type) const {
  auto it = fmtps.find(std::string(payload_type));
  return it == fmtps.end() ? std::string() : it->second;
}

std::vector<RtcpFeedback> MediaSection::FeedbackOf(std::string_view payload_type) const {
  std::vector<RtcpFeedback> out;
  // Entries for this payload type and for "*" are merged in the order they appear, each distinct
  // entry once.
  for (const auto& [pt, fb] : feedback) {
    if ((pt == payload_type || pt == "*") && std::find(out.begin(), out.end(), fb) == out.end()) out.push_back(fb);
  }
  return out;
}

int MediaSection::ExtmapId(std::string_view uri) const {
  // The first a=extmap with this URI wins. 0 means not offered, since parsing refuses id 0.
  for (const auto& e : extmaps) {
    if (e.uri == uri) return e.id;
  }
  return 0;
}

const MediaSection* SessionDescription::FirstVideo() const {
  const size_t i = FirstVideoIndex();
  return i < media.size() ? &media[i] : nullptr;
}

// Returns media.size() when there is no video section, the value that negotiate and parseSdp test
// for.
size_t SessionDescription::FirstVideoIndex() const {
  for (size_t i = 0; i < media.size(); ++i) {
    if (media[i].media == "video") return i;
  }
  return media.size();
}

base::Result<SessionDescription> parseSdp(std::string_view text) {
  SessionDescription sd;
  // One flag per media section, pushed together with each m= line so that index i matches
  // sd.media[i].
  std::vector<bool> mediaAllowMixed;
  size_t lineNo = 0;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // pos steps past the newline; after the last line it may land one past the end, which ends the
    // loop.
    pos = end + 1;
    // The counter runs before empty lines are skipped, so error numbers match the text's own
    // lines.
    ++lineNo;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const auto fail = [lineNo](const base::Error& e) {
      return base::Fail(base::Error::Wrap("line " + std::to_string(lineNo), e));
    };
    // A line must start with a lower-case letter and '='; a stray carriage return or a NUL byte
    // anywhere fails it. The two-character view is needed so the NUL is included.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z' ||
        line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      return fail(base::Error("not a <type>=<value> line"));
    }
    const char type = line[0];
    const std::string_view value = line.substr(2);
    // The first non-empty line must be exactly v=0; it is checked once and skipped.
    if (first) {
      if (type != 'v' || value != "0") return fail(base::Error("the description does not begin with v=0"));
      first = false;
      continue;
    }
    if (type == 'm') {
      auto m = mediaLine(value);
      if (!m) return fail(m.error());
      sd.media.push_back(std::move(*m));
      // From here on, attributes apply to this new section, the newest one.
      mediaAllowMixed.push_back(false);
      continue;
    }
    if (type != 'a') continue;  // o, s, t, c, b, i, ... carry nothing we use
    const size_t colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    const std::string_view attr = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    // Before the first m= line, transport attributes set session values; after it they set the
    // newest section's.
    TransportParams& t = sd.media.empty() ? sd.transport : sd.media.back().transport;
    bool known = false;
    if (auto st = transportAttribute(name, attr, t, known); !st) return fail(st.error());
    if (known) continue;
    if (sd.media.empty()) {
      // Only a BUNDLE group is kept, and a later one replaces an earlier one. Other session
      // attributes are dropped.
      if (name == "group") {
        const auto f = fields(attr);
        if (!f.empty() && f[0] == "BUNDLE") {
          sd.bundle.clear();
          for (size_t i = 1; i < f.size(); ++i) sd.bundle.emplace_back(f[i]);
        }
      } else if (name == "extmap-allow-mixed") {
        sd.extmap_allow_mixed = true;
      }
      continue;
    }
    // The media-level allowance is recorded here because mediaAttribute ignores it.
    if (name == "extmap-allow-mixed") mediaAllowMixed.back() = true;
    if (auto st = mediaAttribute(name, attr, sd.media.back()); !st) return fail(st.error());
  }
  // first is still set only when there was no text or only blank lines.
  if (first) return base::Fail("the description is empty");
  // Each section now takes the session's ICE credentials, fingerprints, setup and ice-lite where
  // it has none of its own, so later checks need only look at the section.
  for (size_t i = 0; i < sd.media.size(); ++i) inherit(sd.media[i].transport, sd.transport);
  // A media-level allowance counts for the extensions of the section it stands in; the video
  // is the only section we send, so it counts as the whole description's.
  const size_t v = sd.FirstVideoIndex();
  if (v < sd.media.size() && mediaAllowMixed[v]) sd.extmap_allow_mixed = true;
  return sd;
}

// Our profile-level-ids in order of preference: preferences keeps this order, and negotiate takes
// the first match.
std::vector<std::string> DefaultH264() { return {"640c1f", "64001f", "4d001f", "42e01f", "42001f"}; }

// Splits "a=b;c=d" at semicolons. Keys are trimmed and lower-cased, and values trimmed but kept in
// their case. A part without '=' maps to an empty value, and with a repeated key the first stays,
// since emplace does not overwrite.
std::map<std::string, std::string> fmtpOf(std::string_view line) {
  std::map<std::string, std::string> out;
  for (std::string_view part : base::Split(line, ';')) {
    part = base::TrimSpace(part);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string key = base::ToLowerASCII(base::TrimSpace(part.substr(0, eq)));
    std::string value = eq == std::string_view::npos ? std::string() : std::string(base::TrimSpace(part.substr(eq + 1)));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

std::string profileOf(std::string_view fmtp_line) {
  // Only a six-character id is read. "4d…" is main and "64…" is high; anything else, including no
  // id at all, is called baseline.
  const std::string plid = base::ToLowerASCII(fmtpParam(fmtpOf(fmtp_line), "profile-level-id"));
  if (plid.size() == 6) {
    if (plid.starts_with("4d")) return "main";
    if (plid.starts_with("64")) return "high";
  }
  return "baseline";
}

std::vector<Codec> preferences(const SessionDescription& offer, const std::vector<std::string>& h264) {
  const MediaSection* video = offer.FirstVideo();
  if (!video) return {};
  // Profile and constraint flags (the first 4 characters) to the offer's payload type.
  std::map<std::string, int> offered;
  for (const auto& format : video->formats) {
    // Formats that are not numbers up to 127 are skipped.
    auto pt = parseUint(format, 127);
    if (!pt) continue;
    const Rtpmap* r = video->RtpmapOf(format);
    if (!r || !base::EqualFoldASCII(r->codec, "H264")) continue;
    const auto params = fmtpOf(video->FmtpOf(format));
    const std::string plid = base::ToLowerASCII(fmtpParam(params, "profile-level-id"));
    auto mode = params.find("packetization-mode");
    // A format counts only with a packetization-mode starting with "1" and a six-character
    // profile-level-id.
    if (mode == params.end() || !mode->second.starts_with("1") || plid.size() != 6) continue;
    // The level is left out of the key, and emplace keeps the first payload type offered for each
    // key.
    offered.emplace(plid.substr(0, 4), static_cast<int>(*pt));
  }
  std::vector<Codec> out;
  // Ours are tried in our order and matched on the first four characters, and the codec keeps all
  // six of ours. So ours 42e01f against an offered 42e034 on payload type 102 gives Codec{102,
  // "42e01f", ourFmtp("42e01f")}.
  for (const auto& ours : h264) {
    const std::string plid = base::ToLowerASCII(ours);
    // Ours must be six hex digits; any other entry is skipped without an error.
    if (plid.size() != 6 || !hexText(plid)) continue;
    auto it = offered.find(plid.substr(0, 4));
    if (it == offered.end()) continue;
    out.push_back(Codec{it->second, plid, ourFmtp(plid)});
  }
  return out;
}

std::vector<Codec> preferences(std::string_view offer_sdp, const std::vector<std::string>& h264) {
  auto offer = parseSdp(offer_sdp);
  // An offer that does not parse gives no preferences rather than an error.
  if (!offer) return {};
  return preferences(*offer, h264);
}

base::Result<Negotiation> negotiate(std::string_view offer_sdp, const std::vector<std::string>& h264) {
  auto offer = parseSdp(offer_sdp);
  // The checks run in a fixed order, and the first failure is the one reported.
  if (!offer) return base::Fail(base::Error::Wrap("offer refused", offer.error()));
  Negotiation n;
  n.video = offer->FirstVideoIndex();
  if (n.video == offer->media.size()) return base::Fail(noVideo("the offer has no video section"));
  const MediaSection& video = offer->media[n.video];
  // The suffix test lets both RTP/SAVPF and UDP/TLS/RTP/SAVPF through.
  if (!video.proto.ends_with("RTP/SAVPF")) {
    return base::Fail(refused("the video is offered over " + base::Quote(video.proto) + ", not DTLS-SRTP"));
  }
  if (!video.rtcp_mux) return base::Fail(refused("the video section has no a=rtcp-mux"));
  // These checks look at the section after inheritance, so session-level credentials and
  // fingerprints count too.
  if (video.transport.ice_ufrag.empty() || video.transport.ice_pwd.empty()) {
    return base::Fail(refused("the video section has no ICE user name and password"));
  }
  // Fingerprints with other algorithms were dropped while parsing, so an offer that has only those
  // fails here.
  if (video.transport.fingerprints.empty()) {
    return base::Fail(refused("the video section has no sha-256, sha-384 or sha-512 fingerprint"));
  }
  auto codecs = preferences(*offer, h264);
  if (codecs.empty()) return base::Fail("the browser takes none of these H.264 profiles");
  // The answer only sends, so a section where the viewer only sends, or does nothing, receives no
  // video.
  if (video.direction == Direction::kSendOnly || video.direction == Direction::kInactive) {
    return base::Fail(noVideo("the video section is " + std::string(directionName(video.direction))));
  }
  // A bundle-only section may carry port 0 and still be used; any other section with port 0 is
  // off.
  if (video.port == 0 && !video.bundle_only) return base::Fail(noVideo("the video section is turned off (port 0)"));
  // The first preference wins, and its profile name is read from our own fmtp line.
  n.codec = codecs.front();
  n.profile = profileOf(n.codec.fmtp);
  // The parsed offer moves into the result, where writeAnswer reads it.
  n.offer = std::move(*offer);
  return n;
}

Answer writeAnswer(const Negotiation& n, const LocalDescription& local) {
  const SessionDescription& offer = n.offer;
  // at throws if n.video is out of range; a Negotiation from negotiate always holds the index of
  // an existing section.
  const MediaSection& video = offer.media.at(n.video);
  Answer a;
  a.mid = video.mid;
  a.rtcp_rsize = video.rtcp_rsize;
  // An active offerer makes us passive. For actpass, passive, holdconn or none, we answer active.
  a.setup = video.transport.setup == Setup::kActive ? Setup::kPassive : Setup::kActive;

  const std::string pt = std::to_string(n.codec.payload_type);
  const auto offeredFeedback = video.FeedbackOf(pt);
  // Only these four, in this order, and each only when the offer lists it for our payload type or
  // for "*".
  for (const RtcpFeedback& fb : {RtcpFeedback{"nack", ""}, RtcpFeedback{"nack", "pli"}, RtcpFeedback{"ccm", "fir"},
                                 RtcpFeedback{"transport-cc", ""}}) {
    if (std::find(offeredFeedback.begin(), offeredFeedback.end(), fb) != offeredFeedback.end()) {
      a.feedback.push_back(fb);
    }
  }
  // Ids 15 and up need the two-byte header, which the offer must allow.
  const auto usable = [&](std::string_view uri) -> uint8_t {
    const int id = video.ExtmapId(uri);
    // Ids 1 to 14 are always usable. An id of 0 means the offer did not name the URI.
    if (id <= 0 || id > 255 || (id > 14 && !offer.extmap_allow_mixed)) return 0;
    return static_cast<uint8_t>(id);
  };
  a.ids.transport_cc = usable(kTransportSequenceUri);
  // The mid extension needs a mid to carry, and playout delay is used only when the local side
  // asks for it.
  a.ids.mid = video.mid.empty() ? 0 : usable(kMidUri);
  a.ids.playout_delay = local.playout_delay ? usable(kPlayoutDelayUri) : 0;

  // The default candidate: our first UDP candidate of component 1 with an IP address.
  std::string addressLine = "IN IP4 0.0.0.0";
  uint16_t port = 9;
  for (const Candidate& c : local.candidates) {
    auto ip = IpAddress::Parse(c.address);
    if (c.transport == "udp" && c.component == 1 && ip) {
      addressLine = std::string(ip->v6 ? "IN IP6 " : "IN IP4 ") + ip->ToString();
      port = c.port;
      break;
    }
  }

  // The answer has a BUNDLE group only when the offer's group contains the video's mid.
  const bool bundled = !video.mid.empty() && std::find(offer.bundle.begin(), offer.bundle.end(), video.mid) != offer.bundle.end();
  std::string s;
  const auto line = [&s](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(local.session_id) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  if (bundled) line("a=group:BUNDLE " + video.mid);
  // The allowance is repeated only when the offer had it, which is also when usable accepted ids
  // above 14.
  if (offer.extmap_allow_mixed) line("a=extmap-allow-mixed");
  line("a=msid-semantic: WMS " + local.stream_id);
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaSection& m = offer.media[i];
    // Every other section is rejected with port 0, keeping its media, protocol and first format
    // (or "0" if it has none). RTP sections are also marked inactive and carry that format's
    // rtpmap, if there is one.
    if (i != n.video) {
      const std::string format = m.formats.empty() ? std::string("0") : m.formats.front();
      line("m=" + m.media + " 0 " + m.proto + " " + format);
      line("c=IN IP4 0.0.0.0");
      if (!m.mid.empty()) line("a=mid:" + m.mid);
      if (m.proto.find("RTP/") != std::string::npos) {
        line("a=inactive");
        if (const Rtpmap* r = m.RtpmapOf(format)) {
          line("a=rtpmap:" + format + " " + r->codec + "/" + std::to_string(r->clock) +
               (r->params.empty() ? "" : "/" + r->params));
        }
      }
      continue;
    }
    // The video line lists only the chosen payload type, and RTCP shares the port, since negotiate
    // required rtcp-mux.
    line("m=video " + std::to_string(port) + " " + m.proto + " " + pt);
    line("c=" + addressLine);
    line("a=rtcp:" + std::to_string(port) + " " + addressLine);
    for (const Candidate& c : local.candidates) line("a=" + c.Line());
    // end-of-candidates is written only once local gathering has finished.
    if (local.gathering_done) line("a=end-of-candidates");
    line("a=ice-ufrag:" + local.ice_ufrag);
    line("a=ice-pwd:" + local.ice_pwd);
    line("a=fingerprint:" + local.fingerprint.Text());
    line("a=setup:" + std::string(setupName(a.setup)));
    if (!m.mid.empty()) line("a=mid:" + m.mid);
    std::vector<std::pair<int, std::string_view>> extmaps;
    if (a.ids.transport_cc) extmaps.emplace_back(a.ids.transport_cc, kTransportSequenceUri);
    if (a.ids.mid) extmaps.emplace_back(a.ids.mid, kMidUri);
    if (a.ids.playout_delay) extmaps.emplace_back(a.ids.playout_delay, kPlayoutDelayUri);
    // Sorting the pairs puts the extmap lines in ascending order of id.
    std::sort(extmaps.begin(), extmaps.end());
    for (const auto& [id, uri] : extmaps) line("a=extmap:" + std::to_string(id) + " " + std::string(uri));
    line("a=sendonly");
    line("a=msid:" + local.stream_id + " " + local.track_id);
    line("a=rtcp-mux");
    // rtcp-rsize is echoed only when the offer had it, the same flag held in a.rtcp_rsize.
    if (m.rtcp_rsize) line("a=rtcp-rsize");
    line("a=rtpmap:" + pt + " H264/90000");
    for (const RtcpFeedback& fb : a.feedback) line("a=rtcp-fb:" + pt + " " + fb.type + (fb.param.empty() ? "" : " " + fb.param));
    line("a=fmtp:" + pt + " " + n.codec.fmtp);
    const std::string ssrc = std::to_string(local.ssrc);
    line("a=ssrc:" + ssrc + " cname:" + local.cname);
    line("a=ssrc:" + ssrc + " msid:" + local.stream_id + " " + local.track_id);
  }
  a.sdp = std::move(s);
  return a;
}

}  // namespace corvantis::rtc
