// What a viewer reports back about the packets it received, as the RTCP reader gives it to the
// NACK history and the bandwidth estimator. Times are microseconds; the parts of the stack take
// the current time as an argument, so tests drive them with a virtual clock.
#pragma once

#include <cstdint>
#include <vector>

namespace corvantis::rtc {

// One report block of a receiver report (or of a sender report the viewer sends).
struct ReportBlock {
  uint32_t ssrc = 0;               // the stream reported on (ours)
  uint8_t fraction_lost = 0;       // lost since the previous report, in 1/256
  int32_t cumulative_lost = 0;     // 24-bit signed
  uint32_t highest_sequence = 0;   // extended highest sequence number received
  uint32_t jitter = 0;             // in RTP timestamp units
  uint32_t last_sr = 0;            // middle 32 bits of the NTP time of our last SR, 0 when none
  uint32_t delay_since_last_sr = 0;  // in 1/65536 s
};

// Transport-wide congestion control feedback: for each transport-wide sequence number in the
// packet's range, whether it arrived and when, on the viewer's clock.
struct TransportFeedback {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence = 0;
  uint8_t feedback_count = 0;      // wraps at 8 bits; tells lost or reordered feedback apart
  int64_t reference_time_us = 0;   // 24-bit signed multiple of 64 ms, in microseconds

  struct Packet {
    uint16_t sequence = 0;
    bool received = false;
    int64_t arrival_us = 0;        // reference_time_us plus the deltas so far; only when received
  };
  std::vector<Packet> packets;     // in sequence order, base_sequence first
};

}  // namespace corvantis::rtc
