/*
 * Implements the pacer as a byte budget that is advanced by the caller's clock. Enqueue files
 * packets into the retransmission or media queue. Process serves any probe cluster first, then
 * pops packets while the budget is positive. NextProcessTime tells when the budget or the next
 * probe packet is due again. The budget grows at RateBps, which is the pacing rate unless the
 * oldest queued packet would miss its 500 ms deadline. last_us_ is the time the budget was last
 * brought up to; it is -1 until the first Enqueue or Process call.
 */
#include "rtc/pacer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvantis::rtc {
namespace {

// Time the caller took beyond this counts no more: a stalled loop does not turn into a burst.
constexpr int64_t kMaxElapsedUs = 50'000;

}  // namespace

// A target of zero or less is raised to 1 bps, so the rate divisions further down never divide by
// zero.
Pacer::Pacer(int64_t target_bps, PaddingMaker make_padding)
    : target_bps_(std::max<int64_t>(target_bps, 1)), make_padding_(std::move(make_padding)) {}

void Pacer::SetTargetBitrate(int64_t bps) { target_bps_ = std::max<int64_t>(bps, 1); }

// A 1 Mbit/s target gives 2.5 Mbit/s, which is 1562.5 bytes per 5 ms step.
int64_t Pacer::PacingBps() const { return int64_t(double(target_bps_) * kPacingFactor); }

int64_t Pacer::RateBps(int64_t now_us) const {
  const int64_t pace = PacingBps();
  if (QueuedPackets() == 0) return pace;
  int64_t oldest = now_us;
  if (!retransmissions_.empty()) oldest = std::min(oldest, retransmissions_.front().enqueued_us);
  if (!media_.empty()) oldest = std::min(oldest, media_.front().enqueued_us);
  const int64_t left = std::max(kStepUs, kMaxQueueUs - (now_us - oldest));
  const int64_t need = int64_t(double(queued_bytes_) * 8e6 / double(left));
  return std::max(pace, need);
}

// Only an idle pacer adjusts the budget here; while packets are waiting, only Process advances it.
void Pacer::Enqueue(RtpPacket packet, PacketKind kind, int64_t now_us) {
  if (QueuedPackets() == 0) {
    // Bring the budget up to now while idle, so that the time before this packet counts only
    // up to one step.
    if (last_us_ >= 0 && now_us > last_us_) {
      // Idle time accrues at the pacing rate, capped at kMaxElapsedUs, and the total is capped at
      // one step. At 2.5 Mbit/s, a packet arriving after a long pause finds at most 1562.5 bytes
      // to spend at once.
      const double pace = double(PacingBps());
      budget_ = std::min(budget_ + pace * double(std::min(now_us - last_us_, kMaxElapsedUs)) / 8e6, pace * kStepUs / 8e6);
    }
    // On the very first use, the budget starts at exactly one step.
    if (last_us_ < 0) budget_ = double(PacingBps()) * kStepUs / 8e6;
    // max keeps last_us_ from going backwards when the caller passes a time earlier than a prior
    // call.
    last_us_ = std::max(last_us_, now_us);
  }
  // Counts whole packets, header included; RateBps and QueueTimeUs both work from this total.
  queued_bytes_ += packet.bytes.size();
  auto& q = kind == PacketKind::retransmission ? retransmissions_ : media_;
  q.push_back({std::move(packet), now_us});
}

// Retransmissions always come out first. `kind` is overwritten with the queue the packet came
// from, so the caller's initial value is left as it was only when nothing is queued. The probe id
// is -1 here; ProcessProbe sets it.
std::optional<Pacer::Sent> Pacer::Pop(PacketKind& kind) {
  auto& q = !retransmissions_.empty() ? retransmissions_ : media_;
  if (q.empty()) return std::nullopt;
  kind = &q == &retransmissions_ ? PacketKind::retransmission : PacketKind::media;
  Sent s{std::move(q.front().packet), kind, -1};
  q.pop_front();
  queued_bytes_ -= s.packet.bytes.size();
  return s;
}

// Clusters with a non-positive rate are dropped, because ProcessProbe and NextProcessTime divide
// by bps.
void Pacer::CreateProbeCluster(ProbeCluster cluster) {
  if (cluster.bps <= 0) return;
  probes_.push_back({cluster});
}

