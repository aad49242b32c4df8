/*
 * Tests the resend history against sequence numbers that wrap at 65535, then the per-RTT limit,
 * the byte budget, the ring capacity and the independence of the copies it returns.
 */
#include "rtc/nack.h"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::rtc {
namespace {

RtpPacket media(uint16_t seq) {
  RtpHeader h{.payload_type = 116, .marker = false, .sequence = seq, .timestamp = 1000, .ssrc = 7, .extensions = {}, .transport_sequence_id = 3};
  const std::vector<uint8_t> payload(100, uint8_t(seq));
  return BuildRtpPacket(h, payload);
}

std::vector<uint16_t> sequencesOf(const std::vector<RtpPacket>& ps) {
  std::vector<uint16_t> out;
  for (const auto& p : ps) out.push_back(p.sequence);
  return out;
}

TEST(NackHistory, ResendsEachPacketAtMostOncePerRtt) {
  NackHistory h;
  // Puts 16 packets, 65530 through 9, crossing the wrap from 65535 to 0.
  for (uint16_t s = 65530; s != 10; ++s) h.Put(media(s), 0);
  struct step {
    std::string name;
    int64_t at_ms;
    int64_t rtt_ms;  // set before the step; 0 leaves it
    std::vector<uint16_t> nacked;
    std::vector<uint16_t> resent;
  };
  // At 60 ms, 65535 and 0 are only 50 ms past their resend at 10 ms, so only 1 goes. At 110 ms
  // exactly 100 ms has passed, and the check `< rtt` lets them go. At 140 ms, with an RTT of 20
  // ms, 65535 (sent at 110) and 1 (sent at 60) both go again.
  const std::vector<step> steps = {
      {"the first NACK is answered", 10, 0, {65535, 0}, {65535, 0}},
      {"again within the default 100 ms is not", 60, 0, {65535, 0, 1}, {1}},
      {"a number listed twice goes once", 70, 0, {2, 2}, {2}},
      {"one RTT after the resend it goes again", 110, 0, {65535, 0, 1}, {65535, 0}},
      {"a shorter RTT from the reports", 140, 20, {65535, 1}, {65535, 1}},
      {"numbers never sent are left out", 200, 0, {20, 65000}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.rtt_ms != 0) h.SetRtt(s.rtt_ms * 1000);
    EXPECT_EQ(sequencesOf(h.Resend(s.nacked, s.at_ms * 1000)), s.resent);
  }
}

TEST(NackHistory, ResentPacketsKeepTheirBytesAndTakeANewTransportNumber) {
  NackHistory h;
  auto p = media(500);
  p.SetTransportSequence(41);
  h.Put(p, 0);
  auto again = h.Resend(std::vector<uint16_t>{500}, 1000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].bytes, p.bytes);
  ASSERT_TRUE(again[0].SetTransportSequence(97));
  EXPECT_EQ(again[0].TransportSequence(), 97);
  // A 1 µs RTT lets the resend at 2000 µs pass, 1000 µs after the first.
  h.SetRtt(1);
  // The history's copy is untouched by what the sender did to the one it got.
  auto third = h.Resend(std::vector<uint16_t>{500}, 2000);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].TransportSequence(), 41);
}

// Resends may use the given bitrate over the last second; those left out may be asked for again.
TEST(NackHistory, ResendsStayWithinTheirBitrate) {
  NackHistory h;
  for (uint16_t s = 1; s <= 5; ++s) h.Put(media(s), 0);
  // This budget fits exactly three of these packets in one second.
  const int64_t three_per_second = int64_t(media(1).bytes.size()) * 3 * 8;
  const std::vector<uint16_t> all = {1, 2, 3, 4, 5};
  EXPECT_EQ(sequencesOf(h.Resend(all, 0, three_per_second)), (std::vector<uint16_t>{1, 2, 3}));
  // At 0.5 s the three resends at time 0 still fill the window. At 1 s they fall out, since 0 <=
  // 1'000'000 - 1'000'000.
  EXPECT_EQ(sequencesOf(h.Resend(std::vector<uint16_t>{4, 5}, 500'000, three_per_second)), std::vector<uint16_t>{});
  EXPECT_EQ(sequencesOf(h.Resend(std::vector<uint16_t>{4, 5}, 1'000'000, three_per_second)),
            (std::vector<uint16_t>{4, 5}));
}

TEST(NackHistory, KeepsTheLast1024) {
  NackHistory h;
  const uint16_t first = 65000;
  // 1025 puts overwrite the oldest slot, so `first` is evicted while first+1 and first+1024
  // remain.
  for (size_t i = 0; i < NackHistory::kCapacity + 1; ++i) h.Put(media(uint16_t(first + i)), int64_t(i));
  EXPECT_EQ(h.Size(), NackHistory::kCapacity);
  const std::vector<uint16_t> ask = {first, uint16_t(first + 1), uint16_t(first + 1024)};
  EXPECT_EQ(sequencesOf(h.Resend(ask, 10'000)), (std::vector<uint16_t>{uint16_t(first + 1), uint16_t(first + 1024)}));
}

}  // namespace
}  // namespace corvantis::rtc
