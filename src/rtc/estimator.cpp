/*
 * Estimates a send bitrate from two parts. A delay-based part is driven by transport-wide feedback
 * and a loss-based part by loss fractions; TargetBps takes the smaller of the two when transport
 * feedback is on, and the loss part alone otherwise. OnPacketSent records each packet in a history
 * indexed by unwrapped transport sequence number. OnTransportFeedback marks those entries received
 * or lost, then passes arrivals, in arrival order, to an acknowledged-rate filter, to probe
 * measurement and to packet grouping, whose group-to-group delay changes drive a trendline
 * over-use detector. The detector's state steers an AIMD rate for the delay part, while probe
 * results set it directly. TargetReporter passes a target on only when it has changed enough.
 */
#include "rtc/estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvantis::rtc {

namespace {

constexpr int64_t kGroupSpanUs = 5'000;            // packets sent within 5 ms form one group
constexpr int64_t kBurstSpanUs = 100'000;          // a burst of arrivals joins its group up to this
constexpr int64_t kHistoryUs = 10'000'000;         // sent packets older than this get no feedback
constexpr size_t kHistoryPackets = 32'768;         // half the 16-bit space: unwrapping stays unique
// The trendline's modified trend scales with the count of deltas seen, up to this many.
constexpr int kMinNumDeltas = 60;
// A modified trend this far above the threshold leaves the threshold unchanged.
constexpr double kMaxAdaptOffsetMs = 15.0;
constexpr double kBeta = 0.85;                     // decrease to this share of the acknowledged rate
constexpr int64_t kLossUpdateUs = 25'000;          // the loss part grows in steps this far apart
// During the first 2 s without loss, the loss part follows the delay part upwards.
constexpr int64_t kStartPhaseUs = 2'000'000;
// Loss at or below 2 % lets the loss part grow; loss above 10 % cuts it.
constexpr double kLowLoss = 0.02, kHighLoss = 0.10;
// A loss report younger than 6 s is acted on; with none for 15 s, the rate backs off.
constexpr int64_t kLossReportFreshUs = 6'000'000;
constexpr int64_t kLossReportTimeoutUs = 15'000'000;
// Loss-based decreases are at least this plus one round trip apart.
constexpr int64_t kDecreaseIntervalUs = 300'000;
// Loss from feedback is reported only once at least 20 packets are counted.
constexpr int kLossMinPackets = 20;
constexpr int64_t kLossWindowUs = 1'000'000;     // transport-wide loss is measured over 1 s, like a report's
// A probe cluster lasts 15 ms with at least 5 packets. Its results count for 1 s after it is
// handed out, and spans over 1 s are rejected.
constexpr int64_t kProbeDurationUs = 15'000;
constexpr int kProbeMinPackets = 5;
constexpr int64_t kProbeWaitUs = 1'000'000;
constexpr int64_t kProbeMaxIntervalUs = 1'000'000;
// Bounds on what callers pass, so that no arithmetic below can overflow whatever a viewer sends.
constexpr int64_t kMaxBps = 100'000'000'000;
// Arrival times beyond ±2^52 µs are ignored.
constexpr int64_t kMaxArrivalUs = int64_t{1} << 52;
constexpr int64_t kMaxRttUs = 10'000'000;

}  // namespace

// ---- trendline ------------------------------------------------------------------------------

TrendlineEstimator::TrendlineEstimator(Options opt) : opt_(opt) {
  // A slope needs at least two points.
  if (opt_.window < 2) opt_.window = 2;
}

