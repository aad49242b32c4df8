// The send-side bandwidth estimator: how fast the peer may send to one viewer. It follows the
// Google congestion control family: a delay-based part (packet groups, a trendline over their
// delay variation with an adaptive threshold, AIMD rate control bounded by the acknowledged
// bitrate) and a loss-based part, whose minimum is the target, clamped to [min, max]. At the
// start it asks the pacer for probe clusters and takes their measured rate as a jump.
//
// Nothing here reads a clock or starts a thread: every call takes the current time, so tests
// drive it in virtual time. Not thread-safe: the peer calls it from its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "rtc/feedback.h"
#include "rtc/pacer.h"

namespace corvantis::rtc {

struct EstimatorConfig {
  int64_t start_bps = 1'000'000;
  int64_t min_bps = 150'000;
  int64_t max_bps = 2'500'000;
  // False for viewers that did not negotiate transport-wide feedback: the estimate then comes
  // from the loss in their receiver reports alone, with neither a delay part nor probes.
  bool transport_cc = true;
};

enum class BandwidthUsage { kNormal, kUnderusing, kOverusing };

// The delay trendline: a least-squares slope over the last `window` smoothed accumulated
// delays, compared with an adaptive threshold. Exposed for its own tests.
class TrendlineEstimator {
 public:
  struct Options {
    size_t window = 20;
    double smoothing = 0.9;
    double threshold_gain = 4.0;
    double k_up = 0.0087;
    double k_down = 0.039;
    double overusing_time_threshold_ms = 10.0;
  };
  TrendlineEstimator() : TrendlineEstimator(Options{}) {}
  explicit TrendlineEstimator(Options);

  // One packet group against the previous: the gaps between their last packets as sent and as
  // received, and the group's arrival time on the receiver's clock.
  void Update(double recv_delta_ms, double send_delta_ms, int64_t arrival_ms);

  BandwidthUsage State() const { return hypothesis_; }
  double ThresholdMs() const { return threshold_; }
  double Trend() const { return prev_trend_; }

 private:
  void Detect(double trend, double ts_delta_ms, int64_t now_ms);
  void UpdateThreshold(double modified_trend, int64_t now_ms);

  Options opt_;
  int num_of_deltas_ = 0;
  int64_t first_arrival_ms_ = -1;
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  std::deque<std::pair<double, double>> history_;  // {arrival ms since first, smoothed delay}
  double prev_trend_ = 0;
  double threshold_ = 12.5;
  int64_t last_threshold_update_ms_ = -1;
  double time_over_using_ = -1;
  int overuse_counter_ = 0;
  BandwidthUsage hypothesis_ = BandwidthUsage::kNormal;
};

class Estimator {
 public:
  explicit Estimator(EstimatorConfig);

  // Every packet that leaves, media, retransmission or probe padding, with its transport-wide
  // sequence number. Numbers are expected to rise by one per packet (wrapping at 16 bits).
  void OnPacketSent(uint16_t transport_seq, size_t bytes, int64_t send_time_us,
                    std::optional<int> probe_cluster_id = std::nullopt);
  // Feedback for numbers never sent, or sent too long ago, is ignored, as is a repeated report
  // of a packet already known to have arrived.
  void OnTransportFeedback(const TransportFeedback&, int64_t now_us);
  // A report block about our stream, with the round-trip time measured from it (0 when
  // unknown). Without transport-wide feedback its loss drives the estimate.
  void OnReceiverReport(const ReportBlock&, int64_t rtt_us, int64_t now_us);

  // The next probe cluster the pacer should send, once; none when nothing is to be probed.
  // Ask once media can flow (the start clusters wait until then), and not while a cluster is
  // still being sent.
  // The pacer sends at the cluster's rate, queued media first and padding when none waits,
  // tags every packet of it with the id, and sends nothing untagged meanwhile: packets of
  // others between a cluster's packets at the bottleneck make the path look slower.
  std::optional<ProbeCluster> NextProbe(int64_t now_us);

  int64_t TargetBps() const;
  // The parts, for statistics and tests.
  int64_t DelayBasedBps() const { return delay_bps_; }
  int64_t LossBasedBps() const { return loss_bps_; }
  std::optional<int64_t> AcknowledgedBps() const;
  BandwidthUsage DelayState() const { return trendline_.State(); }
  double LastLossFraction() const { return last_loss_; }

