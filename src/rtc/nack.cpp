/*
 * Keeps recently sent packets in a fixed ring, indexed by sequence number, and picks which to
 * resend. Each packet is limited to one resend per round-trip time, and all resends together are
 * limited by their bytes over a sliding one-second window.
 */
#include "rtc/nack.h"

#include <algorithm>

namespace corvantis::rtc {

void NackHistory::Put(const RtpPacket& packet, int64_t now_us) {
  // A repeated sequence number overwrites its slot in place and clears resent_us. next_ does not
  // move.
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
    // The evicted packet's index entry is removed before its slot is reused, so the index never
    // points at a replaced packet.
    index_.erase(ring_[slot].packet.sequence);
    ring_[slot] = {packet, now_us, std::nullopt};
  }
  next_ = (slot + 1) % kCapacity;
  index_[packet.sequence] = slot;
}

std::vector<RtpPacket> NackHistory::Resend(std::span<const uint16_t> sequences, int64_t now_us, int64_t max_bps) {
  constexpr int64_t kWindowUs = 1'000'000;
  // Resends from one second ago or earlier leave the window and give their bytes back to the
  // budget.
  while (!resends_.empty() && resends_.front().first <= now_us - kWindowUs) {
    resent_bytes_ -= resends_.front().second;
    resends_.pop_front();
  }
  // Bytes over one second: the window's share of the rate.
  const auto budget = static_cast<size_t>(std::min<int64_t>(max_bps / 8, std::numeric_limits<int64_t>::max() / 8));
  std::vector<RtpPacket> out;
  for (const uint16_t seq : sequences) {
    const auto it = index_.find(seq);
    if (it == index_.end()) continue;
    auto& e = ring_[it->second];
    if (e.resent_us && now_us - *e.resent_us < rtt_us_) continue;
    const size_t bytes = e.packet.bytes.size();
    // The loop breaks instead of continuing, so later numbers are skipped even if their packets
    // are smaller.
    if (resent_bytes_ + bytes > budget) break;
    e.resent_us = now_us;
    resends_.emplace_back(now_us, bytes);
    resent_bytes_ += bytes;
    out.push_back(e.packet);
  }
  return out;
}

}  // namespace corvantis::rtc
