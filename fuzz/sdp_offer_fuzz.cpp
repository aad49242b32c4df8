// The offer reader, the codec choice and the answer writer on any text, with the ICE server
// URL and candidate readers and the IP address reader on the same text. Whatever an offer
// holds, the answer we write must read back as one sending section with our one codec, beside
// the offer's other sections rejected; what the candidate and address readers accept must
// read back the same from what we write; and error texts never carry TURN credentials.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc/ice_url.h"
#include "rtc/ip.h"
#include "rtc/sdp.h"

using namespace corvantis::rtc;

namespace {

void answerChecks(const Negotiation& n) {
  LocalDescription local;
  local.session_id = 1;
  local.ice_ufrag = "UfRg";
  local.ice_pwd = "PwdPwdPwdPwdPwdPwdPwdPwd";
  local.fingerprint.algorithm = "sha-256";
  local.fingerprint.digest.assign(32, 0x5a);
  local.ssrc = 1234;
  local.cname = "c";
  local.gathering_done = true;
  local.playout_delay = true;
  auto c = parseCandidate("candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host");
  if (!c) std::abort();
  local.candidates.push_back(*c);
  const Answer a = writeAnswer(n, local);
  auto back = parseSdp(a.sdp);
  if (!back || back->media.size() != n.offer.media.size()) std::abort();
  for (size_t i = 0; i < back->media.size(); ++i) {
    const MediaSection& m = back->media[i];
    if (m.mid != n.offer.media[i].mid || m.media != n.offer.media[i].media) std::abort();
    if ((m.port != 0) != (i == n.video)) std::abort();
  }
  const MediaSection& v = back->media[n.video];
  if (v.direction != Direction::kSendOnly || v.formats.size() != 1 ||
      v.formats[0] != std::to_string(n.codec.payload_type) || !v.rtcp_mux || v.candidates.size() != 1) {
    std::abort();
  }
  for (uint8_t id : {a.ids.transport_cc, a.ids.mid, a.ids.playout_delay}) {
    if (id > 14 && !n.offer.extmap_allow_mixed) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto sd = parseSdp(text)) {
    const auto codecs = preferences(*sd, DefaultH264());
    for (const Codec& c : codecs) {
      if (c.payload_type < 0 || c.payload_type > 127 || c.profile_level_id.size() != 6) std::abort();
    }
  }
  if (auto n = negotiate(text, DefaultH264())) {
    if (n->video >= n->offer.media.size() || n->offer.media[n->video].media != "video") std::abort();
    answerChecks(*n);
  }

  if (auto c = parseCandidate(text)) {
    auto again = parseCandidate(c->Line());
    if (!again || again->Line() != c->Line()) std::abort();
  }

  if (auto ip = IpAddress::Parse(text)) {
    auto again = IpAddress::Parse(ip->ToString());
    if (!again || !(*again == *ip)) std::abort();
  }

  (void)parseIceUrl(text);
  auto chosen = chooseIceServers({IceServer{{text}, "user-fuzz-secret", "credential-fuzz-secret"}});
  if (!chosen) {
    const std::string& m = chosen.error().message();
    if (m.find("fuzz-secret") != std::string::npos && text.find("fuzz-secret") == std::string::npos) std::abort();
  } else if (chosen->turn.size() > kMaxTurnUrls) {
    std::abort();
  }
  return 0;
}
