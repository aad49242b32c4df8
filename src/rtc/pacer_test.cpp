/*
 * Tests the pacer on a virtual clock. packetOf builds RTP packets of a chosen size. driver calls a
 * feed callback and Pacer::Process at whichever of their due times comes first, and logs each
 * packet sent with its time. Each test then checks rates, order or probe timing from that log. No
 * real time passes, so the results depend only on the pacer's arithmetic.
 */
#include "rtc/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace corvantis::rtc {
namespace {

// The fixed RTP header is 12 bytes, so the payload is sized to make the whole packet about `size`
// bytes. A size of 12 or less gives an empty payload.
RtpPacket packetOf(uint16_t seq, size_t size) {
  RtpHeader h{.payload_type = 116, .marker = false, .sequence = seq, .timestamp = 0, .ssrc = 7, .extensions = {}, .transport_sequence_id = 0};
  return BuildRtpPacket(h, std::vector<uint8_t>(size > 12 ? size - 12 : 0, 0x41));
}

// One log entry: the virtual time at which Process returned the packet, and the packet itself.
struct sent {
  int64_t at_us;
  Pacer::Sent s;
};

// Drives a pacer on a virtual clock: `feed` is called at each of its own due times (and
// returns the next, or Pacer::kNever), the pacer at its NextProcessTime, until `end_us`.
struct driver {
  Pacer pacer;
  std::vector<sent> log;

