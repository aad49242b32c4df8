/*
 * Table-driven checks of the classifier and the RTCP test. Each case pairs some bytes with the
 * expected answer, and a failing case prints the byte that decides it, or -1 when the datagram is
 * too short to have that byte.
 */
#include "rtc/demux.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvantis::rtc {
namespace {

TEST(RtcDemux, FirstByteRanges) {
  struct Case {
    std::vector<uint8_t> bytes;
    DatagramKind kind;
  };
  // The single-byte cases sit on both sides of every range bound (3/4, 19/20, 63/64, 127/128,
  // 191/192), so moving any bound by one fails at least one case.
  const Case cases[] = {
      {{}, DatagramKind::kUnknown},
      {{0x00, 0x01}, DatagramKind::kStun},   // binding request
      {{0x01, 0x01}, DatagramKind::kStun},   // binding success
      {{3}, DatagramKind::kStun},
      {{4}, DatagramKind::kUnknown},
      {{19}, DatagramKind::kUnknown},
      {{20}, DatagramKind::kDtls},           // a DTLS ChangeCipherSpec record
      {{22, 0xfe, 0xfd}, DatagramKind::kDtls},  // handshake, DTLS 1.2
      {{63}, DatagramKind::kDtls},
      {{64}, DatagramKind::kUnknown},        // TURN channel data
      {{127}, DatagramKind::kUnknown},
      {{128, 96}, DatagramKind::kRtp},
      {{0x81, 200}, DatagramKind::kRtp},     // sender report
      {{191}, DatagramKind::kRtp},
      {{192}, DatagramKind::kUnknown},
      {{255}, DatagramKind::kUnknown},
  };
  for (const auto& c : cases) {
    // The empty datagram has no first byte, so its failure message shows -1.
    EXPECT_EQ(ClassifyPacket(c.bytes), c.kind) << (c.bytes.empty() ? -1 : int(c.bytes[0]));
  }
}

TEST(RtcDemux, RtcpByPacketType) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool rtcp;
  };
  // 96 | 0x80 is 224, an RTP payload type with the marker bit set, which lies just above RTCP's
  // 192-223. The single-byte datagram has no type byte, so it must count as not RTCP.
  const Case cases[] = {
      {{0x80, 96}, false},           // H.264 without marker
      {{0x80, 96 | 0x80}, false},    // with marker: 224
      {{0x80, 127}, false},
      {{0x81, 200}, true},           // SR
      {{0x81, 201}, true},           // RR
      {{0x81, 205}, true},           // transport feedback
      {{0x81, 206}, true},           // PLI
      {{0x81, 192}, true},
      {{0x81, 223}, true},
      {{0x80, 224}, false},
      {{0x80}, false},
  };
  for (const auto& c : cases) {
    // A datagram shorter than two bytes prints -1 here.
    EXPECT_EQ(IsRtcp(c.bytes), c.rtcp) << (c.bytes.size() > 1 ? int(c.bytes[1]) : -1);
  }
}

}  // namespace
}  // namespace corvantis::rtc