 private:
  struct Sent {
    int64_t send_us = 0;
    int64_t bytes = 0;
    int probe_id = -1;
    enum class Fate : uint8_t { kNone, kUnsent, kLost, kReceived } fate = Fate::kNone;
  };
  struct Received {
    int64_t send_us, arrival_us, bytes;
    int probe_id;
  };
  struct Group {
    int64_t first_send_us = -1, last_send_us = -1, first_arrival_us = -1, last_arrival_us = -1;
    int64_t bytes = 0;
  };
  struct ProbeStats {
    int64_t first_send_us = -1, last_send_us = -1, first_arrival_us = -1, last_arrival_us = -1;
    int64_t bytes = 0, last_send_bytes = 0, first_arrival_bytes = 0;
    int packets = 0;
    int64_t created_us = 0;
  };

  Sent* Lookup(uint16_t seq);
  void OnReceivedPacket(const Received&);
  void OnGroupDelta(const Group& prev, const Group& cur);
  std::optional<int64_t> ProbeResult(const Received&, int64_t now_us);
  void UpdateAcknowledged(int64_t arrival_us, int64_t bytes);
  void UpdateDelayBased(int64_t now_us, std::optional<int64_t> probe_bps);
  void UpdateLossBased(int64_t now_us);
  void OnLossReport(double fraction, int64_t now_us);
  int64_t Clamp(int64_t bps) const;

  // AIMD.
  void AimdIncrease(int64_t now_us, int64_t throughput_bps);
  void AimdDecrease(int64_t now_us, int64_t throughput_bps);
  double NearMaxIncreaseBpsPerSecond() const;
  void LinkCapacityUpdate(double sample_kbps);
  std::optional<double> LinkCapacityUpper() const;
  std::optional<double> LinkCapacityLower() const;

  EstimatorConfig cfg_;

  // Sent packets by unwrapped transport-wide number, oldest first.
  std::deque<Sent> history_;
  int64_t history_base_ = 0;
  int64_t last_sent_seq_ = -1;  // unwrapped; -1 before the first packet

  // Delay-based part.
  TrendlineEstimator trendline_;
  Group prev_group_, cur_group_;
  int64_t delay_bps_;
  enum class RateState { kHold, kIncrease, kDecrease } rate_state_ = RateState::kHold;
  int64_t last_change_us_ = -1;
  std::optional<double> link_kbps_;
  double link_deviation_kbps_ = 0.4;
  int64_t rtt_us_ = 200'000;

  // Acknowledged bitrate (a Bayesian estimate over windows of arrivals).
  double ack_kbps_ = -1;
  double ack_var_ = 50;
  int64_t ack_prev_ms_ = -1;
  int64_t ack_window_ms_ = 0;
  int64_t ack_sum_bytes_ = 0;

  // Probing.
  std::deque<ProbeCluster> pending_probes_;
  int next_probe_id_ = 1;
  int64_t max_probe_bps_ = 0;          // the largest cluster asked for, while its result is awaited
  int64_t probe_wait_until_us_ = -1;   // when to stop waiting for it
  std::map<int, ProbeCluster> probes_sent_;
  std::map<int, ProbeStats> probe_stats_;

  // Loss-based part.
  int64_t loss_bps_;
  double last_loss_ = 0;
  int64_t last_loss_report_us_ = -1;
  bool decreased_since_report_ = false;
  int64_t last_decrease_us_ = -1;
  int64_t first_update_us_ = -1;
  int64_t last_loss_update_us_ = -1;
  std::deque<std::pair<int64_t, int64_t>> min_history_;  // {time, bps}, rising
  int64_t fb_expected_ = 0, fb_lost_ = 0;  // transport-wide loss since the window began
  int64_t fb_window_start_us_ = -1;
};

// Whether a new target is worth telling the application: the first one, and then each that
// differs by at least `min_change` (a fraction) from the last one told.
class TargetReporter {
 public:
  explicit TargetReporter(double min_change = 0.05) : min_change_(min_change) {}
  std::optional<int64_t> Update(int64_t target_bps);

 private:
  double min_change_;
  int64_t last_ = -1;
};

}  // namespace corvantis::rtc