// delta_ms is how much more the receiver spaced two groups than the sender did. Its running sum
// tracks queue growth and is smoothed exponentially. Each point is (ms since the first arrival,
// smoothed delay). Example: recv 12 ms and send 10 ms add 2 ms to the sum.
void TrendlineEstimator::Update(double recv_delta_ms, double send_delta_ms, int64_t arrival_ms) {
  const double delta_ms = recv_delta_ms - send_delta_ms;
  // The count is capped so it cannot overflow; Detect uses at most 60 of it.
  num_of_deltas_ = std::min(num_of_deltas_ + 1, 1000);
  if (first_arrival_ms_ < 0) first_arrival_ms_ = arrival_ms;
  accumulated_delay_ += delta_ms;
  smoothed_delay_ = opt_.smoothing * smoothed_delay_ + (1 - opt_.smoothing) * accumulated_delay_;
  history_.emplace_back(static_cast<double>(arrival_ms - first_arrival_ms_), smoothed_delay_);
  if (history_.size() > opt_.window) history_.pop_front();

  // Until the window is full, the previous trend is reused.
  double trend = prev_trend_;
  // The trend is the least-squares slope of delay against arrival time over the window.
  if (history_.size() == opt_.window) {
    double sx = 0, sy = 0;
    for (const auto& [x, y] : history_) {
      sx += x;
      sy += y;
    }
    const double n = static_cast<double>(history_.size());
    const double mx = sx / n, my = sy / n;
    double num = 0, den = 0;
    for (const auto& [x, y] : history_) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    // If every point has the same arrival time, the slope is undefined and the previous trend
    // stays.
    if (den != 0) trend = num / den;
  }
  Detect(trend, send_delta_ms, arrival_ms);
}

// The trend is scaled by the count of deltas (at most 60) and the gain, then compared with the
// adaptive threshold. Example: with 60 deltas, a trend of 0.1 and a gain of 4, modified is 24.
// Over-use is declared only after more than overusing_time_threshold_ms of accumulated send time,
// across at least two samples, with the trend not falling; until then the hypothesis keeps its
// previous value.
void TrendlineEstimator::Detect(double trend, double ts_delta_ms, int64_t now_ms) {
  // With fewer than two deltas, neither the previous trend nor the threshold is touched.
  if (num_of_deltas_ < 2) {
    hypothesis_ = BandwidthUsage::kNormal;
    return;
  }
  const double modified = std::min(num_of_deltas_, kMinNumDeltas) * trend * opt_.threshold_gain;
  if (modified > threshold_) {
    if (time_over_using_ < 0) {
      time_over_using_ = ts_delta_ms / 2;
    } else {
      time_over_using_ += ts_delta_ms;
    }
    ++overuse_counter_;
    if (time_over_using_ > opt_.overusing_time_threshold_ms && overuse_counter_ > 1 &&
        trend >= prev_trend_) {
      time_over_using_ = 0;
      overuse_counter_ = 0;
      hypothesis_ = BandwidthUsage::kOverusing;
    }
  } else if (modified < -threshold_) {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::kUnderusing;
  } else {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::kNormal;
  }
  prev_trend_ = trend;
  UpdateThreshold(modified, now_ms);
}

// The threshold moves toward |modified|, at k_down when below it and k_up when above, scaled by
// the elapsed ms. Example: threshold 12, m 14, 50 ms elapsed gives threshold += k_up·2·50. It
// stays within [6, 600].
void TrendlineEstimator::UpdateThreshold(double modified_trend, int64_t now_ms) {
  if (last_threshold_update_ms_ < 0) last_threshold_update_ms_ = now_ms;
  const double m = std::abs(modified_trend);
  if (m > threshold_ + kMaxAdaptOffsetMs) {
    // A spike (a route change, a burst) must not drag the threshold up.
    last_threshold_update_ms_ = now_ms;
    return;
  }
  const double k = m < threshold_ ? opt_.k_down : opt_.k_up;
  // The elapsed time is clamped to 0..100 ms, so backward time or a long gap cannot jump the
  // threshold.
  const double dt = static_cast<double>(std::clamp<int64_t>(now_ms - last_threshold_update_ms_, 0, 100));
  threshold_ = std::clamp(threshold_ + k * (m - threshold_) * dt, 6.0, 600.0);
  last_threshold_update_ms_ = now_ms;
}

// ---- estimator ------------------------------------------------------------------------------

