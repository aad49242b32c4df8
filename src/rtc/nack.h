// The send history that answers a viewer's NACKs: the last packets sent, by RTP sequence
// number, unprotected (SRTP is applied again at each send). A packet is resent at most once per
// round-trip time and keeps its RTP sequence number; the caller gives each send a new
// transport-wide number. Resends may use at most a given bitrate over the last second (the
// target): on a path that is losing packets, resending all that is asked for would only add
// to the loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtc/rtp.h"

namespace corvantis::rtc {

class NackHistory {
 public:
  static constexpr size_t kCapacity = 1024;
  static constexpr int64_t kDefaultRttUs = 100'000;  // until a report gives one

  // Keeps a copy of a media packet once it has been sent; the oldest goes beyond kCapacity. A
  // packet with a sequence number already kept replaces it.
  void Put(const RtpPacket& packet, int64_t now_us);

  // The packets to send again for the NACKed sequence numbers, in the order asked, each once.
  // The first resend of a packet is allowed; another needs a round-trip time since the
  // previous one. Numbers not kept (too old, never sent) are left out, and so are packets past
  // `max_bps` of resends over the last second (those may be asked for again).
  std::vector<RtpPacket> Resend(std::span<const uint16_t> sequences, int64_t now_us,
                                int64_t max_bps = std::numeric_limits<int64_t>::max());

  void SetRtt(int64_t rtt_us) { rtt_us_ = rtt_us > 0 ? rtt_us : kDefaultRttUs; }
  int64_t Rtt() const { return rtt_us_; }
  size_t Size() const { return index_.size(); }

 private:
  struct entry {
    RtpPacket packet;
    int64_t sent_us = 0;
    std::optional<int64_t> resent_us;
  };
  std::vector<entry> ring_;                     // in the order put, `next_` is the oldest when full
  size_t next_ = 0;
  std::unordered_map<uint16_t, size_t> index_;  // sequence number to slot
  std::deque<std::pair<int64_t, size_t>> resends_;  // (when, bytes) of the last second's resends
  size_t resent_bytes_ = 0;                         // their sum
  int64_t rtt_us_ = kDefaultRttUs;
};

}  // namespace corvantis::rtc
