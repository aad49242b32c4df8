/*
 * Tests the RTCP reader and writers against hand-built datagrams. Small helpers assemble each
 * packet kind byte by byte in network order, and the tests feed their concatenations to ParseRtcp,
 * RtcpReader::Take, WriteSenderReport, WriteBye and RoundTripUs. One compound datagram checks that
 * every packet kind lands in its field. A worked transport-wide feedback checks the sequence wrap
 * and arrival times, and a table of broken tails checks that parsing stops at the first bad packet
 * but keeps the earlier ones. Timed datagrams through one RtcpReader check key frame decisions,
 * each of which depends on the reader's state from the steps before.
 */
#include "rtc/rtcp.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace corvantis::rtc {
namespace {

using bytes = std::vector<uint8_t>;

// Two distinct SSRCs, so a test can tell packets about our stream from packets the viewer sends
// about itself or about other streams.
constexpr uint32_t kOurs = 0x5EED0001;    // our video SSRC
constexpr uint32_t kViewer = 0x0000C0DE;  // the viewer's RTCP SSRC

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Big-endian, as every RTCP and RTP field is.
bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// One RTCP packet: header with the given count/format field and type, the body, the length
// in words as the body's size gives it.
bytes packet(uint8_t count, uint8_t type, const bytes& body) {
  // The RTCP length field counts 32-bit words minus one. Because the header is one word, the
  // body's word count is exactly that value, so every body passed here must be a multiple of 4
  // bytes. 0x80 sets version 2 with no padding.
  return cat({{uint8_t(0x80 | count), type}, be16(uint16_t(body.size() / 4)), body});
}

bytes block(uint32_t ssrc, uint8_t lost, uint32_t highest, uint32_t lsr, uint32_t dlsr) {
  // A report block of 24 bytes: SSRC, fraction lost, a 24-bit cumulative loss fixed at 5, extended
  // highest sequence, jitter fixed at 12, LSR and DLSR.
  return cat({be32(ssrc), {lost, 0x00, 0x00, 0x05}, be32(highest), be32(12), be32(lsr), be32(dlsr)});
}
bytes rr(std::initializer_list<bytes> blocks) {
  bytes body = be32(kViewer);
  for (const auto& b : blocks) body.insert(body.end(), b.begin(), b.end());
  // The count field holds the number of report blocks, and the viewer's SSRC leads the body.
  return packet(uint8_t(blocks.size()), 201, body);
}
bytes remb() {
  // An application-layer feedback (format 15 of type 206) with the REMB identifier and one SSRC;
  // the parser only counts it.
  return packet(15, 206, cat({be32(kViewer), be32(0), {'R', 'E', 'M', 'B', 1, 0x0A, 0x7F, 0xFF}, be32(kOurs)}));
}
// PLI is format 1 of payload-specific feedback and holds just the two SSRCs.
bytes pli(uint32_t media) { return packet(1, 206, cat({be32(kViewer), be32(media)})); }
bytes fir(uint32_t media, uint8_t seq) {
  // FIR is format 4, with the media SSRC left 0 in the common part; the target SSRC and the
  // sequence number sit in the FCI entry, followed by 3 reserved bytes.
  return packet(4, 206, cat({be32(kViewer), be32(0), be32(media), {seq, 0, 0, 0}}));
}
bytes nack(uint32_t media, std::initializer_list<std::pair<uint16_t, uint16_t>> entries) {
  bytes body = cat({be32(kViewer), be32(media)});
  // Each entry is a PID and a 16-bit bitmask whose bit k marks PID + k + 1 as lost too.
  for (const auto& [pid, blp] : entries) body = cat({body, be16(pid), be16(blp)});
  return packet(1, 205, body);
}
bytes sdes(const std::string& cname) {
  // Item type 1 is CNAME, followed by its length and text. The zero byte ends the item list, and
  // the loop pads the chunk to a word.
  bytes body = cat({be32(kViewer), {1, uint8_t(cname.size())}, bytes(cname.begin(), cname.end()), {0}});
  while (body.size() % 4 != 0) body.push_back(0);
  return packet(1, 202, body);
}

// Transport-wide feedback from base 65533 over 24 packets with the three kinds of chunk, small,
// large and negative deltas, a negative reference time and feedback count 7.
bytes twcc() {
  // The status count 24 is 3 + 14 + 7 from the three chunks. The reference time 0xFFFFFF is −1 as
  // a signed 24-bit value, in units of 64 ms. The trailing bytes are receive deltas in 250 µs
  // units: one byte for each small symbol, two signed bytes for each large one (0x03E8 = 1000,
  // 0xFFF8 = −8), then two zero bytes to fill the word.
  const bytes fci = cat({be16(65533), be16(24), {0xFF, 0xFF, 0xFF, 7},
                         be16(0x2003),  // run length: 3 × small delta
                         be16(0xAC01),  // 14 one-bit symbols: 1 0 1 1 0 0 0 0 0 0 0 0 0 1
                         be16(0xE180),  // 7 two-bit symbols: large, lost, small, large, lost × 3
                         {4, 8, 0, 1, 2, 3, 4, 0x03, 0xE8, 5, 0xFF, 0xF8, 0, 0}});
  // Transport-wide feedback is format 15 of type 205 and follows the viewer's SSRC and ours.
  return packet(15, 205, cat({be32(kViewer), be32(kOurs), fci}));
}

TEST(Rtcp, ReadsWhatChromiumSends) {
  // Receiver report with REMB, a reduced-size NACK, the transport-wide feedback, PLI and FIR,
  // and an SR with a report block, SDES and BYE, XR in between.
  const bytes datagram = cat({rr({block(kOurs, 12, 0x0001FFFF, 0x12345678, 0x00008000)}), remb(),
                              nack(kOurs, {{100, 0x8001}, {65535, 0x0001}}), twcc(), pli(kOurs), fir(kOurs, 9),
                              packet(0, 207, cat({be32(kViewer), {4, 0, 0, 2}, be32(1), be32(2)})),
                              packet(1, 200, cat({be32(kViewer), be32(0xE0000000), be32(0x80000000), be32(90000),
                                                  be32(10), be32(1000), block(kOurs, 0, 7, 0, 0)})),
                              sdes("abcdefghijklmnop"), packet(1, 203, be32(kViewer))});
  // Only the parse is checked here, with no reader state, so PLI and FIR are collected whatever
  // their SSRC.
  const auto r = ParseRtcp(datagram);
  EXPECT_EQ(r.error, "");
  // Two blocks, one from the RR and one from the SR, kept in datagram order.
  ASSERT_EQ(r.reports.size(), 2u);
  EXPECT_EQ(r.reports[0].ssrc, kOurs);
  EXPECT_EQ(r.reports[0].fraction_lost, 12);
  EXPECT_EQ(r.reports[0].cumulative_lost, 5);
  EXPECT_EQ(r.reports[0].highest_sequence, 0x0001FFFFu);
  EXPECT_EQ(r.reports[0].jitter, 12u);
  EXPECT_EQ(r.reports[0].last_sr, 0x12345678u);
  EXPECT_EQ(r.reports[0].delay_since_last_sr, 0x8000u);
  EXPECT_EQ(r.remb, 1);
  ASSERT_EQ(r.nacks.size(), 1u);
  // PID 100 with mask 0x8001 sets bits 0 and 15, giving 101 and 116. PID 65535 with bit 0 set
  // gives 0 after the 16-bit wrap.
  EXPECT_EQ(r.nacks[0].sequences, (std::vector<uint16_t>{100, 101, 116, 65535, 0}));
  ASSERT_EQ(r.picture_losses.size(), 1u);
  ASSERT_EQ(r.full_intra_requests.size(), 1u);
  EXPECT_EQ(r.full_intra_requests[0].media_ssrc, kOurs);
  EXPECT_EQ(r.full_intra_requests[0].sequence, 9);
  EXPECT_EQ(r.xr, 1);
  ASSERT_EQ(r.sender_reports.size(), 1u);
  // The SR's two NTP words joined: seconds in the top 32 bits, the fraction in the bottom 32.
  EXPECT_EQ(r.sender_reports[0].ntp, 0xE000000080000000u);
  EXPECT_EQ(r.sender_reports[0].rtp_time, 90000u);
  EXPECT_EQ(r.sdes, 1);
  EXPECT_EQ(r.byes, std::vector<uint32_t>{kViewer});
  ASSERT_EQ(r.transport_feedback.size(), 1u);
}

TEST(Rtcp, TransportFeedbackWrapsAt16Bits) {
  const auto r = ParseRtcp(twcc());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.transport_feedback.size(), 1u);
  const auto& fb = r.transport_feedback[0];
  EXPECT_EQ(fb.sender_ssrc, kViewer);
  EXPECT_EQ(fb.media_ssrc, kOurs);
  EXPECT_EQ(fb.base_sequence, 65533);
  EXPECT_EQ(fb.feedback_count, 7);
  // 0xFFFFFF read as signed is −1, and −1 × 64 ms gives −64 000 µs.
  EXPECT_EQ(fb.reference_time_us, -64'000);
  ASSERT_EQ(fb.packets.size(), 24u);
  struct arrival {
    uint16_t sequence;
    bool received;
    int64_t at_us;
  };
  // Traced from −64 000 µs: the three run-length packets add 4, 8 and 0 quarter-milliseconds (−63
  // 000, −61 000, −61 000), and sequence 0 adds 250 µs. Sequence 14 is large and adds 1000 × 250
  // µs = 250 ms, reaching 191 500. Sequence 17 adds −8 × 250 µs. Lost packets carry no delta, so
  // the running time passes over them unchanged.
  const std::vector<arrival> want = {
      {65533, true, -63'000}, {65534, true, -61'000}, {65535, true, -61'000}, {0, true, -60'750},
      {1, false, 0},          {2, true, -60'250},     {3, true, -59'500},     {4, false, 0},
      {12, false, 0},         {13, true, -58'500},    {14, true, 191'500},     {15, false, 0},
      {16, true, 192'750},    {17, true, 190'750},    {18, false, 0},          {20, false, 0},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.sequence);
    // The index is the sequence minus the base, taken modulo 2^16, so sequence 0 maps to 3 and
    // sequence 20 to 23.
    const auto& p = fb.packets[uint16_t(w.sequence - 65533)];
    EXPECT_EQ(p.sequence, w.sequence);
    EXPECT_EQ(p.received, w.received);
    if (w.received) {
      EXPECT_EQ(p.arrival_us, w.at_us);
    }
  }
  // Every status, lost or not, gets an entry, numbered consecutively from the base across the
  // wrap.
  for (size_t i = 0; i < fb.packets.size(); ++i) EXPECT_EQ(fb.packets[i].sequence, uint16_t(65533 + i));
}