Estimator::Estimator(EstimatorConfig cfg) : cfg_(cfg) {
  // These clamps keep min_bps ≤ max_bps, which std::clamp in Clamp requires.
  cfg_.min_bps = std::clamp<int64_t>(cfg_.min_bps, 1'000, kMaxBps);
  cfg_.max_bps = std::clamp(cfg_.max_bps, cfg_.min_bps, kMaxBps);
  cfg_.start_bps = std::clamp(cfg_.start_bps, cfg_.min_bps, cfg_.max_bps);
  delay_bps_ = cfg_.start_bps;
  loss_bps_ = cfg_.start_bps;
  if (cfg_.transport_cc) {
    // Probe at 3x and 6x the start; clusters that the maximum brings to the same rate are one.
    for (int64_t factor : {3, 6}) {
      const int64_t bps = std::min(cfg_.start_bps * factor, cfg_.max_bps);
      if (bps <= cfg_.start_bps) continue;
      if (!pending_probes_.empty() && pending_probes_.back().bps == bps) continue;
      pending_probes_.push_back(ProbeCluster{next_probe_id_++, bps,
                                             bps * kProbeDurationUs / 8'000'000, kProbeMinPackets});
    }
  }
}

int64_t Estimator::Clamp(int64_t bps) const { return std::clamp(bps, cfg_.min_bps, cfg_.max_bps); }

int64_t Estimator::TargetBps() const {
  return Clamp(cfg_.transport_cc ? std::min(delay_bps_, loss_bps_) : loss_bps_);
}

std::optional<int64_t> Estimator::AcknowledgedBps() const {
  if (ack_kbps_ < 0) return std::nullopt;
  // ack_kbps_ is in kbps and negative until the first sample.
  return static_cast<int64_t>(ack_kbps_ * 1000);
}

// A 16-bit number is unwrapped by its signed distance from the last one sent. Example: last 65535,
// new 2 gives a distance of 3 and seq 65538. Numbers that do not move forward are ignored, and an
// entry's index is seq − history_base_.
void Estimator::OnPacketSent(uint16_t transport_seq, size_t bytes, int64_t send_time_us,
                             std::optional<int> probe_cluster_id) {
  int64_t seq = transport_seq;
  if (last_sent_seq_ >= 0) {
    seq = last_sent_seq_ + static_cast<int16_t>(transport_seq - static_cast<uint16_t>(last_sent_seq_));
    if (seq <= last_sent_seq_) return;  // a number already used
  }
  if (history_.empty()) history_base_ = seq;
  // Numbers skipped by the sender stay known as never sent.
  for (int64_t s = history_base_ + static_cast<int64_t>(history_.size()); s < seq; ++s) {
    history_.push_back(Sent{send_time_us, 0, -1, Sent::Fate::kUnsent});
  }
  history_.push_back(Sent{send_time_us, static_cast<int64_t>(bytes), probe_cluster_id.value_or(-1),
                          Sent::Fate::kNone});
  last_sent_seq_ = seq;
  // The history is trimmed by count and by age, relative to this send. The entry just pushed
  // always survives, so the history is never empty after a send.
  while (!history_.empty() &&
         (history_.size() > kHistoryPackets || history_.front().send_us < send_time_us - kHistoryUs)) {
    history_.pop_front();
    ++history_base_;
  }
  // The loss part is recomputed from sends at most every 25 ms.
  if (last_loss_update_us_ < 0 || send_time_us - last_loss_update_us_ >= kLossUpdateUs) {
    UpdateLossBased(send_time_us);
  }
}

// Uses the same unwrapping as OnPacketSent. Numbers ahead of the last send or older than the
// history are unknown, as are placeholders for skipped numbers. Any number kept spans
// history_base_..last_sent_seq_, so the index is in range.
Estimator::Sent* Estimator::Lookup(uint16_t seq16) {
  if (last_sent_seq_ < 0) return nullptr;
  const int64_t seq = last_sent_seq_ + static_cast<int16_t>(seq16 - static_cast<uint16_t>(last_sent_seq_));
  if (seq > last_sent_seq_ || seq < history_base_) return nullptr;
  Sent& s = history_[static_cast<size_t>(seq - history_base_)];
  return s.fate == Sent::Fate::kUnsent ? nullptr : &s;
}

// Each packet is counted as received at most once, and repeated loss reports are ignored. A packet
// reported lost and later received moves from lost to received. The counts build up over several
// feedback messages until there are at least 20 packets and 1 s has passed; then the fraction is
// reported and the counts reset.
void Estimator::OnTransportFeedback(const TransportFeedback& fb, int64_t now_us) {
  if (!cfg_.transport_cc) return;
  std::vector<Received> received;
  received.reserve(fb.packets.size());
  for (const auto& p : fb.packets) {
    Sent* s = Lookup(p.sequence);
    if (s == nullptr || s->fate == Sent::Fate::kReceived) continue;
    // An out-of-range arrival time drops the entry without changing its fate.
    if (p.received && (p.arrival_us > kMaxArrivalUs || p.arrival_us < -kMaxArrivalUs)) continue;
    if (p.received) {
      if (s->fate == Sent::Fate::kNone) {
        ++fb_expected_;
      } else if (fb_lost_ > 0) {
        --fb_lost_;  // reported lost before, arrived late
      }
      s->fate = Sent::Fate::kReceived;
      received.push_back(Received{s->send_us, p.arrival_us, s->bytes, s->probe_id});
    } else if (s->fate == Sent::Fate::kNone) {
      ++fb_expected_;
      ++fb_lost_;
      s->fate = Sent::Fate::kLost;
    }
  }
  // The filters need arrivals in time order; packets with the same arrival time keep their
  // feedback order.
  std::stable_sort(received.begin(), received.end(),
                   [](const Received& a, const Received& b) { return a.arrival_us < b.arrival_us; });

  std::optional<int64_t> probe_bps;
  for (const auto& r : received) {
    UpdateAcknowledged(r.arrival_us, r.bytes);
    // When several probe results come out of one feedback, the last one wins.
    if (auto p = ProbeResult(r, now_us)) probe_bps = p;
    OnReceivedPacket(r);
  }
  if (!received.empty()) UpdateDelayBased(now_us, probe_bps);
  if (fb_expected_ > 0 && fb_window_start_us_ < 0) fb_window_start_us_ = now_us;
  if (fb_expected_ >= kLossMinPackets && now_us - fb_window_start_us_ >= kLossWindowUs) {
    fb_window_start_us_ = -1;
    // Example: 25 expected and 2 lost gives a loss of 0.08.
    const double loss = static_cast<double>(fb_lost_) / static_cast<double>(fb_expected_);
    fb_expected_ = fb_lost_ = 0;
    OnLossReport(loss, now_us);
  } else {
    UpdateLossBased(now_us);
  }
}

void Estimator::OnReceiverReport(const ReportBlock& rb, int64_t rtt_us, int64_t now_us) {
  if (rtt_us > 0) rtt_us_ = std::min(rtt_us, kMaxRttUs);
  if (!cfg_.transport_cc) {
    // fraction_lost is out of 256, so 26 gives about 0.10. With transport feedback on, the
    // report's loss is not used.
    OnLossReport(rb.fraction_lost / 256.0, now_us);
  } else {
    UpdateLossBased(now_us);
  }
}

// Hands out the next cluster and remembers it, bounded at 16 entries, so results can be matched to
// it. It also records the highest rate probed and opens a 1 s window in which a good result may
// ask for a higher probe.
std::optional<ProbeCluster> Estimator::NextProbe(int64_t now_us) {
  if (pending_probes_.empty()) return std::nullopt;
  ProbeCluster c = pending_probes_.front();
  pending_probes_.pop_front();
  probes_sent_[c.id] = c;
  while (probes_sent_.size() > 16) probes_sent_.erase(probes_sent_.begin());
  max_probe_bps_ = std::max(max_probe_bps_, c.bps);
  probe_wait_until_us_ = now_us + kProbeWaitUs;
  return c;
}

// Packet groups: a new group starts when a packet was sent more than 5 ms after the group's
// first, unless it arrived in the same burst (close behind the previous one, having gained on it).
void Estimator::OnReceivedPacket(const Received& r) {
  Group& cur = cur_group_;
  if (cur.first_send_us < 0) {
    cur = Group{r.send_us, r.send_us, r.arrival_us, r.arrival_us, r.bytes};
    return;
  }
  // Such packets still counted towards the acknowledged rate and the probe results.
  if (r.send_us < cur.first_send_us) return;  // reordered across groups
  const int64_t arrival_delta = r.arrival_us - cur.last_arrival_us;
  const int64_t send_delta = r.send_us - cur.last_send_us;
  const bool burst = send_delta == 0 ||
                     (arrival_delta - send_delta < 0 && arrival_delta <= kGroupSpanUs &&
                      r.arrival_us - cur.first_arrival_us < kBurstSpanUs);
  if (!burst && r.send_us - cur.first_send_us > kGroupSpanUs) {
    if (prev_group_.first_send_us >= 0) OnGroupDelta(prev_group_, cur);
    prev_group_ = cur;
    cur = Group{r.send_us, r.send_us, r.arrival_us, r.arrival_us, r.bytes};
    return;
  }
  cur.last_send_us = std::max(cur.last_send_us, r.send_us);
  cur.last_arrival_us = std::max(cur.last_arrival_us, r.arrival_us);
  cur.bytes += r.bytes;
}

// Compares each group's last send with its last arrival. Example: the previous group ends at send
// 100000 and arrival 200000, the current one at 110000 and 212000: recv 12 ms against send 10 ms.
// Negative deltas from reordering are skipped.
void Estimator::OnGroupDelta(const Group& prev, const Group& cur) {
  const int64_t send_delta = cur.last_send_us - prev.last_send_us;
  const int64_t recv_delta = cur.last_arrival_us - prev.last_arrival_us;
  if (recv_delta < 0 || send_delta < 0) return;
  trendline_.Update(recv_delta / 1000.0, send_delta / 1000.0, cur.last_arrival_us / 1000);
}

std::optional<int64_t> Estimator::ProbeResult(const Received& r, int64_t now_us) {
  // Stats older than 1 s are removed on every call, whatever packet r is.
  for (auto it = probe_stats_.begin(); it != probe_stats_.end();) {
    it = it->second.created_us < now_us - kProbeWaitUs ? probe_stats_.erase(it) : std::next(it);
  }
  if (r.probe_id < 0) return std::nullopt;
  auto sent = probes_sent_.find(r.probe_id);
  if (sent == probes_sent_.end()) return std::nullopt;
  auto [it, fresh] = probe_stats_.try_emplace(r.probe_id);
  ProbeStats& c = it->second;
  if (fresh) c.created_us = now_us;
  if (c.first_send_us < 0 || r.send_us < c.first_send_us) c.first_send_us = r.send_us;
  if (c.last_send_us < 0 || r.send_us >= c.last_send_us) {
    c.last_send_us = r.send_us;
    c.last_send_bytes = r.bytes;
  }
  if (c.first_arrival_us < 0 || r.arrival_us < c.first_arrival_us) {
    c.first_arrival_us = r.arrival_us;
    c.first_arrival_bytes = r.bytes;
  }
  c.last_arrival_us = std::max(c.last_arrival_us, r.arrival_us);
  c.bytes += r.bytes;
  ++c.packets;

  const ProbeCluster& want = sent->second;
  // The cluster needs 80 % of its planned packets and bytes: 4 of 5 packets.
  if (c.packets < want.min_packets * 0.8 || c.bytes < want.min_bytes * 0.8) return std::nullopt;
  const int64_t send_us = c.last_send_us - c.first_send_us;
  const int64_t recv_us = c.last_arrival_us - c.first_arrival_us;
  if (send_us <= 0 || send_us > kProbeMaxIntervalUs || recv_us <= 0 || recv_us > kProbeMaxIntervalUs) {
    return std::nullopt;
  }
  // The send rate leaves out the last-sent packet's bytes and the receive rate the first-arrived
  // packet's, since they fall on the interval edges. Example: 5 packets of 1200 bytes, sent over
  // 12 ms and received over 16 ms, give 3.2 Mbps and 2.4 Mbps. Since 2.4 < 2.88, the result is
  // 2.28 Mbps.
  const double send_bps = (c.bytes - c.last_send_bytes) * 8e6 / static_cast<double>(send_us);
  const double recv_bps = (c.bytes - c.first_arrival_bytes) * 8e6 / static_cast<double>(recv_us);
  if (recv_bps > 2.0 * send_bps) return std::nullopt;  // arrivals bunched: no measure of the path
  double result = std::min(send_bps, recv_bps);
  // The path did not keep up with the probe: it carries about what arrived.
  if (recv_bps < 0.9 * send_bps) result = 0.95 * recv_bps;
  return static_cast<int64_t>(result);
}

// The acknowledged bitrate: rates over windows of arrivals (500 ms for the first, then 150 ms)
// merged into a running estimate by how far each lies from it.
void Estimator::UpdateAcknowledged(int64_t arrival_us, int64_t bytes) {
  // Bytes are summed over a window of arrival time, and a full window gives a sample of
  // 8·bytes/ms, which is kbps.
  const int64_t now_ms = arrival_us / 1000;
  const int64_t window_ms = ack_kbps_ < 0 ? 500 : 150;
  // An arrival earlier than the previous one restarts the window.
  if (ack_prev_ms_ >= 0 && now_ms < ack_prev_ms_) {
    ack_prev_ms_ = -1;
    ack_sum_bytes_ = 0;
    ack_window_ms_ = 0;
  }
  if (ack_prev_ms_ >= 0) {
    ack_window_ms_ += now_ms - ack_prev_ms_;
    // A gap longer than the window throws away the bytes gathered so far.
    if (now_ms - ack_prev_ms_ > window_ms) {
      ack_sum_bytes_ = 0;
      ack_window_ms_ %= window_ms;
    }
  }
  ack_prev_ms_ = now_ms;
  double sample = -1;
  if (ack_window_ms_ >= window_ms) {
    sample = 8.0 * static_cast<double>(ack_sum_bytes_) / static_cast<double>(window_ms);
    ack_window_ms_ -= window_ms;
    ack_sum_bytes_ = 0;
  }
  // This packet's bytes are added after the sample, so they count towards the next window.
  ack_sum_bytes_ += bytes;
  if (sample < 0) return;
  if (ack_kbps_ < 0) {
    ack_kbps_ = sample;
    return;
  }
  // The further the sample is from the estimate, the larger its variance and the less it weighs.
  // Example: estimate 1000, sample 1100, ack_var_ 0: sample_var 1, pred_var 5, new estimate
  // (1000+5500)/6 ≈ 1083.
  const double uncertainty = 10.0 * std::abs(ack_kbps_ - sample) / std::max(ack_kbps_, 1e-3);
  const double sample_var = uncertainty * uncertainty;
  const double pred_var = ack_var_ + 5;
  ack_kbps_ = (sample_var * ack_kbps_ + pred_var * sample) / (sample_var + pred_var);
  ack_kbps_ = std::max(ack_kbps_, 0.0);
  ack_var_ = sample_var * pred_var / (sample_var + pred_var);
}

void Estimator::UpdateDelayBased(int64_t now_us, std::optional<int64_t> probe_bps) {
  const BandwidthUsage usage = trendline_.State();
  const std::optional<int64_t> acked = AcknowledgedBps();
  // Without a probe result, the trendline state drives AIMD below.
  if (probe_bps && usage != BandwidthUsage::kOverusing) {
    // What the probe got through is the estimate, up or down: on a path slower than the start
    // the probe itself can fill the queue before the trendline has seen it grow.
    const int64_t probe = Clamp(*probe_bps);
    delay_bps_ = probe;
    last_change_us_ = now_us;
    // The loss part follows when the probe is lower, or when loss is not high.
    if (probe < loss_bps_ || last_loss_ <= kHighLoss) {
      loss_bps_ = probe;  // the loss part follows, and grows from there
      min_history_.clear();
    }
    // Capacity shown: probe again higher while the path keeps up.
    if (probe_wait_until_us_ >= 0 && now_us <= probe_wait_until_us_ && *probe_bps >= max_probe_bps_ * 7 / 10 &&
        max_probe_bps_ < cfg_.max_bps && pending_probes_.empty()) {
      const int64_t bps = std::min(2 * *probe_bps, cfg_.max_bps);
      if (bps > max_probe_bps_) {
        pending_probes_.push_back(ProbeCluster{next_probe_id_++, bps,
                                               bps * kProbeDurationUs / 8'000'000, kProbeMinPackets});
      }
    }
    return;
  }
  switch (usage) {
    case BandwidthUsage::kOverusing: {
      // The decrease interval is the RTT, kept within 10–200 ms.
      const int64_t interval = std::clamp<int64_t>(rtt_us_, 10'000, 200'000);
      // Once per round trip at most, unless the rate got through is far below the estimate.
      if (last_change_us_ < 0 || now_us - last_change_us_ >= interval || (acked && *acked < delay_bps_ / 2)) {
        rate_state_ = RateState::kDecrease;
        // Decreases from the acknowledged rate, or from the current estimate before any rate is
        // acknowledged.
        AimdDecrease(now_us, acked.value_or(delay_bps_));
      }
      break;
    }
    case BandwidthUsage::kNormal:
      // The first kNormal after a decrease or hold only restarts the clock, so the increase is
      // measured from the switch.
      if (rate_state_ != RateState::kIncrease) {
        rate_state_ = RateState::kIncrease;
        last_change_us_ = now_us;
      } else {
        AimdIncrease(now_us, acked.value_or(-1));
      }
      break;
    case BandwidthUsage::kUnderusing:
      rate_state_ = RateState::kHold;
      break;
  }
}

// An acknowledged rate above the capacity's upper bound drops the capacity, which brings back
// multiplicative growth. Growth is capped at 1.5 × acknowledged + 10 kbps and never lowers the
// estimate. Example: 1 Mbps after 0.5 s grows by about 39.2 kbps; with 600 kbps acknowledged, the
// 910 kbps cap stops any increase.
void Estimator::AimdIncrease(int64_t now_us, int64_t throughput_bps) {
  if (throughput_bps >= 0) {
    if (auto upper = LinkCapacityUpper(); upper && throughput_bps / 1000.0 > *upper) link_kbps_.reset();
  }
  const double limit = throughput_bps >= 0 ? 1.5 * static_cast<double>(throughput_bps) + 10'000
                                           : std::numeric_limits<double>::infinity();
  const double dt = last_change_us_ < 0 ? 1.0 : static_cast<double>(now_us - last_change_us_) / 1e6;
  if (static_cast<double>(delay_bps_) < limit) {
    double increase;
    if (link_kbps_) {
      increase = NearMaxIncreaseBpsPerSecond() * dt;  // near the link's capacity: additive
    } else {
      increase = std::max(static_cast<double>(delay_bps_) * (std::pow(1.08, std::min(dt, 1.0)) - 1), 1000.0);
    }
    const double next = std::min(static_cast<double>(delay_bps_) + increase, limit);
    delay_bps_ = Clamp(std::max(delay_bps_, static_cast<int64_t>(next)));
  }
  last_change_us_ = now_us;
}

void Estimator::AimdDecrease(int64_t now_us, int64_t throughput_bps) {
  // Example: 800 kbps acknowledged gives 680 kbps. If that is above the current estimate and a
  // capacity is known, 85 % of the capacity is used instead.
  double next = kBeta * static_cast<double>(throughput_bps);
  if (next > static_cast<double>(delay_bps_) && link_kbps_) next = kBeta * *link_kbps_ * 1000;
  // A throughput below the lower bound resets the capacity, so the sample folded in next starts it
  // afresh.
  if (auto lower = LinkCapacityLower(); lower && throughput_bps / 1000.0 < *lower) link_kbps_.reset();
  LinkCapacityUpdate(throughput_bps / 1000.0);
  if (next < static_cast<double>(delay_bps_)) delay_bps_ = Clamp(static_cast<int64_t>(next));
  rate_state_ = RateState::kHold;
  last_change_us_ = now_us;
}

// Near the capacity, add about one packet per response time.
double Estimator::NearMaxIncreaseBpsPerSecond() const {
  const double frame_bytes = static_cast<double>(delay_bps_) / 8 / 30;
  const double packets = std::max(1.0, std::ceil(frame_bytes / 1200));
  const double packet_bits = frame_bytes / packets * 8;
  const double response_s = static_cast<double>(rtt_us_ + 100'000) / 1e6;
  return std::max(4000.0, packet_bits / response_s);
}

// The capacity in kbps and its normalised squared error are averaged with weight 0.05, and the
// deviation is kept within 0.4–2.5. Example: 1000 kbps with deviation 0.4 gives bounds of 940 and
// 1060.
void Estimator::LinkCapacityUpdate(double sample_kbps) {
  constexpr double alpha = 0.05;
  link_kbps_ = link_kbps_ ? (1 - alpha) * *link_kbps_ + alpha * sample_kbps : sample_kbps;
  const double norm = std::max(*link_kbps_, 1.0);
  const double error = *link_kbps_ - sample_kbps;
  link_deviation_kbps_ = std::clamp((1 - alpha) * link_deviation_kbps_ + alpha * error * error / norm, 0.4, 2.5);
}

std::optional<double> Estimator::LinkCapacityUpper() const {
  if (!link_kbps_) return std::nullopt;
  return *link_kbps_ + 3 * std::sqrt(*link_kbps_ * link_deviation_kbps_);
}

std::optional<double> Estimator::LinkCapacityLower() const {
  if (!link_kbps_) return std::nullopt;
  return std::max(0.0, *link_kbps_ - 3 * std::sqrt(*link_kbps_ * link_deviation_kbps_));
}

// ---- loss-based part ------------------------------------------------------------------------

void Estimator::OnLossReport(double fraction, int64_t now_us) {
  // Each new report allows one more high-loss decrease.
  last_loss_ = std::clamp(fraction, 0.0, 1.0);
  last_loss_report_us_ = now_us;
  decreased_since_report_ = false;
  UpdateLossBased(now_us);
}

// min_history_ keeps rising values stamped with time, so its front is the lowest loss rate of the
// last second. Before any report, only the cap applies.
void Estimator::UpdateLossBased(int64_t now_us) {
  last_loss_update_us_ = now_us;
  if (first_update_us_ < 0) first_update_us_ = now_us;
  const int64_t cap = cfg_.transport_cc ? delay_bps_ : cfg_.max_bps;
  // In the first seconds without loss, follow the delay part (its probes) up.
  if (cfg_.transport_cc && last_loss_ == 0 && now_us - first_update_us_ < kStartPhaseUs && cap > loss_bps_) {
    loss_bps_ = Clamp(cap);
    min_history_.clear();
    min_history_.emplace_back(now_us, loss_bps_);
    return;
  }
  while (!min_history_.empty() && min_history_.front().first + 1'000'000 < now_us) min_history_.pop_front();
  while (!min_history_.empty() && min_history_.back().second >= loss_bps_) min_history_.pop_back();
  min_history_.emplace_back(now_us, loss_bps_);

  int64_t next = loss_bps_;
  if (last_loss_report_us_ >= 0) {
    const int64_t since = now_us - last_loss_report_us_;
    if (since < kLossReportFreshUs) {
      if (last_loss_ <= kLowLoss) {
        // Grows about 8 % a second: from the lowest value of the last second.
        next = static_cast<int64_t>(static_cast<double>(min_history_.front().second) * 1.08) + 1000;
      } else if (last_loss_ > kHighLoss && !decreased_since_report_ &&
                 (last_decrease_us_ < 0 || now_us - last_decrease_us_ >= kDecreaseIntervalUs + rtt_us_)) {
        last_decrease_us_ = now_us;
        decreased_since_report_ = true;
        // Example: 20 % loss cuts the rate to 90 %.
        next = static_cast<int64_t>(static_cast<double>(loss_bps_) * (1 - 0.5 * last_loss_));
      }
    } else if (since > kLossReportTimeoutUs &&
               (last_decrease_us_ < 0 || now_us - last_decrease_us_ >= kDecreaseIntervalUs + rtt_us_)) {
      // The viewer has stopped reporting: back off.
      last_decrease_us_ = now_us;
      next = loss_bps_ * 8 / 10;
    }
  }
  // With transport feedback on, the loss part never exceeds the delay part.
  loss_bps_ = Clamp(std::min(next, cap));
}

// ---- reporting ------------------------------------------------------------------------------

std::optional<int64_t> TargetReporter::Update(int64_t target_bps) {
  // The first target is always passed on. After that, a target is passed on only when its change
  // from the last target passed on is at least min_change_ of it. Example: with 0.1 and a last
  // value of 1 Mbps, 1.05 Mbps is held back and 1.1 Mbps is passed on.
  if (last_ >= 0 &&
      std::abs(static_cast<double>(target_bps - last_)) < min_change_ * static_cast<double>(last_)) {
    return std::nullopt;
  }
  last_ = target_bps;
  return target_bps;
}

}  // namespace corvantis::rtc
