/*
 * Parses compound RTCP datagrams into one Rtcp summary: sender information, report blocks, BYE
 * sources, NACKs, transport-wide feedback, PLIs and FIRs, with SDES, XR, REMB and anything else
 * only counted. Parsing stops at the first malformed packet and sets an error text, but keeps what
 * the packets before it gave. RtcpReader::Take builds on ParseRtcp, keeping only what concerns its
 * own SSRC and spacing out key frame requests. The writing side builds a sender report with an
 * SDES CNAME and a BYE, and NtpFromUs feeds both those reports and the round-trip time from a
 * viewer's report block. Every multi-byte field is big-endian.
 */
#include "rtc/rtcp.h"

#include <algorithm>

namespace corvantis::rtc {
namespace {

// Packet type values, taken from the second byte of each packet's header.
enum : uint8_t { kSR = 200, kRR = 201, kSDES = 202, kBYE = 203, kAPP = 204, kRTPFB = 205, kPSFB = 206, kXR = 207 };
// Feedback formats share values, so 1 means NACK or PLI and 15 means transport-wide feedback or
// application feedback; only the packet type tells them apart.
enum : uint8_t { kNackFormat = 1, kTransportFeedbackFormat = 15, kPliFormat = 1, kFirFormat = 4, kAppFormat = 15 };

uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t get32(const uint8_t* p) { return (uint32_t{get16(p)} << 16) | get16(p + 2); }
// Sign-extends a 24-bit two's-complement value: 0xFFFFFF gives -1 and 0x800000 gives -8388608.
int32_t signed24(uint32_t v) { return (v & 0x800000) ? int32_t(v) - 0x1000000 : int32_t(v); }

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v));
}

// One delta tick is 250 µs, so a delta of 4 is 1 ms, and the reference time counts in 64 ms steps.
constexpr int64_t kDeltaUs = 250;        // transport-wide feedback deltas
constexpr int64_t kReferenceUs = 64'000;  // its reference time

// Report blocks of 24 bytes each, `count` of them from `b`. False when they run past the end.
bool readBlocks(std::span<const uint8_t> b, size_t count, std::vector<ReportBlock>& out) {
  // Checked before anything is read, so a failure appends nothing; the count comes from five
  // header bits, at most 31.
  if (b.size() < count * 24) return false;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = b.data() + i * 24;
    ReportBlock r;
    r.ssrc = get32(p);
    r.fraction_lost = p[4];
    r.cumulative_lost = signed24(get24(p + 5));
    r.highest_sequence = get32(p + 8);
    r.jitter = get32(p + 12);
    r.last_sr = get32(p + 16);
    r.delay_since_last_sr = get32(p + 20);
    out.push_back(r);
  }
  return true;
}

