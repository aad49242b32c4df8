/*
 * Sorts a datagram by its first byte into the STUN, DTLS or RTP range, and within the RTP range
 * tells RTCP apart by the packet-type byte; both functions read at most two bytes.
 */
#include "rtc/demux.h"

namespace corvantis::rtc {

DatagramKind ClassifyPacket(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return DatagramKind::kUnknown;
  const uint8_t b = datagram[0];
  if (b <= 3) return DatagramKind::kStun;
  if (b >= 20 && b <= 63) return DatagramKind::kDtls;
  if (b >= 128 && b <= 191) return DatagramKind::kRtp;
  return DatagramKind::kUnknown;
}

bool IsRtcp(std::span<const uint8_t> datagram) {
  if (datagram.size() < 2) return false;
  const uint8_t type = datagram[1];
  return type >= 192 && type <= 223;
}

}  // namespace corvantis::rtc