TEST(Rtcp, BrokenPacketsStopTheDatagramKeepingWhatCameBefore) {
  const bytes good = rr({block(kOurs, 0, 1, 0, 0)});
  bytes pastEnd = pli(kOurs);
  // Byte 3 is the low byte of the length.
  pastEnd[3] = 10;  // ten words follow, two are there
  bytes badPad = pli(kOurs);
  // Bit 0x20 of the first byte is the padding flag. The packet's last byte then gives the padding
  // length, which must be at least 1 and fit in the packet.
  badPad[0] |= 0x20;  // padding, and the last byte counts more than the packet has
  badPad.back() = 64;
  bytes zeroPad = packet(1, 206, cat({be32(kViewer), be32(kOurs), {0, 0, 0, 0}}));
  zeroPad[0] |= 0x20;
  bytes shortTwcc = twcc();
  // Removing 12 bytes and then rewriting the length keeps the packet's own length consistent with
  // the datagram, so only the feedback's content contradicts it.
  shortTwcc.erase(shortTwcc.end() - 12, shortTwcc.end());  // deltas cut off
  shortTwcc[3] = uint8_t(shortTwcc.size() / 4 - 1);
  bytes noStatus = packet(15, 205, cat({be32(kViewer), be32(kOurs), be16(1), be16(0), {0, 0, 0, 0}}));
  // Chunk 0xF000 is a status vector of two-bit symbols whose first symbol is 3, the reserved
  // value.
  bytes reserved = packet(15, 205, cat({be32(kViewer), be32(kOurs), be16(1), be16(1), {0, 0, 0, 0}, be16(0xF000), {0, 0}}));
  struct brokenCase {
    std::string name;
    bytes tail;
  };
  const std::vector<brokenCase> cases = {
      {"a length past the end", pastEnd},
      {"fewer than 4 bytes", {0x81, 201, 0}},
      {"a zero length RR has no SSRC", {0x80, 201, 0, 0}},
      {"RR blocks past its length", packet(2, 201, cat({be32(kViewer), block(kOurs, 0, 1, 0, 0)}))},
      {"SR without sender information", packet(0, 200, be32(kViewer))},
      {"padding longer than the packet", badPad},
      {"padding of zero bytes", zeroPad},
      {"version 1", {0x41, 201, 0, 1, 0, 0, 0, 1}},
      {"feedback without its SSRCs", packet(1, 206, be32(kViewer))},
      {"transport-wide deltas past the end", shortTwcc},
      {"transport-wide feedback about no packet", noStatus},
      {"a reserved status symbol", reserved},
      {"BYE sources past the end", packet(3, 203, be32(kViewer))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid RR before each broken tail and a PLI after it show what is kept and what is dropped.
    const auto r = ParseRtcp(cat({good, c.tail, pli(kOurs)}));
    EXPECT_NE(r.error, "");
    EXPECT_EQ(r.reports.size(), 1u);  // what came before is kept
    EXPECT_TRUE(r.picture_losses.empty());  // what came after is not read
    EXPECT_TRUE(r.transport_feedback.empty());
    // Every cut of the broken datagram stays within its bytes (the sanitizers watch).
    const bytes whole = cat({good, c.tail});
    // Every prefix length from 0 to the whole is tried, including cuts inside the good RR. The
    // results are ignored; only the reads matter.
    for (size_t n = 0; n <= whole.size(); ++n) (void)ParseRtcp(std::span(whole).first(n));
  }
  const auto empty = ParseRtcp({});
  // An empty datagram is not an error: there is simply nothing to read.
  EXPECT_EQ(empty.error, "");
  // Unknown types and formats, and padding that is right, are skipped by their length.
  bytes padded = packet(1, 206, cat({be32(kViewer), be32(kOurs), {0, 0, 0, 4}}));
  padded[0] |= 0x20;
  // Type 204 (APP) is unknown here, and format 3 of type 205 is an unknown feedback format; each
  // counts once in other. The padded PLI's last byte, 4, strips the 4 filler bytes and leaves a
  // PLI of the right size.
  const auto skipped = ParseRtcp(cat({packet(0, 204, be32(1)), packet(3, 205, cat({be32(1), be32(2)})), padded}));
  EXPECT_EQ(skipped.error, "");
  EXPECT_EQ(skipped.other, 2);
  EXPECT_EQ(skipped.picture_losses.size(), 1u);
}

TEST(RtcpReader, KeyframeRequests) {
  struct step {
    std::string name;
    int64_t at_ms;
    bytes datagram;
    bool keyframe;
  };
  // One reader runs through all steps, so the last key frame time and the last FIR sequence carry
  // over. At 1100 ms the FIR asks, since 1100 ms have passed since 0 ms. At 1200 ms only 100 ms
  // have passed since the request at 1100 ms. 1400 − 1100 is exactly 300 ms, which is not closer
  // than the gap, so that PLI asks. At 3000 ms the feedback header claims 9 words while 3 follow,
  // so the PLI after it is never reached.
  const std::vector<step> steps = {
      {"a FIR asks", 0, fir(kOurs, 1), true},
      {"the same FIR again is the same request", 1000, fir(kOurs, 1), false},
      {"a FIR for another stream", 1050, fir(0x99, 2), false},
      {"the next FIR asks", 1100, fir(kOurs, 2), true},
      {"a PLI within 300 ms is held back", 1200, pli(kOurs), false},
      {"a PLI 300 ms later asks", 1400, pli(kOurs), true},
      {"a PLI for another stream", 2000, pli(0x99), false},
      {"a PLI behind a broken packet is not read", 3000, cat({bytes{0x81, 206, 0, 9}, pli(kOurs)}), false},
      {"a PLI inside an RR compound", 4000, cat({rr({}), pli(kOurs)}), true},
  };
  RtcpReader reader(kOurs);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(reader.Take(s.datagram, s.at_ms * 1000).keyframe, s.keyframe);
  }
  // Reports and NACKs for stream 0x99 are dropped. The NACK for ours, PID 7 with mask 1, gives 7
  // and 8.
  const auto r = reader.Take(cat({rr({block(0x99, 0, 1, 0, 0), block(kOurs, 0, 2, 0, 0)}), nack(0x99, {{5, 0}}),
                                  nack(kOurs, {{7, 1}})}),
                             5'000'000);
  ASSERT_EQ(r.our_reports.size(), 1u);
  EXPECT_EQ(r.our_reports[0].highest_sequence, 2u);
  EXPECT_EQ(r.nacked, (std::vector<uint16_t>{7, 8}));
}

