/*
 * Tests the RTP header writer and reader, and checks the H.264 packetizer against the
 * depacketizer. The header cases compare the computed sizes, the profile word of the extension
 * block and exact bytes, then parse each packet back. The packetizer cases cut Annex B units built
 * by unitOf and check each packet's size, marker, sequence number and timestamp. They then feed
 * the packets to a fresh H264Depacketizer, which must give back the same bytes. The stream config
 * starts six sequence numbers before the 16-bit wrap and 4096 ticks before the 32-bit wrap, so any
 * unit of seven or more packets crosses the sequence wrap.
 */
#include "rtc/rtp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace corvantis::rtc {
namespace {

using bytes = std::vector<uint8_t>;

// An Annex B unit of NAL units of the given types and sizes (a header byte, then bytes that
// hold no start code).
bytes unitOf(const std::vector<std::pair<uint8_t, size_t>>& nals, std::mt19937& rng) {
  bytes out;
  for (const auto& [header, size] : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.push_back(header);
    // Filler bytes run from 2 to 251, so no 0 or 1 appears and the body can never hold a 00 00 01
    // start code. A size of 1 gives the header byte alone.
    for (size_t i = 1; i < size; ++i) out.push_back(uint8_t(2 + rng() % 250));
  }
  return out;
}

// With `extensions`, the ids are transport-wide 3, mid 4 and playout delay 5, and later tests look
// for these numbers. Without it nothing is negotiated, so every header is the bare 12 bytes.
RtpStreamConfig config(bool extensions) {
  RtpStreamConfig c;
  c.ssrc = 0x11223344;
  c.payload_type = 116;
  c.first_sequence = 65530;  // wraps within the test
  c.timestamp_offset = 0xFFFFF000;
  if (extensions) {
    c.ids = {3, 4, 5};
    c.mid = "0";
    c.playout_delay = std::array<uint8_t, 3>{0, 0x10, 0x01};
  }
  return c;
}

TEST(RtpHeader, WritesAndReadsBack) {
  struct headerCase {
    std::string name;
    std::vector<RtpExtension> extensions;
    uint8_t transport_id;
    bool two_byte;
    size_t size;
  };
  // Each size is 12, plus a 4-byte block header, plus the elements rounded up to 4 bytes. A
  // one-byte element costs 1 byte plus its value, a two-byte element 2 plus its value, and the
  // transport slot holds a 2-byte value. So mid, delay and transport-wide take 2 + 4 + 3 = 9,
  // padded to 12, and the 17-byte value in two-byte form takes 19 + 4 = 23, padded to 24.
  const std::vector<headerCase> cases = {
      {"no extension", {}, 0, false, 12},
      {"transport-wide only", {}, 3, false, 12 + 4 + 4},
      {"mid, playout delay and transport-wide", {{4, {'0'}}, {5, {0, 0x10, 0x01}}}, 3, false, 12 + 4 + 12},
      {"id 15 takes the two-byte form", {{15, {1, 2, 3}}}, 3, true, 12 + 4 + 12},
      {"a 17-byte value takes the two-byte form", {{4, bytes(17, 'm')}}, 3, true, 12 + 4 + 24},
      {"a 16-byte value still fits one byte", {{4, bytes(16, 'm')}}, 0, false, 12 + 4 + 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpHeader h{.payload_type = 116, .marker = true, .sequence = 0xABCD, .timestamp = 0x01020304, .ssrc = 0xCAFEBABE, .extensions = c.extensions, .transport_sequence_id = c.transport_id};
    const bytes payload = {0x65, 1, 2, 3};
    auto p = BuildRtpPacket(h, payload);
    EXPECT_EQ(RtpHeaderSize(h), c.size);
    ASSERT_EQ(p.bytes.size(), c.size + payload.size());
    EXPECT_EQ(p.bytes[0] & 0xC0, 0x80);
    if (!c.extensions.empty() || c.transport_id != 0) {
      // Bytes 12 and 13 are the first word after the fixed header: 0xBEDE marks the one-byte form
      // and 0x1000 the two-byte form.
      EXPECT_EQ(p.bytes[12], c.two_byte ? 0x10 : 0xBE);
      EXPECT_EQ(p.bytes[13], c.two_byte ? 0x00 : 0xDE);
    }
    EXPECT_EQ(p.TransportSequence().has_value(), c.transport_id != 0);
    EXPECT_EQ(p.SetTransportSequence(0x1234), c.transport_id != 0);
    const auto v = ParseRtp(p.bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->header.payload_type, 116);
    EXPECT_TRUE(v->header.marker);
    EXPECT_EQ(v->header.sequence, 0xABCD);
    EXPECT_EQ(v->header.timestamp, 0x01020304u);
    EXPECT_EQ(v->header.ssrc, 0xCAFEBABEu);
    EXPECT_EQ(bytes(v->payload.begin(), v->payload.end()), payload);
    auto want = c.extensions;
    // The transport-wide number parses back as the last extension, after the listed ones, holding
    // the 0x1234 set above.
    if (c.transport_id != 0) want.push_back({c.transport_id, {0x12, 0x34}});
    ASSERT_EQ(v->header.extensions.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(v->header.extensions[i].id, want[i].id);
      EXPECT_EQ(v->header.extensions[i].value, want[i].value);
    }
  }
}

TEST(RtpHeader, ExactBytesOfOneByteExtensions) {
  RtpHeader h{.payload_type = 96, .marker = false, .sequence = 1, .timestamp = 2, .ssrc = 3, .extensions = {{4, {'0'}}}, .transport_sequence_id = 3};
  auto p = BuildRtpPacket(h, bytes{0xAA}, 3);
  ASSERT_TRUE(p.SetTransportSequence(0xBEEF));
  // 0xB0 is version 2 with the padding and extension bits set. 0x40 is id 4 with a
  // length-minus-one of 0, and 0x31 is id 3 with a length-minus-one of 1. The two elements take 5
  // bytes, so three zero bytes round the block up to 2 words, and the slot's value starts at 12 +
  // 4 + 2 + 1 = 19.
  const bytes want = {0xB0, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,  // V=2 P X, PT, seq, ts, ssrc
                      0xBE, 0xDE, 0, 2,                        // one-byte form, 2 words
                      0x40, '0', 0x31, 0xBE, 0xEF, 0, 0, 0,    // mid, transport-wide, padding
                      0xAA, 0, 0, 3};                          // payload, 3 bytes of padding
  EXPECT_EQ(p.bytes, want);
  EXPECT_EQ(p.transport_sequence_at, 19u);
  const auto v = ParseRtp(p.bytes);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->padding, 3u);
  EXPECT_EQ(v->payload.size(), 1u);
}

TEST(RtpHeader, RejectsWhatRunsPastTheEnd) {
  RtpHeader h{.payload_type = 96, .marker = false, .sequence = 0, .timestamp = 0, .ssrc = 0, .extensions = {{4, {'0'}}}, .transport_sequence_id = 3};
  const auto p = BuildRtpPacket(h, bytes{1, 2}, 2).bytes;
  // Each prefix, from empty to one byte short, must be refused or parsed with its payload and
  // padding lying inside the prefix.
  for (size_t n = 0; n < p.size(); ++n) {
    // Every cut of the packet is refused, or read within its bytes.
    const auto v = ParseRtp(std::span(p).first(n));
    if (v) {
      EXPECT_LE(v->payload.size() + v->padding, n);
    }
  }
  bytes badPadding = p;
  // A padding count of 200 is more than the whole packet holds, so the packet is refused.
  badPadding.back() = 200;
  EXPECT_FALSE(ParseRtp(badPadding));
  bytes version1 = p;
  // 0x40 in the first byte means version 1.
  version1[0] = 0x40;
  EXPECT_FALSE(ParseRtp(version1));
}

struct packetizeCase {
  std::string name;
  std::vector<std::pair<uint8_t, size_t>> nals;  // header byte, size
  bool extensions;
  size_t packets;        // expected count, 0: do not check
  uint8_t first_type;    // NAL type of the first packet's payload
};

TEST(H264Packetizer, ReassemblesWhatItCuts) {
  std::mt19937 rng(18);
  // Without extensions a packet holds 1200 - 12 = 1188 payload bytes, so a 1188-byte NAL goes
  // alone (type 1, from header 0x41), while 1189 bytes needs FU-A (type 28). A STAP-A costs 1 byte
  // plus 2 length bytes per NAL: 1 + (2 + 591) + (2 + 592) = 1188 fits exactly, while 593 does
  // not, so that first NAL is sent alone. Four 300-byte slices need 1 + 4 × 302 = 1209 bytes, so
  // they take two packets.
  const std::vector<packetizeCase> cases = {
      {"one byte", {{0x09, 1}}, true, 1, 9},
      {"1199 bytes with extensions", {{0x41, 1199}}, true, 2, 28},
      {"1188 bytes fill a packet without extensions", {{0x41, 1188}}, false, 1, 1},
      {"1189 bytes are one too many", {{0x41, 1189}}, false, 2, 28},
      {"1199 bytes", {{0x41, 1199}}, false, 2, 28},
      {"1200 bytes", {{0x41, 1200}}, false, 2, 28},
      {"1201 bytes", {{0x41, 1201}}, false, 2, 28},
      {"60 KB", {{0x65, 60000}}, true, 0, 28},
      {"SPS, PPS and SEI in one STAP-A before the IDR", {{0x67, 12}, {0x68, 4}, {0x06, 30}, {0x65, 5000}}, true, 0, 24},
      {"small slices aggregate", {{0x41, 300}, {0x41, 300}, {0x41, 300}, {0x41, 300}}, false, 2, 24},
      {"a STAP-A that fits exactly", {{0x41, 591}, {0x41, 592}}, false, 1, 24},
      {"one byte more does not", {{0x41, 591}, {0x41, 593}}, false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Packetizer pz(config(c.extensions));
    const bytes unit = unitOf(c.nals, rng);
    // The pts does not matter here: the first unit is the time origin, so every packet carries the
    // offset 0xFFFFF000.
    const auto packets = pz.Packetize(unit, 5'000'000);
    ASSERT_FALSE(packets.empty());
    if (c.packets != 0) {
      EXPECT_EQ(packets.size(), c.packets);
    }
    H264Depacketizer dp;
    std::optional<bytes> got;
    for (size_t i = 0; i < packets.size(); ++i) {
      const auto& p = packets[i];
      EXPECT_LE(p.bytes.size(), kMaxRtpPacketSize);
      EXPECT_EQ(p.marker, i + 1 == packets.size());
      // Sequence numbers start at 65530, and the 16-bit cast follows the wrap through 0.
      EXPECT_EQ(p.sequence, uint16_t(65530 + i));
      EXPECT_EQ(p.timestamp, 0xFFFFF000u);
      const auto v = ParseRtp(p.bytes);
      ASSERT_TRUE(v);
      if (i == 0) {
        EXPECT_EQ(v->payload[0] & 0x1F, c.first_type);
      }
      auto r = dp.Push(p.bytes);
      ASSERT_TRUE(r) << r.error().message();
      if (*r) got = **r;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, unit);
    EXPECT_EQ(pz.NextSequence(), uint16_t(65530 + packets.size()));
  }
}

TEST(H264Packetizer, RandomUnitsRoundTrip) {
  std::mt19937 rng(7);
  H264Packetizer pz(config(true));
  H264Depacketizer dp;
  for (int u = 0; u < 200; ++u) {
    std::vector<std::pair<uint8_t, size_t>> nals;
    const int n = 1 + int(rng() % 6);
    for (int i = 0; i < n; ++i) {
      // Sizes sit at and around the 1200-byte limit or are random up to 4002. Headers 0x41 and
      // 0x61 differ only in NRI, both being type 1.
      const size_t sizes[] = {1, 2, 50, 1199, 1200, 1201, 2400, 3 + rng() % 4000};
      nals.push_back({uint8_t(0x41 + (rng() % 2) * 0x20), sizes[rng() % 8]});
    }
    const bytes unit = unitOf(nals, rng);
    std::optional<bytes> got;
    // Units are 33 333 µs apart and share one packetizer and one depacketizer, so sequence
    // continuity is also checked from unit to unit.
    for (const auto& p : pz.Packetize(unit, int64_t(u) * 33'333)) {
      ASSERT_LE(p.bytes.size(), kMaxRtpPacketSize);
      auto r = dp.Push(p.bytes);
      ASSERT_TRUE(r) << r.error().message();
      if (*r) got = **r;
    }
    ASSERT_EQ(got, unit) << "unit " << u;
  }
}

TEST(H264Packetizer, FragmentsAreEven) {
  std::mt19937 rng(1);
  H264Packetizer pz(config(false));
  const auto packets = pz.Packetize(unitOf({{0x65, 2400}}, rng), 0);
  // Without extensions a fragment holds 1188 - 2 = 1186 bytes, so the 2399 bytes need three
  // fragments, spread evenly.
  ASSERT_EQ(packets.size(), 3u);
  for (const auto& p : packets) {
    const auto v = ParseRtp(p.bytes);
    ASSERT_TRUE(v);
    // 2399 bytes after the NAL header in three fragments: 800, 800, 799, each with 2 FU bytes.
    EXPECT_GE(v->payload.size(), 801u);
    EXPECT_LE(v->payload.size(), 802u);
  }
  const auto first = ParseRtp(packets.front().bytes), last = ParseRtp(packets.back().bytes);
  EXPECT_EQ(first->payload[0], 0x60 | 28);  // NRI kept, FU-A
  EXPECT_EQ(first->payload[1], 0x80 | 5);   // start, IDR
  EXPECT_EQ(last->payload[1], 0x40 | 5);    // end, IDR
}

TEST(H264Packetizer, TimestampsAndExtensions) {
  std::mt19937 rng(2);
  H264Packetizer pz(config(true));
  EXPECT_EQ(pz.RtpTime(123), 0xFFFFF000u);  // nothing sent yet: the offset
  // The second case's 33 333 µs come to 2999.97 ticks at 90 kHz and read as 2999, so the
  // conversion rounds down.
  struct tsCase {
    int64_t pts_us;
    uint32_t timestamp;
  };
  // The first unit is the origin; 90 kHz ticks wrap past 2^32.
  const std::vector<tsCase> cases = {
      {1'000'000, 0xFFFFF000u},
      {1'033'333, 0xFFFFF000u + 2999},
      {1'100'000, 0x00001328u},  // 0xFFFFF000 + 9000 wraps
  };
  std::vector<std::vector<RtpPacket>> units;
  for (const auto& t : cases) {
    units.push_back(pz.Packetize(unitOf({{0x41, 3000}}, rng), t.pts_us));
    for (const auto& p : units.back()) EXPECT_EQ(p.timestamp, t.timestamp) << t.pts_us;
  }
  // Playout delay on the first packet of each unit only; mid and the transport slot on all.
  for (const auto& unit : units) {
    for (size_t i = 0; i < unit.size(); ++i) {
      const auto v = ParseRtp(unit[i].bytes);
      ASSERT_TRUE(v);
      bool delay = false, mid = false;
      for (const auto& e : v->header.extensions) {
        if (e.id == 5) delay = e.value == bytes{0, 0x10, 0x01};
        if (e.id == 4) mid = e.value == bytes{'0'};
      }
      EXPECT_EQ(delay, i == 0);
      EXPECT_TRUE(mid);
      EXPECT_TRUE(unit[i].TransportSequence());
    }
  }
  // Padding: no payload, the last timestamp, the next sequence number.
  const uint16_t next = pz.NextSequence();
  // The 1000 bytes asked for are clamped to 255, and the padding packet takes up one sequence
  // number.
  const auto pad = pz.Padding(1000);
  const auto v = ParseRtp(pad.bytes);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->payload.empty());
  EXPECT_EQ(v->padding, 255u);
  EXPECT_EQ(pad.sequence, next);
  EXPECT_EQ(pad.timestamp, 0x00001328u);
  EXPECT_FALSE(pad.marker);
  EXPECT_EQ(pz.NextSequence(), uint16_t(next + 1));
  // An empty unit uses no sequence number.
  EXPECT_TRUE(pz.Packetize(bytes{0, 0, 1}, 1'200'000).empty());
  EXPECT_EQ(pz.NextSequence(), uint16_t(next + 1));
}

TEST(H264Depacketizer, RefusesBrokenSequences) {
  std::mt19937 rng(3);
  H264Packetizer pz(config(false));
  const auto packets = pz.Packetize(unitOf({{0x65, 4000}}, rng), 0);
  // The 3999 bytes after the NAL header, at 1186 per fragment, need four FU-A packets.
  ASSERT_EQ(packets.size(), 4u);
  {
    H264Depacketizer dp;  // a fragment goes missing
    ASSERT_TRUE(dp.Push(packets[0].bytes));
    // Skipping packets[1] leaves a gap in the sequence numbers.
    EXPECT_FALSE(dp.Push(packets[2].bytes));
  }
  {
    H264Depacketizer dp;  // the start fragment never came
    // A middle fragment with no start fragment before it is out of place.
    EXPECT_FALSE(dp.Push(packets[1].bytes));
  }
}

}  // namespace
}  // namespace corvantis::rtc
