// Which protocol a datagram from the viewer carries, told by its first byte: ICE (STUN),
// DTLS and SRTP/SRTCP share one UDP flow. RTP and RTCP share their range; the second byte
// tells them apart (RTCP packet types 192-223 sit where RTP has the marker bit set and a
// payload type of 64-95, which no dynamic payload type uses).
#pragma once

#include <cstdint>
#include <span>

namespace corvantis::rtc {

enum class DatagramKind {
  kStun,     // first byte 0-3
  kDtls,     // 20-63
  kRtp,      // 128-191, RTP or RTCP
  kUnknown,  // anything else (TURN channel data never reaches us: libnice unwraps it), or empty
};

DatagramKind ClassifyPacket(std::span<const uint8_t> datagram);

// For a datagram of kind kRtp: whether it is RTCP rather than RTP.
bool IsRtcp(std::span<const uint8_t> datagram);

}  // namespace corvantis::rtc