// Serves clusters strictly one after another, and each cluster's clock starts at the first call
// that sees it. A packet is due once the bytes sent before it would have taken their time at the
// cluster rate: at 6 Mbit/s, after 3000 bytes the next packet is due 4 ms after the start. It
// returns as soon as a packet is not yet due, leaving the cluster at the front for the next call.
void Pacer::ProcessProbe(int64_t now_us, std::vector<Sent>& out) {
  while (!probes_.empty()) {
    auto& p = probes_.front();
    if (p.started_us < 0) p.started_us = now_us;
    while (p.sent_bytes < p.cluster.min_bytes || p.sent_packets < p.cluster.min_packets) {
      const int64_t due = p.started_us + int64_t(double(p.sent_bytes) * 8e6 / double(p.cluster.bps));
      if (due > now_us) return;
      PacketKind kind = PacketKind::padding;
      std::optional<Sent> s = Pop(kind);
      if (s) {
        // Queued media sent for a probe still draws down the normal budget, so the probe does not
        // add to what Process sends afterwards. Padding does not touch the budget.
        budget_ -= double(s->packet.bytes.size());
      } else {
        // Asks for the bytes still missing, and at least 1, so the maker is still asked when only
        // the packet count falls short.
        const int64_t want = std::max<int64_t>(p.cluster.min_bytes - p.sent_bytes, 1);
        auto pad = make_padding_ ? make_padding_(size_t(want)) : std::nullopt;
        if (!pad || pad->bytes.empty()) break;  // no padding to be had: the probe ends
        s = Sent{std::move(*pad), PacketKind::padding, -1};
      }
      s->probe_cluster = p.cluster.id;
      p.sent_bytes += int64_t(s->packet.bytes.size());
      ++p.sent_packets;
      out.push_back(std::move(*s));
    }
    // The cluster is done either because both minimums are met or because no padding could be
    // made.
    probes_.pop_front();
  }
}

// The order of steps matters. The budget is advanced at the rate computed before anything is
// popped, and probes go first. Only then are regular packets sent while the budget is positive, so
// the last packet may push it into debt.
std::vector<Pacer::Sent> Pacer::Process(int64_t now_us) {
  std::vector<Sent> out;
  // On a first call with no prior Enqueue, the budget starts at one step.
  if (last_us_ < 0) {
    last_us_ = now_us;
    budget_ = double(PacingBps()) * kStepUs / 8e6;
  }
  const int64_t rate = RateBps(now_us);
  // Elapsed time is capped at kMaxElapsedUs, so a caller that stalls for a second gets at most 50
  // ms worth of sending.
  if (now_us > last_us_) {
    budget_ += double(rate) * double(std::min(now_us - last_us_, kMaxElapsedUs)) / 8e6;
    last_us_ = now_us;
  }
  // With nothing queued, any surplus is trimmed to one step, both here and after sending, so an
  // idle pacer never saves up a burst.
  if (QueuedPackets() == 0) budget_ = std::min(budget_, double(rate) * kStepUs / 8e6);

  ProcessProbe(now_us, out);
  // Pop has something to return here, because QueuedPackets() was just checked to be above zero.
  while (budget_ > 0 && QueuedPackets() > 0) {
    PacketKind kind = PacketKind::media;
    auto s = Pop(kind);
    budget_ -= double(s->packet.bytes.size());
    out.push_back(std::move(*s));
  }
  if (QueuedPackets() == 0) budget_ = std::min(budget_, double(rate) * kStepUs / 8e6);
  return out;
}

// A probe not yet started is due at last_us_, which means right away; a started one is due when
// its next packet is due. With budget left and packets queued, the answer is last_us_. Otherwise
// the debt is turned into time at the current rate, but never less than one step. Example: a debt
// of 1000 bytes at 2.5 Mbit/s is 3.2 ms, so the next call comes 5 ms later.
int64_t Pacer::NextProcessTime() const {
  int64_t next = kNever;
  if (!probes_.empty()) {
    const auto& p = probes_.front();
    next = p.started_us < 0 ? last_us_ : p.started_us + int64_t(double(p.sent_bytes) * 8e6 / double(p.cluster.bps));
  }
  if (QueuedPackets() > 0) {
    if (budget_ > 0) return std::min(next, last_us_);
    const int64_t rate = RateBps(last_us_);
    const int64_t debt = int64_t(std::ceil(-budget_ * 8e6 / double(rate)));
    next = std::min(next, last_us_ + std::max(kStepUs, debt));
  }
  return next;
}

// Uses the plain pacing rate, not the raised drain rate, so the result can exceed kMaxQueueUs.
// Example: 200 000 bytes at 375 kbit/s take about 4.3 s.
int64_t Pacer::QueueTimeUs() const { return int64_t(double(queued_bytes_) * 8e6 / double(PacingBps())); }

}  // namespace corvantis::rtc