TEST(Rtcp, WritesSenderReportAndBye) {
  // 1.7e9 s plus half a second after the Unix epoch. The expected NTP time therefore has a
  // whole-second part offset by 2 208 988 800 s, the span from 1900 to 1970, and a fraction of
  // exactly 2^31.
  const SenderInfo info{kOurs, NtpFromUs(1'700'000'000'500'000), 0xDEADBEEF, 42, 40000};
  const auto sr = WriteSenderReport(info, "corvantis-cname");
  ASSERT_EQ(sr.size() % 4, 0u);
  EXPECT_EQ(sr[0], 0x80);
  EXPECT_EQ(sr[1], 200);
  const auto r = ParseRtcp(sr);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.sender_reports.size(), 1u);
  EXPECT_EQ(r.sender_reports[0].ssrc, kOurs);
  EXPECT_EQ(r.sender_reports[0].ntp, info.ntp);
  EXPECT_EQ(r.sender_reports[0].ntp >> 32, 1'700'000'000u + 2'208'988'800u);
  EXPECT_EQ(uint32_t(r.sender_reports[0].ntp), 0x80000000u);  // half a second
  EXPECT_EQ(r.sender_reports[0].rtp_time, 0xDEADBEEFu);
  EXPECT_EQ(r.sender_reports[0].packet_count, 42u);
  EXPECT_EQ(r.sender_reports[0].octet_count, 40000u);
  EXPECT_EQ(r.sdes, 1);
  // The SDES chunk: our SSRC, CNAME item, the text, then at least one zero to the boundary.
  const bytes sdesPart(sr.begin() + 28, sr.end());
  EXPECT_EQ(sdesPart[0], 0x81);
  EXPECT_EQ(sdesPart[1], 202);
  EXPECT_EQ(bytes(sdesPart.begin() + 4, sdesPart.begin() + 8), be32(kOurs));
  EXPECT_EQ(sdesPart[8], 1);
  // 15 is the length of the CNAME text.
  EXPECT_EQ(sdesPart[9], 15);
  EXPECT_EQ(std::string(sdesPart.begin() + 10, sdesPart.begin() + 25), "corvantis-cname");
  // The item list ends with a zero byte. The 18 bytes after the SSRC are padded to 20, so the
  // chunk ends on a word.
  EXPECT_EQ(sdesPart[25], 0);
  const auto bye = ParseRtcp(WriteBye(kOurs));
  EXPECT_EQ(bye.error, "");
  EXPECT_EQ(bye.byes, std::vector<uint32_t>{kOurs});
}

TEST(Rtcp, RoundTripFromReports) {
  const int64_t sent = 1'000'000'000;  // when our SR left, in µs on the sender's clock
  // LSR is the middle 32 bits of our SR's NTP time, in units of 1/65536 s.
  const uint32_t lsr = CompactNtp(NtpFromUs(sent));
  struct rttCase {
    std::string name;
    uint32_t last_sr;
    uint32_t dlsr;
    int64_t now_us;
    std::optional<int64_t> rtt_us;
  };
  // For the 80 ms case, a DLSR of 65536/20 is about 50 ms in 1/65536 s units, and 130 ms − 50 ms =
  // 80 ms. In the third case, 100 ms − 1 s is negative and comes out at the 1 ms floor. In the
  // last case, 70 s exceeds the 60 s limit.
  const std::vector<rttCase> cases = {
      {"no SR seen yet", 0, 0, sent + 50'000, std::nullopt},
      {"80 ms", lsr, 65536 / 20, sent + 130'000, 80'000},
      {"a delay longer than the time passed", lsr, 65536, sent + 100'000, 1'000},
      {"more than a minute is no answer", lsr, 0, sent + 70'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportBlock b;
    b.last_sr = c.last_sr;
    b.delay_since_last_sr = c.dlsr;
    const auto got = RoundTripUs(b, c.now_us);
    ASSERT_EQ(got.has_value(), c.rtt_us.has_value());
    if (got) {
      // 50 µs covers the 1/65536 s resolution and the truncation of 65536/20.
      EXPECT_NEAR(double(*got), double(*c.rtt_us), 50.0);
    }
  }
}

}  // namespace
}  // namespace corvantis::rtc