// The transport-wide feedback after the two SSRCs. Empty error text on success.
std::string readTransportFeedback(std::span<const uint8_t> b, TransportFeedback& fb) {
  // The header holds the base sequence (2 bytes), the status count (2), a signed reference time
  // (3) and the feedback packet count (1).
  if (b.size() < 8) return "a transport-wide feedback shorter than its header";
  fb.base_sequence = get16(&b[0]);
  const size_t count = get16(&b[2]);
  // For example, a reference of 2 gives 128000 µs and 0xFFFFFF gives -64000 µs.
  fb.reference_time_us = int64_t{signed24(get24(&b[4]))} * kReferenceUs;
  fb.feedback_count = b[7];
  if (count == 0) return "a transport-wide feedback about no packet";
  size_t at = 8;
  std::vector<uint8_t> symbols;
  symbols.reserve(count);
  // The first pass turns status chunks into exactly one symbol per reported packet, stopping as
  // soon as `count` is reached.
  while (symbols.size() < count) {
    if (b.size() - at < 2) return "transport-wide feedback statuses past the end";
    const uint16_t chunk = get16(&b[at]);
    at += 2;
    // Bit 15 clear means a run: bits 13 and 14 give the symbol and the low 13 bits the length, so
    // 0x2005 means symbol 1 five times.
    if ((chunk & 0x8000) == 0) {  // run length
      const uint8_t symbol = uint8_t((chunk >> 13) & 3);
      const size_t run = chunk & 0x1FFF;
      // A run longer than what remains is cut short. A run of zero adds nothing, and the loop
      // reads the next chunk.
      const size_t n = std::min(run, count - symbols.size());
      symbols.insert(symbols.end(), n, symbol);
    } else if ((chunk & 0x4000) == 0) {  // 14 one-bit symbols
      // Bit 14 clear means 14 one-bit symbols, most significant first: 0 not received, 1 received
      // with a one-byte delta.
      for (int i = 13; i >= 0 && symbols.size() < count; --i) symbols.push_back(uint8_t((chunk >> i) & 1));
    } else {  // 7 two-bit symbols
      // Bit 14 set means 7 two-bit symbols, which can also say 2, a two-byte delta.
      for (int i = 6; i >= 0 && symbols.size() < count; --i) symbols.push_back(uint8_t((chunk >> (2 * i)) & 3));
    }
  }
  fb.packets.reserve(count);
  // The deltas follow all the status chunks, in packet order, and each one moves a running clock
  // that starts at the reference time; reference 128000 with one-byte deltas 4 and 8 gives
  // arrivals 129000 and 131000.
  int64_t t = fb.reference_time_us;
  for (size_t i = 0; i < count; ++i) {
    TransportFeedback::Packet p;
    // Sequences wrap: with base 65535, the second packet is 0.
    p.sequence = uint16_t(fb.base_sequence + i);
    switch (symbols[i]) {
      case 0: break;
      case 1:
        if (b.size() - at < 1) return "transport-wide feedback deltas past the end";
        t += int64_t{b[at]} * kDeltaUs;
        at += 1;
        p.received = true;
        break;
      case 2:
        if (b.size() - at < 2) return "transport-wide feedback deltas past the end";
        // A two-byte delta is signed, so time can step back: -4 gives -1000 µs.
        t += int64_t{int16_t(get16(&b[at]))} * kDeltaUs;
        at += 2;
        p.received = true;
        break;
      // Symbol 3 fails the whole message, and none of its packets are kept.
      default: return "a reserved transport-wide feedback status";
    }
    if (p.received) p.arrival_us = t;
    fb.packets.push_back(p);
  }
  return {};
}

}  // namespace

