#include "rtc/nack.h"

namespace corvantis::rtc {

void NackHistory::Put(const RtpPacket& packet, int64_t now_us) {
  if (const auto it = index_.find(packet.sequence); it != index_.end()) {
    ring_[it->second] = {packet, now_us, std::nullopt};
    return;
  }
  size_t slot;
  if (ring_.size() < kCapacity) {
    slot = ring_.size();
    ring_.push_back({packet, now_us, std::nullopt});
  } else {
    slot = next_;
    index_.erase(ring_[slot].packet.sequence);
    ring_[slot] = {packet, now_us, std::nullopt};
  }
  next_ = (slot + 1) % kCapacity;
  index_[packet.sequence] = slot;
}

std::vector<RtpPacket> NackHistory::Resend(std::span<const uint16_t> sequences, int64_t now_us) {
  std::vector<RtpPacket> out;
  for (const uint16_t seq : sequences) {
    const auto it = index_.find(seq);
    if (it == index_.end()) continue;
    auto& e = ring_[it->second];
    if (e.resent_us && now_us - *e.resent_us < rtt_us_) continue;
    e.resent_us = now_us;
    out.push_back(e.packet);
  }
  return out;
}

}  // namespace corvantis::rtc
