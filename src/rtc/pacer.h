// The pacer: packets leave at 2.5 times the target bitrate in 5 ms steps, so a key frame is
// spread out instead of sent as one burst. Retransmissions go ahead of new media; nothing is
// ever dropped: when the queue holds more than its oldest packet can still wait (500 ms after it
// was queued) at that rate, the rate goes up so that it drains in time. Probe clusters asked for
// by the bandwidth estimator are sent at their own rate, with padding packets when there is no
// media to send. The caller applies SRTP and assigns transport-wide numbers to what comes out.
// There is no clock or thread inside: every call takes the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "rtc/rtp.h"

namespace corvantis::rtc {

enum class PacketKind { retransmission, media, padding };

// A burst the estimator wants sent at `bps` (queued media first, padding when none waits) to
// measure what the path takes; every packet of it is reported with `id` to the estimator. It
// ends once both `min_bytes` and `min_packets` have been sent.
struct ProbeCluster {
  int id = 0;
  int64_t bps = 0;
  int64_t min_bytes = 0;
  int min_packets = 0;
};

class Pacer {
 public:
  static constexpr int64_t kStepUs = 5'000;
  static constexpr int64_t kMaxQueueUs = 500'000;
  static constexpr double kPacingFactor = 2.5;
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  // Makes a padding packet of about `bytes` bytes for a probe (padding only, on the video
  // SSRC); nothing when none can be made now (the probe then ends).
  using PaddingMaker = std::function<std::optional<RtpPacket>(size_t bytes)>;

  Pacer(int64_t target_bps, PaddingMaker make_padding);

  void SetTargetBitrate(int64_t bps);
  int64_t TargetBitrate() const { return target_bps_; }

  void Enqueue(RtpPacket packet, PacketKind kind, int64_t now_us);

  struct Sent {
    RtpPacket packet;
    PacketKind kind = PacketKind::media;
    int probe_cluster = -1;  // the probe it was sent for, -1 when none
  };
  // The packets due by `now_us`, in the order to send them. May be called at any time; calling
  // it at NextProcessTime() keeps the pacing exact.
  std::vector<Sent> Process(int64_t now_us);

  // When Process has something to do next; kNever when nothing is queued or probing (Enqueue
  // and CreateProbeCluster make it due again).
  int64_t NextProcessTime() const;

  // How long the queue takes at 2.5 × the target bitrate.
  int64_t QueueTimeUs() const;
  size_t QueuedPackets() const { return retransmissions_.size() + media_.size(); }
  size_t QueuedBytes() const { return queued_bytes_; }

  void CreateProbeCluster(ProbeCluster cluster);

 private:
  struct queued {
    RtpPacket packet;
    int64_t enqueued_us;
  };
  struct probe {
    ProbeCluster cluster;
    int64_t started_us = -1;
    int64_t sent_bytes = 0;
    int sent_packets = 0;
  };

  int64_t PacingBps() const;
  int64_t RateBps(int64_t now_us) const;  // the pacing rate, raised to drain the queue in time
  std::optional<Sent> Pop(PacketKind& kind);
  void ProcessProbe(int64_t now_us, std::vector<Sent>& out);

  int64_t target_bps_;
  PaddingMaker make_padding_;
  std::deque<queued> retransmissions_, media_;
  size_t queued_bytes_ = 0;
  // Bytes that may still go out: negative is debt from a packet larger than what was left,
  // paid off by the time that follows; a surplus carries over up to one step's worth.
  double budget_ = 0;
  int64_t last_us_ = -1;
  std::deque<probe> probes_;
};

}  // namespace corvantis::rtc