// Walks the packets of a compound datagram one after another. An error ends the walk, but results
// from earlier packets stay in `out`.
Rtcp ParseRtcp(std::span<const uint8_t> d) {
  Rtcp out;
  size_t at = 0;
  while (at < d.size()) {
    const auto rest = d.subspan(at);
    if (rest.size() < 4) {
      out.error = "a packet shorter than its header";
      break;
    }
    // The top two bits are the version, and only 2 is taken.
    if ((rest[0] >> 6) != 2) {
      out.error = "RTCP version " + std::to_string(rest[0] >> 6);
      break;
    }
    // The length counts 32-bit words minus one, so 6 means 28 bytes: the header plus 24.
    const size_t size = (size_t{get16(&rest[2])} + 1) * 4;
    if (size > rest.size()) {
      out.error = "a packet length past the end";
      break;
    }
    at += size;
    // For SR and RR this is the report count, for SDES and BYE the source count, and for feedback
    // the message format.
    const uint8_t count = rest[0] & 0x1F;  // RC, SC or FMT
    const uint8_t type = rest[1];
    auto body = rest.subspan(4, size - 4);
    // With the P bit set, the last byte counts the padding including itself; a 3 drops the last
    // three bytes, while 0 or more than the body is refused.
    if (rest[0] & 0x20) {
      const size_t pad = body.empty() ? 0 : body.back();
      if (pad == 0 || pad > body.size()) {
        out.error = "bad padding";
        break;
      }
      body = body.first(body.size() - pad);
    }
    std::string broken;
    switch (type) {
      case kSR: {
        // 24 bytes of sender information: SSRC, a 64-bit NTP time, RTP timestamp, packet count and
        // octet count; report blocks follow.
        if (body.size() < 24) {
          broken = "an SR shorter than its sender information";
          break;
        }
        SenderInfo s;
        s.ssrc = get32(&body[0]);
        s.ntp = (uint64_t{get32(&body[4])} << 32) | get32(&body[8]);
        s.rtp_time = get32(&body[12]);
        s.packet_count = get32(&body[16]);
        s.octet_count = get32(&body[20]);
        // The blocks join the RR ones in out.reports, and the sender information is kept only when
        // its blocks read whole.
        if (!readBlocks(body.subspan(24), count, out.reports)) {
          broken = "SR report blocks past the end";
          break;
        }
        out.sender_reports.push_back(s);
        break;
      }
      case kRR:
        // An RR starts with the reporter's SSRC, which is skipped.
        if (body.size() < 4 || !readBlocks(body.subspan(4), count, out.reports)) broken = "RR report blocks past the end";
        break;
      case kSDES: ++out.sdes; break;
      case kBYE:
        // Each source is 4 bytes, and any reason text after them is ignored.
        if (body.size() < size_t{count} * 4) {
          broken = "BYE sources past the end";
          break;
        }
        for (size_t i = 0; i < count; ++i) out.byes.push_back(get32(&body[i * 4]));
        break;
      case kXR: ++out.xr; break;
      case kRTPFB:
      case kPSFB: {
        if (body.size() < 8) {
          broken = "a feedback message without its two SSRCs";
          break;
        }
        // Every feedback message starts with the sender's and the media SSRC; its FCI follows.
        const uint32_t sender = get32(&body[0]), media = get32(&body[4]);
        const auto fci = body.subspan(8);
        if (type == kRTPFB && count == kNackFormat) {
          GenericNack n{sender, media, {}};
          // Each 4-byte entry is a PID and a mask of the 16 sequences after it, bit n meaning
          // PID+n+1. For example, pid 100 with mask 0x0005 gives 100, 101 and 103. A trailing
          // partial entry is ignored.
          for (size_t i = 0; i + 4 <= fci.size(); i += 4) {
            const uint16_t pid = get16(&fci[i]), blp = get16(&fci[i + 2]);
            n.sequences.push_back(pid);
            for (int bit = 0; bit < 16; ++bit) {
              if (blp & (1u << bit)) n.sequences.push_back(uint16_t(pid + bit + 1));
            }
          }
          out.nacks.push_back(std::move(n));
        } else if (type == kRTPFB && count == kTransportFeedbackFormat) {
          TransportFeedback fb;
          fb.sender_ssrc = sender;
          fb.media_ssrc = media;
          broken = readTransportFeedback(fci, fb);
          if (broken.empty()) out.transport_feedback.push_back(std::move(fb));
        } else if (type == kPSFB && count == kPliFormat) {
          out.picture_losses.push_back({sender, media});
        } else if (type == kPSFB && count == kFirFormat) {
          // Each 8-byte FIR entry names its own target SSRC and carries a sequence byte; that SSRC
          // is what Take compares, not the header's media SSRC.
          for (size_t i = 0; i + 8 <= fci.size(); i += 8) {
            out.full_intra_requests.push_back({sender, get32(&fci[i]), fci[i + 4]});
          }
        } else if (type == kPSFB && count == kAppFormat && fci.size() >= 4 && fci[0] == 'R' && fci[1] == 'E' &&
                   fci[2] == 'M' && fci[3] == 'B') {
          ++out.remb;
        } else {
          ++out.other;
        }
        break;
      }
      default: ++out.other; break;
    }
    if (!broken.empty()) {
      out.error = std::move(broken);
      break;
    }
  }
  return out;
}

// Decides on a key frame request and picks out the report blocks and NACKed sequences meant for
// ssrc_.
RtcpReader::Read RtcpReader::Take(std::span<const uint8_t> datagram, int64_t now_us) {
  Read r;
  r.rtcp = ParseRtcp(datagram);
  bool asks = false;
  for (const auto& p : r.rtcp.picture_losses) asks = asks || p.media_ssrc == ssrc_;
  for (const auto& f : r.rtcp.full_intra_requests) {
    // A repeated FIR carries the same sequence number, so only a new number for our SSRC counts;
    // fir_sequence_ persists across calls.
    if (f.media_ssrc != ssrc_ || fir_sequence_ == f.sequence) continue;
    fir_sequence_ = f.sequence;
    asks = true;
  }
  // The first request always passes; after it, one passes at most every kKeyframeRequestGapUs
  // since the last one passed, and dropped ones do not restart the gap.
  if (asks && (!last_keyframe_us_ || now_us - *last_keyframe_us_ >= kKeyframeRequestGapUs)) {
    last_keyframe_us_ = now_us;
    r.keyframe = true;
  }
  for (const auto& b : r.rtcp.reports) {
    if (b.ssrc == ssrc_) r.our_reports.push_back(b);
  }
  for (const auto& n : r.rtcp.nacks) {
    // Sequences from several NACKs are joined in order, and duplicates are kept.
    if (n.media_ssrc == ssrc_) r.nacked.insert(r.nacked.end(), n.sequences.begin(), n.sequences.end());
  }
  return r;
}

