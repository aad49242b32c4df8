// The RTCP reader on any bytes: every length it reads is checked against the datagram. The
// NACKs it finds go to a send history holding some packets, which must answer only with
// packets it holds, each once; its feedback and reports go to the bandwidth estimator, whose
// target must stay within its bounds. The same bytes are also read as an RTP packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rtc/estimator.h"
#include "rtc/nack.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace {

constexpr uint32_t kOurs = 0x5EED0001;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvantis::rtc;
  const std::span<const uint8_t> in(data, size);

  NackHistory history;
  for (uint16_t s = 65500; s != 100; ++s) {
    RtpHeader h;
    h.payload_type = 116;
    h.sequence = s;
    h.ssrc = kOurs;
    h.transport_sequence_id = 3;
    const std::vector<uint8_t> payload(s % 7, 0x41);
    history.Put(BuildRtpPacket(h, payload), 0);
  }

  RtcpReader reader(kOurs);
  const auto read = reader.Take(in, 1'000'000);
  for (const auto& fb : read.rtcp.transport_feedback) {
    check(!fb.packets.empty());
    for (size_t i = 0; i < fb.packets.size(); ++i) {
      check(fb.packets[i].sequence == uint16_t(fb.base_sequence + i));
      check(fb.packets[i].received || fb.packets[i].arrival_us == 0);
    }
  }
  for (const auto& r : read.rtcp.reports) (void)RoundTripUs(r, 2'000'000);

  // The estimator, having sent the packets the history holds (transport-wide numbers around the
  // wrap), takes the feedback and the reports twice, as a viewer repeating itself would.
  Estimator estimator(EstimatorConfig{.start_bps = 1'000'000, .min_bps = 150'000, .max_bps = 2'500'000});
  for (uint16_t s = 65500; s != 100; ++s) estimator.OnPacketSent(s, 1200, int64_t(uint16_t(s - 65500)) * 1000);
  for (int round = 0; round < 2; ++round) {
    const int64_t now = 1'000'000 + round * 100'000;
    for (const auto& fb : read.rtcp.transport_feedback) estimator.OnTransportFeedback(fb, now);
    for (const auto& r : read.our_reports) estimator.OnReceiverReport(r, 50'000, now);
    while (estimator.NextProbe(now)) {
    }
    check(estimator.TargetBps() >= 150'000 && estimator.TargetBps() <= 2'500'000);
  }

  const auto resent = history.Resend(read.nacked, 1'000'000);
  check(resent.size() <= history.Size());
  for (const auto& p : resent) {
    const uint16_t back = uint16_t(p.sequence - 65500);
    check(back < 136);
    check(p.bytes.size() == 12 + 8 + p.sequence % 7);
  }
  // Asked again at once, nothing goes twice.
  check(history.Resend(read.nacked, 1'000'001).empty());

  if (const auto v = ParseRtp(in)) check(v->payload.size() + v->padding <= size);
  return 0;
}
