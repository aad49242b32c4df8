#include "rtc/estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace corvantis::rtc {
namespace {

// ---- a simulated path: sender, bottleneck, receiver, in virtual time ---------------------------

struct SimCase {
  int64_t capacity_bps;
  double loss;        // random loss before the bottleneck
  bool transport_cc;
  int64_t max_bps;
  double seconds;
};

struct SimResult {
  double converge_s = -1;        // first time the target came within 15 % of what the case can reach
  double loss_after = 0;         // share of packets lost (random and queue) after that time
  double queue_loss_after = 0;   // share dropped by the full queue after that time
  double loss_all = 0;           // share lost over the whole run
  double queue_ms_after = 0;     // mean time a packet waited at the bottleneck after converging
  int64_t min_after = 0;         // lowest target after that time
  int64_t mean_after = 0;        // mean target after that time
  int64_t peak = 0;              // highest target after converging (over the whole run if it never did)
  int64_t min_after_peak = 0;    // lowest target after the first time it came within 10 % of the peak
  int64_t final_target = 0;
  int reports = 0;               // changes worth telling the application
};

// A FIFO bottleneck of `capacity` bits per second with tail drop once `queue_us` of data waits,
// a fixed propagation delay, and random loss from a seeded generator.
class Link {
 public:
  Link(int64_t capacity_bps, double loss, uint64_t seed) : capacity_(capacity_bps), loss_(loss), rng_(seed) {}

  // When the packet sent at `now` reaches the receiver; none when it is lost.
  std::optional<int64_t> Send(int64_t now_us, int64_t bytes) {
    if (loss_ > 0 && uniform_(rng_) < loss_) return std::nullopt;
    const int64_t start = std::max(now_us, free_us_);
    if (start - now_us > kQueueUs) {
      ++queue_drops;
      return std::nullopt;
    }
    free_us_ = start + bytes * 8'000'000 / capacity_;
    return free_us_ + kPropagationUs;
  }
  int64_t QueueUs(int64_t now_us) const { return std::max<int64_t>(0, free_us_ - now_us); }

  static constexpr int64_t kQueueUs = 200'000;
  static constexpr int64_t kPropagationUs = 20'000;
  int64_t queue_drops = 0;