// The high 32 bits are seconds since 1900 and the low 32 a fraction of a second, so 1.5 s after
// 1970 gives 2208988801 seconds and fraction 0x80000000.
uint64_t NtpFromUs(int64_t unix_us) {
  constexpr int64_t kEpochOffset = 2'208'988'800;  // 1900 to 1970, in seconds
  // Rounds toward minus infinity, so -1 µs gives secs -1 and us 999999.
  const int64_t secs = unix_us / 1'000'000 - (unix_us % 1'000'000 < 0 ? 1 : 0);
  const int64_t us = unix_us - secs * 1'000'000;
  const uint64_t frac = (uint64_t(us) << 32) / 1'000'000;
  return (uint64_t(secs + kEpochOffset) << 32) | frac;
}

// Works in compact 16.16 NTP: now minus the echoed SR time minus the viewer's hold time, in
// unsigned arithmetic that wraps. A last_sr of 0 means the viewer has had no SR yet.
std::optional<int64_t> RoundTripUs(const ReportBlock& block, int64_t now_us) {
  if (block.last_sr == 0) return std::nullopt;
  const uint32_t rtt = CompactNtp(NtpFromUs(now_us)) - block.last_sr - block.delay_since_last_sr;
  if (int32_t(rtt) < 0) return int64_t{1000};  // clocks a little off: as short as can be
  // For example, 3277 units is 3277 * 1000000 / 65536 = 50003 µs.
  const int64_t us = int64_t{rtt} * 1'000'000 / 65536;
  // Above 60 s counts as no reading, and anything shorter than 1 ms is raised to 1 ms.
  if (us > 60'000'000) return std::nullopt;
  return std::max<int64_t>(us, 1000);
}

// An SR with no report blocks (count 0, length 6) followed by an SDES, forming one compound
// packet.
std::vector<uint8_t> WriteSenderReport(const SenderInfo& info, std::string_view cname) {
  std::vector<uint8_t> b;
  b.push_back(0x80);
  b.push_back(kSR);
  put16(b, 6);
  put32(b, info.ssrc);
  put32(b, uint32_t(info.ntp >> 32));
  put32(b, uint32_t(info.ntp));
  put32(b, info.rtp_time);
  put32(b, info.packet_count);
  put32(b, info.octet_count);
  // SDES: one chunk, the CNAME item, an end item, zeros up to a 32-bit boundary.
  cname = cname.substr(0, 255);
  const size_t start = b.size();
  b.push_back(0x81);
  b.push_back(kSDES);
  // The length is written as 0 here and patched once the padded size is known.
  put16(b, 0);
  put32(b, info.ssrc);
  // Item type 1, then the length and the text; the zero after it ends the item list.
  b.push_back(1);
  b.push_back(uint8_t(cname.size()));
  b.insert(b.end(), cname.begin(), cname.end());
  b.push_back(0);
  while (b.size() % 4 != 0) b.push_back(0);
  // A 10-byte CNAME gives 4+4+1+1+10+1 = 21 bytes, padded to 24, so the length is 5 words.
  const size_t words = (b.size() - start) / 4 - 1;
  b[start + 2] = uint8_t(words >> 8);
  b[start + 3] = uint8_t(words);
  return b;
}

// A BYE for one source: 8 bytes, length 1, no reason text.
std::vector<uint8_t> WriteBye(uint32_t ssrc) {
  std::vector<uint8_t> b;
  b.push_back(0x81);
  b.push_back(kBYE);
  put16(b, 1);
  put32(b, ssrc);
  return b;
}

}  // namespace corvantis::rtc