  // `due` is the earlier of the feed time and the pacer's next time, and never earlier than the
  // current time. The run stops when `due` passes `end_us` or is kNever. The guard of a million
  // rounds turns an endless loop into a test failure.
  template <typename Feed>
  void run(int64_t end_us, int64_t feed_at, Feed feed) {
    int64_t now = 0;
    for (int guard = 0; guard < 1'000'000; ++guard) {
      const int64_t due = std::max(now, std::min(feed_at, pacer.NextProcessTime()));
      if (due > end_us || due == Pacer::kNever) return;
      now = due;
      // The feed runs before Process at the same instant, so packets queued now can leave in the
      // same call.
      if (feed_at <= now) feed_at = feed(now);
      for (auto& s : pacer.Process(now)) log.push_back({now, std::move(s)});
    }
    FAIL() << "the pacer never settles";
  }
  // Counts packet bytes by send time, over the half-open range [from_us, to_us).
  int64_t bytesBetween(int64_t from_us, int64_t to_us) const {
    int64_t n = 0;
    for (const auto& l : log) {
      if (l.at_us >= from_us && l.at_us < to_us) n += int64_t(l.s.packet.bytes.size());
    }
    return n;
  }
};

// Keeps the queue non-empty for a whole second, so the bytes measured reflect the pacing rate to
// within 3 %.
TEST(Pacer, SendsAt2Point5TimesTheTarget) {
  for (const int64_t target : {300'000, 1'000'000, 2'500'000}) {
    SCOPED_TRACE(target);
    driver d{Pacer(target, nullptr), {}};
    // Frames at 30 fps holding 1.2 times what the pacer may send: the queue never empties, and
    // after a second holds 0.2 s, far from needing to speed up.
    const int64_t frameBytes = int64_t(double(target) * 2.5 * 1.2 / 8 / 30);
    uint16_t seq = 0;
    int64_t frames = 0;
    d.run(1'000'000, 0, [&](int64_t now) {
      for (int64_t left = frameBytes; left > 0; left -= 1000) d.pacer.Enqueue(packetOf(seq++, 1000), PacketKind::media, now);
      // Returns the next frame time, 1/30 s after the previous one.
      return ++frames * 1'000'000 / 30;
    });
    const double want = double(target) * 2.5 / 8;
    EXPECT_NEAR(double(d.bytesBetween(0, 1'000'000)), want, want * 0.03);
    EXPECT_GT(d.pacer.QueuedPackets(), 0u);
  }
}

TEST(Pacer, SpreadsAKeyFrame) {
  driver d{Pacer(1'000'000, nullptr), {}};
  d.run(2'000'000, 0, [&](int64_t now) {
    for (uint16_t i = 0; i < 100; ++i) d.pacer.Enqueue(packetOf(i, 1000), PacketKind::media, now);
    return Pacer::kNever;
  });
  ASSERT_EQ(d.log.size(), 100u);
  // 100 KB at 2.5 Mbit/s: 320 ms, never more than a step's worth and a packet in 5 ms.
  EXPECT_NEAR(double(d.log.back().at_us), 320'000.0, 10'000.0);
  // 2 500 000/8·5000/1 000 000 = 1562 bytes in integer arithmetic, which is one step's budget. The
  // window check allows one packet more, because the last packet may overdraw.
  const int64_t step = 2'500'000 / 8 * Pacer::kStepUs / 1'000'000;
  for (int64_t t = 0; t < 400'000; t += 1000) EXPECT_LE(d.bytesBetween(t, t + Pacer::kStepUs), step + 1000) << t;
  for (size_t i = 0; i < d.log.size(); ++i) EXPECT_EQ(d.log[i].s.packet.sequence, i);  // in order
  // With everything sent and no probe waiting, the pacer reports nothing due.
  EXPECT_EQ(d.pacer.NextProcessTime(), Pacer::kNever);
}

// Everything is queued at time 0 and Process is called once. The starting budget of 1562.5 bytes
// covers 500 + 500 bytes and then one 1000-byte media packet that overdraws it, so exactly three
// packets leave.
TEST(Pacer, RetransmissionsGoFirst) {
  Pacer p(1'000'000, nullptr);
  for (uint16_t i = 0; i < 20; ++i) p.Enqueue(packetOf(i, 1000), PacketKind::media, 0);
  p.Enqueue(packetOf(900, 500), PacketKind::retransmission, 0);
  p.Enqueue(packetOf(901, 500), PacketKind::retransmission, 0);
  const auto out = p.Process(0);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0].packet.sequence, 900);
  EXPECT_EQ(out[0].kind, PacketKind::retransmission);
  EXPECT_EQ(out[1].packet.sequence, 901);
  EXPECT_EQ(out[2].packet.sequence, 0);
  EXPECT_EQ(out[2].kind, PacketKind::media);
}

// Two loads the plain pacing rate cannot carry within 500 ms. The test checks that every packet
// still leaves, in order, and that none waited longer than 500 ms plus two steps.
TEST(Pacer, SpeedsUpRatherThanDrop) {
  struct overload {
    std::string name;
    int64_t target;
    int64_t burst_bytes;  // queued at once at 0
    int64_t per_frame;    // then every 33 ms for 2 s
  };
  // First case: 200 000 bytes at 375 kbit/s pacing would take about 4.3 s. Second case: 3·300
  // 000·5/2/8/30 = 9375 bytes per frame, three times the pacing rate.
  const std::vector<overload> cases = {
      {"a key frame of 4 s at the pacing rate", 150'000, 200'000, 0},
      {"frames three times what the rate allows", 300'000, 0, 3 * 300'000 * 5 / 2 / 8 / 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver d{Pacer(c.target, nullptr), {}};
    uint16_t seq = 0;
    std::vector<int64_t> queuedAt;
    int64_t frames = 0;
    d.run(10'000'000, 0, [&](int64_t now) {
      const int64_t n = (now == 0 ? c.burst_bytes : 0) + c.per_frame;
      for (int64_t left = n; left > 0; left -= 1000) {
        d.pacer.Enqueue(packetOf(seq++, 1000), PacketKind::media, now);
        queuedAt.push_back(now);
      }
      if (now == 0 && c.burst_bytes > 0) {
        EXPECT_GT(d.pacer.QueueTimeUs(), Pacer::kMaxQueueUs);
      }
      ++frames;
      // Feeding stops after 60 frames, about 2 s, and stops at once in the case with only a burst.
      return c.per_frame > 0 && frames < 60 ? frames * 1'000'000 / 30 : Pacer::kNever;
    });
    ASSERT_EQ(d.log.size(), queuedAt.size());  // nothing dropped
    int64_t worst = 0;
    for (size_t i = 0; i < d.log.size(); ++i) {
      // Sequence numbers are assigned in queue order, so this checks that nothing was reordered.
      ASSERT_EQ(d.log[i].s.packet.sequence, uint16_t(i));
      worst = std::max(worst, d.log[i].at_us - queuedAt[i]);
    }
    EXPECT_LE(worst, Pacer::kMaxQueueUs + 2 * Pacer::kStepUs);
  }
}

// The padding maker numbers its packets from 1000 upward, apart from the media sequence numbers.
TEST(Pacer, ProbesWithPadding) {
  uint16_t seq = 1000;
  auto padding = [&](size_t bytes) -> std::optional<RtpPacket> {
    RtpHeader h{.payload_type = 116, .marker = false, .sequence = seq++, .timestamp = 0, .ssrc = 7, .extensions = {}, .transport_sequence_id = 0};
    // Builds a packet with an empty payload, passing the requested size capped at 255 as the third
    // argument; the test later checks that padding has payload_size 0.
    return BuildRtpPacket(h, {}, std::min<size_t>(bytes, 255));
  };
  struct probeCase {
    std::string name;
    int media_packets;  // queued before the probe
  };
  for (const auto& c : std::vector<probeCase>{{"padding alone", 0}, {"media first, then padding", 5}}) {
    SCOPED_TRACE(c.name);
    driver d{Pacer(1'000'000, padding), {}};
    for (int i = 0; i < c.media_packets; ++i) d.pacer.Enqueue(packetOf(uint16_t(i), 1000), PacketKind::media, 0);
    // 6 Mbit/s for about 15 ms.
    d.pacer.CreateProbeCluster({.id = 4, .bps = 6'000'000, .min_bytes = 11'250, .min_packets = 5});
    // feed_at is kNever, so only the pacer's own due times drive the clock.
    d.run(1'000'000, Pacer::kNever, [](int64_t) { return Pacer::kNever; });
    int64_t bytes = 0;
    int64_t last = 0, lastSize = 0;
    int media = 0;
    for (const auto& l : d.log) {
      if (l.s.kind == PacketKind::media) ++media;
      // Media is counted whether or not a probe carried it; only packets tagged with cluster 4
      // count toward the byte total and the timing.
      if (l.s.probe_cluster != 4) continue;
      bytes += int64_t(l.s.packet.bytes.size());
      last = l.at_us;
      lastSize = int64_t(l.s.packet.bytes.size());
      if (l.s.kind == PacketKind::padding) {
        EXPECT_EQ(l.s.packet.payload_size, 0u);
      }
    }
    // Every queued media packet leaves exactly once, whether it went out in the probe or after it.
    EXPECT_EQ(media, c.media_packets);
    EXPECT_GE(bytes, 11'250);
    EXPECT_LT(bytes, 11'250 + 300);
    // The last probe packet leaves when the bytes before it have taken their time at 6 Mbit/s.
    EXPECT_NEAR(double(last), double(bytes - lastSize) * 8e6 / 6e6, 1'000.0);
    EXPECT_EQ(d.pacer.NextProcessTime(), Pacer::kNever);
  }
}

}  // namespace
}  // namespace corvantis::rtc