 private:
  int64_t capacity_;
  double loss_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  int64_t free_us_ = 0;
};

SimResult Simulate(const SimCase& c, uint64_t seed = 7) {
  constexpr int64_t kTickUs = 1'000;
  constexpr int64_t kFrameUs = 33'333;
  constexpr int64_t kPacerStepUs = 5'000;
  constexpr int64_t kFeedbackUs = 50'000;
  constexpr int64_t kReportUs = 1'000'000;
  constexpr int64_t kReceiverClock = 123'456'789;  // the viewer's clock is its own
  constexpr int64_t kPacketBytes = 1'200;

  Estimator est({.start_bps = 1'000'000, .min_bps = 150'000, .max_bps = c.max_bps, .transport_cc = c.transport_cc});
  TargetReporter reporter;
  Link link(c.capacity_bps, c.loss, seed);
  const int64_t reach = std::min(c.capacity_bps, c.max_bps);

  struct InFlight {
    int64_t seq, arrival_us;
    bool media;
  };
  struct FeedbackAt {
    int64_t at_us;
    TransportFeedback fb;
  };
  struct ReportAt {
    int64_t at_us, rtt_us;
    ReportBlock rb;
  };
  std::deque<InFlight> in_flight;
  std::deque<FeedbackAt> feedback;
  std::deque<ReportAt> reports;
  std::deque<int64_t> pacer_queue;
  int64_t next_seq = 65'000;  // the 16-bit number wraps within the first second
  int64_t budget = 0;

  // Receiver state.
  std::vector<std::pair<int64_t, int64_t>> arrived;  // {seq, arrival} since the last feedback
  int64_t fb_base = next_seq, highest = -1;
  uint8_t fb_count = 0;
  int64_t media_highest = -1, media_prev_highest = -1, media_received = 0;
  int64_t media_index = 0;

  // Probe in progress.
  std::optional<ProbeCluster> probe;
  int64_t probe_next_us = 0, probe_bytes = 0;
  int probe_packets = 0;

  // Statistics.
  SimResult r;
  int64_t sent_after = 0, lost_after = 0, queue_after = 0, sent_all = 0, lost_all = 0;
  double sum_after = 0, queue_sum_after = 0;
  int samples_after = 0;
  std::vector<std::pair<int64_t, int64_t>> trace;

  auto send = [&](int64_t at_us, int64_t bytes, bool media, std::optional<int> probe_id) {
    const int64_t seq = next_seq++;
    est.OnPacketSent(static_cast<uint16_t>(seq), static_cast<size_t>(bytes), at_us, probe_id);
    const int64_t idx = media ? media_index++ : -1;
    const int64_t drops = link.queue_drops;
    const auto arrival = link.Send(at_us, bytes);
    ++sent_all;
    if (!arrival) ++lost_all;
    if (r.converge_s >= 0) {
      ++sent_after;
      if (!arrival) ++lost_after;
      queue_after += link.queue_drops - drops;
    }
    if (arrival) in_flight.push_back({seq, *arrival, media});
    // The receiver report counts media packets by their fate, known here already (the link is
    // a FIFO, so none overtakes another).
    if (arrival && media) {
      media_highest = std::max(media_highest, idx);
      ++media_received;
    }
  };

  const auto end_us = static_cast<int64_t>(c.seconds * 1e6);
  int64_t next_frame = 0, next_pace = 0, next_fb = kFeedbackUs, next_rr = kReportUs;
  int64_t rr_received_prev = 0;
  for (int64_t t = 0; t <= end_us; t += kTickUs) {
    // What the viewer's reports bring back.
    while (!feedback.empty() && feedback.front().at_us <= t) {
      est.OnTransportFeedback(feedback.front().fb, t);
      feedback.pop_front();
    }
    while (!reports.empty() && reports.front().at_us <= t) {
      est.OnReceiverReport(reports.front().rb, reports.front().rtt_us, t);
      reports.pop_front();
    }
    const int64_t target = est.TargetBps();
    if (reporter.Update(target)) ++r.reports;

    // The encoder: one frame every 33 ms at the target, into the pacer.
    if (t >= next_frame) {
      next_frame += kFrameUs;
      int64_t frame = target / 8 / 30;
      while (frame > 0) {
        pacer_queue.push_back(std::min(frame, kPacketBytes));
        frame -= kPacketBytes;
      }
    }
    // A probe: the pacer sends at the cluster's rate, media first and padding when none waits,
    // every packet tagged with the cluster, and nothing else meanwhile.
    if (!probe) {
      if (auto p = est.NextProbe(t)) {
        probe = p;
        probe_next_us = t;
        probe_bytes = 0;
        probe_packets = 0;
      }
    }
    while (probe && probe_next_us <= t) {
      int64_t bytes = kPacketBytes;
      const bool media = !pacer_queue.empty();
      if (media) {
        bytes = pacer_queue.front();
        pacer_queue.pop_front();
      }
      send(probe_next_us, bytes, media, probe->id);
      probe_bytes += bytes;
      ++probe_packets;
      probe_next_us += bytes * 8'000'000 / probe->bps;
      if (probe_bytes >= probe->min_bytes && probe_packets >= probe->min_packets) probe.reset();
    }
    // The pacer: 2.5 times the target, in 5 ms steps.
    if (!probe && t >= next_pace) {
      next_pace = t + kPacerStepUs;
      budget = std::min<int64_t>(budget, 0) + target * 5 / 2 * kPacerStepUs / 8'000'000;
      while (!pacer_queue.empty() && budget > 0) {
        budget -= pacer_queue.front();
        send(t, pacer_queue.front(), true, std::nullopt);
        pacer_queue.pop_front();
      }
    }

    // The viewer.
    while (!in_flight.empty() && in_flight.front().arrival_us <= t) {
      arrived.emplace_back(in_flight.front().seq, in_flight.front().arrival_us);
      highest = std::max(highest, in_flight.front().seq);
      in_flight.pop_front();
    }
    if (t >= next_fb) {
      next_fb += kFeedbackUs;
      if (highest >= fb_base) {
        TransportFeedback fb;
        fb.base_sequence = static_cast<uint16_t>(fb_base);
        fb.feedback_count = fb_count++;
        size_t k = 0;
        for (int64_t s = fb_base; s <= highest; ++s) {
          TransportFeedback::Packet p{.sequence = static_cast<uint16_t>(s)};
          if (k < arrived.size() && arrived[k].first == s) {
            p.received = true;
            p.arrival_us = arrived[k].second + kReceiverClock;
            ++k;
          }
          fb.packets.push_back(p);
        }
        if (!fb.packets.empty()) fb.reference_time_us = fb.packets.front().arrival_us / 64'000 * 64'000;
        arrived.clear();
        fb_base = highest + 1;
        feedback.push_back({t + Link::kPropagationUs, std::move(fb)});
      }
    }
    if (t >= next_rr) {
      next_rr += kReportUs;
      ReportBlock rb;
      const int64_t expected = media_highest - media_prev_highest;
      const int64_t got = media_received - rr_received_prev;
      if (expected > 0) {
        rb.fraction_lost = static_cast<uint8_t>(std::clamp<int64_t>((expected - got) * 256 / expected, 0, 255));
      }
      media_prev_highest = media_highest;
      rr_received_prev = media_received;
      reports.push_back({t + Link::kPropagationUs, 2 * Link::kPropagationUs + link.QueueUs(t), rb});
    }

    // Statistics.
    if (t % 10'000 == 0) trace.emplace_back(t, target);
    if (r.converge_s < 0 && std::abs(static_cast<double>(target - reach)) <= 0.15 * static_cast<double>(reach)) {
      r.converge_s = static_cast<double>(t) / 1e6;
      r.min_after = target;
    }
    if (r.converge_s >= 0) {
      r.min_after = std::min(r.min_after, target);
      sum_after += static_cast<double>(target);
      queue_sum_after += static_cast<double>(link.QueueUs(t)) / 1000;
      ++samples_after;
    }
  }
  r.final_target = est.TargetBps();
  if (sent_after > 0) {
    r.loss_after = static_cast<double>(lost_after) / static_cast<double>(sent_after);
    r.queue_loss_after = static_cast<double>(queue_after) / static_cast<double>(sent_after);
  }
  r.loss_all = static_cast<double>(lost_all) / static_cast<double>(std::max<int64_t>(sent_all, 1));
  if (samples_after > 0) {
    r.mean_after = static_cast<int64_t>(sum_after / samples_after);
    r.queue_ms_after = queue_sum_after / samples_after;
  }
  const double converged_us = r.converge_s < 0 ? 0 : r.converge_s * 1e6;
  for (const auto& [t, bps] : trace) {
    if (static_cast<double>(t) >= converged_us) r.peak = std::max(r.peak, bps);
  }
  r.min_after_peak = r.peak;
  bool near_peak = false;
  for (const auto& [t, bps] : trace) {
    near_peak = near_peak || (static_cast<double>(t) >= converged_us && bps >= r.peak * 9 / 10);
    if (near_peak) r.min_after_peak = std::min(r.min_after_peak, bps);
  }
  return r;
}

std::string CaseName(const SimCase& c) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f Mbit/s, %.0f%% loss, %s, max %.1f", static_cast<double>(c.capacity_bps) / 1e6,
                c.loss * 100, c.transport_cc ? "transport-cc" : "RR only", static_cast<double>(c.max_bps) / 1e6);
  return buf;
}

// ---- the convergence table ------------------------------------------------------------------

TEST(EstimatorSim, ConvergesOnSimulatedBottleneck) {
  std::vector<SimCase> cases;
  for (bool tcc : {true, false}) {
    const double seconds = tcc ? 20.0 : 40.0;
    for (int64_t cap : {1'000'000, 2'500'000, 5'000'000}) {
      for (double loss : {0.0, 0.01, 0.05}) cases.push_back({cap, loss, tcc, 8'000'000, seconds});
    }
    // Below the start rate: it has to come down.
    cases.push_back({600'000, 0.0, tcc, 8'000'000, seconds});
    // The peer's default maximum below the link: the maximum is what it can reach.
    cases.push_back({5'000'000, 0.0, tcc, 2'500'000, seconds});
  }

  std::printf("%-44s %7s %7s %7s %7s %8s %8s %8s %8s\n", "case", "conv s", "loss %", "drop %", "all %",
              "queue ms", "min kb", "mean kb", "end kb");
  for (const auto& c : cases) {
    SCOPED_TRACE(CaseName(c));
    const SimResult r = Simulate(c);
    std::printf("%-44s %7.2f %7.2f %7.2f %7.2f %8.1f %8lld %8lld %8lld\n", CaseName(c).c_str(), r.converge_s,
                r.loss_after * 100, r.queue_loss_after * 100, r.loss_all * 100, r.queue_ms_after,
                static_cast<long long>(r.min_after / 1000), static_cast<long long>(r.mean_after / 1000),
                static_cast<long long>(r.final_target / 1000));
    const double reach = static_cast<double>(std::min(c.capacity_bps, c.max_bps));
    if (c.transport_cc && c.loss <= 0.01) {
      EXPECT_GE(r.converge_s, 0);
      EXPECT_LE(r.converge_s, 5.0);
      // Loss after convergence: none but the random loss of the case, within 2 %.
      EXPECT_LE(r.loss_after, c.loss + 0.02);
      EXPECT_GE(static_cast<double>(r.mean_after), 0.8 * reach);
      EXPECT_LE(static_cast<double>(r.peak), 1.3 * reach);
      // The delay part keeps the queue short, far from the 200 ms where it drops.
      EXPECT_LE(r.queue_ms_after, 80.0);
    } else if (c.transport_cc) {
      EXPECT_GE(static_cast<double>(r.mean_after), 0.6 * reach);
    } else if (c.loss <= 0.01) {
      // From receiver reports alone it grows about 8 % a second and learns of the capacity only
      // from the queue's drops, which it tolerates up to 10 %.
      EXPECT_GE(r.converge_s, 0);
      EXPECT_LE(r.converge_s, 25.0);
      EXPECT_LE(r.queue_loss_after, 0.10);
      EXPECT_GE(static_cast<double>(r.mean_after), 0.8 * reach);
    }
    // It never collapses; under a steady 5 % loss, which is in the band where the loss part
    // holds, it stays close to what it reached.
    EXPECT_GE(static_cast<double>(r.min_after_peak), static_cast<double>(r.peak) * (c.loss >= 0.05 ? 0.75 : 0.5));
    EXPECT_GE(r.final_target, std::min<int64_t>(r.peak, static_cast<int64_t>(reach)) / 2);
  }
}

// ---- unit cases -----------------------------------------------------------------------------

TEST(EstimatorTrendline, RisingDelayIsOveruseFallingIsUnderuse) {
  struct Case {
    double extra_ms;  // each group arrives this much later (or earlier) than sent
    BandwidthUsage want;
  };
  for (const Case& c : {Case{2.0, BandwidthUsage::kOverusing}, Case{0.0, BandwidthUsage::kNormal},
                        Case{-2.0, BandwidthUsage::kUnderusing}}) {
    SCOPED_TRACE(c.extra_ms);
    TrendlineEstimator t;
    int64_t arrival = 1'000;
    bool seen = false;
    for (int i = 0; i < 60; ++i) {
      arrival += static_cast<int64_t>(10 + c.extra_ms);
      t.Update(10 + c.extra_ms, 10, arrival);
      if (t.State() == c.want) seen = true;
      if (c.want == BandwidthUsage::kNormal) {
        EXPECT_EQ(t.State(), BandwidthUsage::kNormal);
      }
    }
    EXPECT_TRUE(seen);
  }
}

TEST(EstimatorTrendline, ThresholdAdaptsWithinBounds) {
  TrendlineEstimator t;
  int64_t arrival = 0;
  // Flat delay: the threshold sinks, but not under 6 ms.
  for (int i = 0; i < 2'000; ++i) t.Update(10, 10, arrival += 10);
  EXPECT_DOUBLE_EQ(t.ThresholdMs(), 6.0);
  // Delay growing 0.4 ms per 10 ms group: a modified trend of about 60 * 0.04 * 4 = 9.6, just
  // over the threshold, which rises to meet it.
  for (int i = 0; i < 3'000; ++i) t.Update(10.4, 10, arrival += 10);
  EXPECT_NEAR(t.ThresholdMs(), 9.6, 0.5);
}

// The delay-based part on a link it overloads: the rate comes down to about 0.85 of what got through.
TEST(Estimator, OveruseDecreasesToAcknowledgedRate) {
  Estimator est({.start_bps = 2'000'000, .min_bps = 100'000, .max_bps = 8'000'000});
  // Packets of 1000 bytes every 4 ms (2 Mbit/s) through a 1 Mbit/s link: each waits 4 ms more.
  int64_t seq = 0;
  for (int round = 0; round < 20; ++round) {
    TransportFeedback fb;
    fb.base_sequence = static_cast<uint16_t>(seq);
    for (int i = 0; i < 25; ++i, ++seq) {
      est.OnPacketSent(static_cast<uint16_t>(seq), 1'000, seq * 4'000);
      fb.packets.push_back({static_cast<uint16_t>(seq), true, 50'000 + seq * 8'000});
    }
    est.OnTransportFeedback(fb, seq * 4'000 + 30'000);
  }
  EXPECT_EQ(est.DelayState(), BandwidthUsage::kOverusing);
  ASSERT_TRUE(est.AcknowledgedBps());
  EXPECT_NEAR(static_cast<double>(*est.AcknowledgedBps()), 1e6, 1e5);
  EXPECT_LE(est.TargetBps(), 950'000);
  EXPECT_GE(est.TargetBps(), 700'000);
}

TEST(Estimator, ClampsToMinAndMax) {
  // A start outside the bounds is brought inside.
  EXPECT_EQ(Estimator({.start_bps = 50'000, .min_bps = 150'000, .max_bps = 500'000}).TargetBps(), 150'000);
  EXPECT_EQ(Estimator({.start_bps = 9'000'000, .min_bps = 150'000, .max_bps = 500'000}).TargetBps(), 500'000);

  // Heavy loss in every report: cut to the minimum and no further.
  Estimator lossy({.start_bps = 1'000'000, .min_bps = 150'000, .max_bps = 2'000'000, .transport_cc = false});
  // No loss for a long time: grown to the maximum and no further.
  Estimator clean({.start_bps = 1'000'000, .min_bps = 150'000, .max_bps = 2'000'000, .transport_cc = false});
  uint16_t seq = 0;
  for (int64_t t = 0; t < 60'000'000; t += 10'000) {
    lossy.OnPacketSent(seq, 1'000, t);
    clean.OnPacketSent(seq, 1'000, t);
    ++seq;
    if (t % 1'000'000 == 0) {
      lossy.OnReceiverReport(ReportBlock{.fraction_lost = 128}, 50'000, t);
      clean.OnReceiverReport(ReportBlock{.fraction_lost = 0}, 50'000, t);
    }
  }
  EXPECT_EQ(lossy.TargetBps(), 150'000);
  EXPECT_EQ(clean.TargetBps(), 2'000'000);
}

// Receiver reports alone: raise below 2 %, hold up to 10 %, cut by half the loss above.
TEST(Estimator, LossBands) {
  struct Case {
    uint8_t fraction_lost;  // in 1/256
    int64_t low, high;      // where the target is one second after the report
  };
  for (const Case& c : {Case{0, 1'050'000, 1'100'000}, Case{13, 1'000'000, 1'000'000},
                        Case{25, 1'000'000, 1'000'000}, Case{64, 875'000, 875'000}}) {
    SCOPED_TRACE(static_cast<int>(c.fraction_lost));
    Estimator est({.start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 8'000'000, .transport_cc = false});
    est.OnReceiverReport(ReportBlock{.fraction_lost = c.fraction_lost}, 40'000, 0);
    uint16_t seq = 0;
    for (int64_t t = 0; t <= 1'000'000; t += 5'000) est.OnPacketSent(seq++, 1'000, t);
    EXPECT_GE(est.TargetBps(), c.low);
    EXPECT_LE(est.TargetBps(), c.high);
  }
}

TEST(Estimator, TransportNumbersWrapAt16Bits) {
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost);
    Estimator est({.start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 8'000'000});
    TransportFeedback fb;
    fb.base_sequence = 65'520;
    // 120 packets from 65520 through 65535 and on from 0, every 5 ms: 600 ms of arrivals.
    for (int i = 0; i < 120; ++i) {
      const auto seq = static_cast<uint16_t>(65'520 + i);
      est.OnPacketSent(seq, 1'000, i * 5'000);
      fb.packets.push_back({seq, !lost, 1'000'000 + i * 5'000});
    }
    est.OnTransportFeedback(fb, 700'000);
    // Loss is measured over a second: the next feedback closes the window.
    est.OnTransportFeedback(TransportFeedback{}, 1'700'000);
    if (lost) {
      EXPECT_DOUBLE_EQ(est.LastLossFraction(), 1.0);
      EXPECT_FALSE(est.AcknowledgedBps());
    } else {
      EXPECT_DOUBLE_EQ(est.LastLossFraction(), 0.0);
      // The rate got through (1000 bytes per 5 ms) needs the packets on both sides of the wrap.
      ASSERT_TRUE(est.AcknowledgedBps());
      EXPECT_NEAR(static_cast<double>(*est.AcknowledgedBps()), 1.6e6, 0.1e6);
    }
  }
}

TEST(Estimator, IgnoresFeedbackForPacketsNeverSentOrRepeated) {
  Estimator est({.start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 8'000'000});
  auto feedback = [](uint16_t base, int count, bool received, int64_t arrival) {
    TransportFeedback fb;
    fb.base_sequence = base;
    for (int i = 0; i < count; ++i) {
      fb.packets.push_back({static_cast<uint16_t>(base + i), received, arrival + i * 1'000});
    }
    return fb;
  };
  // Before anything was sent.
  est.OnTransportFeedback(feedback(0, 100, false, 0), 0);
  EXPECT_EQ(est.LastLossFraction(), 0.0);
  for (int i = 0; i < 10; ++i) est.OnPacketSent(static_cast<uint16_t>(100 + i), 1'000, i * 1'000);
  // Numbers past the last sent (100..109), and far behind it.
  est.OnTransportFeedback(feedback(110, 100, false, 0), 20'000);
  est.OnTransportFeedback(feedback(30'000, 100, false, 0), 20'000);
  EXPECT_EQ(est.LastLossFraction(), 0.0);
  EXPECT_EQ(est.TargetBps(), 1'000'000);
  // The ten that were sent, received, reported three times: counted once, so no loss report.
  for (int i = 0; i < 3; ++i) est.OnTransportFeedback(feedback(100, 10, true, 40'000), 60'000);
  // Then 15 more sent and lost: 25 known, 15 lost.
  for (int i = 10; i < 25; ++i) est.OnPacketSent(static_cast<uint16_t>(100 + i), 1'000, i * 1'000);
  est.OnTransportFeedback(feedback(110, 15, false, 0), 80'000);
  est.OnTransportFeedback(feedback(110, 15, false, 0), 1'080'000);  // repeated, closing the 1 s window
  EXPECT_DOUBLE_EQ(est.LastLossFraction(), 15.0 / 25.0);
}

// Numbers the sender skipped were never sent: a report that they arrived changes nothing.
TEST(Estimator, SkippedNumbersStayUnsent) {
  Estimator est({.start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 8'000'000});
  TransportFeedback fb;
  for (int i = 0; i < 50; ++i) {
    const bool skipped = i >= 20 && i < 30;
    if (!skipped) est.OnPacketSent(static_cast<uint16_t>(i), 1'000, i * 1'000);
    fb.packets.push_back({static_cast<uint16_t>(i), skipped, 100'000 + i * 1'000});
  }
  est.OnTransportFeedback(fb, 100'000);
  est.OnTransportFeedback(TransportFeedback{}, 1'100'000);
  EXPECT_DOUBLE_EQ(est.LastLossFraction(), 1.0);  // the 40 sent were all lost
}

TEST(Estimator, ProbesAtStart) {
  struct Case {
    EstimatorConfig cfg;
    std::vector<int64_t> want;
  };
  for (const Case& c : {
           Case{{.start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 8'000'000}, {3'000'000, 6'000'000}},
           Case{{.start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 4'000'000}, {3'000'000, 4'000'000}},
           Case{{.start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 2'500'000}, {2'500'000}},
           Case{{.start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 1'000'000}, {}},
           Case{{.start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 8'000'000, .transport_cc = false}, {}},
       }) {
    SCOPED_TRACE(c.cfg.max_bps);
    Estimator est(c.cfg);
    std::vector<int64_t> got;
    std::vector<int> ids;
    while (auto p = est.NextProbe(0)) {
      got.push_back(p->bps);
      ids.push_back(p->id);
      EXPECT_GE(p->min_packets, 5);
      EXPECT_EQ(p->min_bytes, p->bps * 15 / 8'000);  // 15 ms of the rate
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
  }
}

// A cluster that arrives as fast as it left shows the path carries its rate: the target jumps.
// One that arrives slower than it left shows about the rate that got through, up or down.
TEST(Estimator, ProbeResultSetsTheEstimate) {
  struct Case {
    int64_t arrival_gap_us;  // between the probe's packets at the receiver
    int64_t low, high;
  };
  for (const Case& c : {Case{3'200, 2'700'000, 3'000'000}, Case{9'600, 900'000, 1'000'000},
                        Case{19'200, 450'000, 500'000}}) {
    SCOPED_TRACE(c.arrival_gap_us);
    Estimator est({.start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 8'000'000});
    auto p = est.NextProbe(0);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->bps, 3'000'000);
    TransportFeedback fb;
    fb.base_sequence = 0;
    // 1200-byte packets at 3 Mbit/s: 3.2 ms apart.
    for (int i = 0; i < 10; ++i) {
      est.OnPacketSent(static_cast<uint16_t>(i), 1'200, i * 3'200, p->id);
      fb.packets.push_back({static_cast<uint16_t>(i), true, 20'000 + i * c.arrival_gap_us});
    }
    est.OnTransportFeedback(fb, 150'000);
    EXPECT_GE(est.TargetBps(), c.low);
    EXPECT_LE(est.TargetBps(), c.high);
  }
}

TEST(Estimator, ReporterTellsChangesOfFivePercent) {
  TargetReporter r;
  EXPECT_EQ(r.Update(1'000'000), 1'000'000);  // the first is always told
  EXPECT_EQ(r.Update(1'040'000), std::nullopt);
  EXPECT_EQ(r.Update(960'001), std::nullopt);
  EXPECT_EQ(r.Update(1'049'999), std::nullopt);
  EXPECT_EQ(r.Update(1'050'000), 1'050'000);
  // Measured from the last value told, so slow drift is told once it adds up.
  EXPECT_EQ(r.Update(1'090'000), std::nullopt);
  EXPECT_EQ(r.Update(1'102'500), 1'102'500);
  EXPECT_EQ(r.Update(1'000'000), 1'000'000);
}

}  // namespace
}  // namespace corvantis::rtc
