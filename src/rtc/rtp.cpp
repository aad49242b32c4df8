/*
 * Writes and reads RTP packets, and turns H.264 access units into RTP payloads and back.
 * BuildRtpPacket lays out the fixed header, an extension block in one-byte or two-byte form chosen
 * from its elements, then the payload and the padding. When a transport-wide sequence id is set,
 * it writes a zeroed two-byte slot and records its offset, so SetTransportSequence can stamp the
 * number later. H264Packetizer keeps the next sequence number and the first presentation time,
 * from which each unit's 90 kHz timestamp is counted, and emits single-unit, STAP-A or FU-A
 * payloads. H264Depacketizer reassembles these into Annex B units, and any error discards the
 * partial unit.
 */
#include "rtc/rtp.h"

#include <algorithm>
#include <utility>

#include "view/annexb.h"

namespace corvantis::rtc {
namespace {

// The two extension header forms. ParseRtp matches the two-byte one on its upper 12 bits only.
constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kTwoByteProfile = 0x1000;  // the low 4 bits (appbits) are 0 here

// H.264 NAL unit types that RTP uses for aggregation and fragmentation.
enum : uint8_t { kStapA = 24, kFuA = 28 };

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v));
}
// Big-endian reads; the caller must make sure 2 or 4 bytes are there.
uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) { return (uint32_t{get16(p)} << 16) | get16(p + 2); }

// The elements as they are written: ids of 0 left out, values cut at 255 bytes.
struct element {
  uint8_t id;
  std::span<const uint8_t> value;
};

// The transport-wide sequence number goes last, as a span over the caller's two-byte slot, which
// BuildRtpPacket later finds by its address. The elements only view the slot and the header's
// values, so both must outlive the returned vector.
std::vector<element> elementsOf(const RtpHeader& h, const std::array<uint8_t, 2>& slot) {
  std::vector<element> out;
  for (const auto& e : h.extensions) {
    if (e.id == 0) continue;
    out.push_back({e.id, std::span<const uint8_t>(e.value).first(std::min<size_t>(e.value.size(), 255))});
  }
  if (h.transport_sequence_id != 0) out.push_back({h.transport_sequence_id, slot});
  return out;
}

// The one-byte form stores the id in 4 bits, with 15 reserved, and the length as size − 1 in 4
// bits. An id above 14, an empty value or a value over 16 bytes therefore forces the two-byte form
// for the whole block.
bool needsTwoBytes(const std::vector<element>& els) {
  return std::any_of(els.begin(), els.end(),
                     [](const element& e) { return e.id > 14 || e.value.empty() || e.value.size() > 16; });
}

// The extension block's body size before padding to 4 bytes.
size_t bodySize(const std::vector<element>& els, bool two) {
  // Each element takes a 1-byte or 2-byte header plus its value.
  size_t n = 0;
  for (const auto& e : els) n += (two ? 2 : 1) + e.value.size();
  return n;
}

// Example: a 1-byte MID in one-byte form (2 bytes) plus the transport slot (3 bytes) makes a body
// of 5, rounded to 8, so the header is 12 + 4 + 8 = 24 bytes. No CSRCs are ever counted or
// written.
size_t headerSizeOf(const std::vector<element>& els) {
  if (els.empty()) return 12;
  const size_t body = bodySize(els, needsTwoBytes(els));
  return 12 + 4 + (body + 3) / 4 * 4;
}

}  // namespace

// An offset of 0 means there is no slot, because a real slot always lies past the 12-byte fixed
// header. Returns false when there is no slot or it would run past the bytes.
bool RtpPacket::SetTransportSequence(uint16_t n) {
  if (transport_sequence_at == 0 || transport_sequence_at + 2 > bytes.size()) return false;
  bytes[transport_sequence_at] = uint8_t(n >> 8);
  bytes[transport_sequence_at + 1] = uint8_t(n);
  return true;
}

std::optional<uint16_t> RtpPacket::TransportSequence() const {
  if (transport_sequence_at == 0 || transport_sequence_at + 2 > bytes.size()) return std::nullopt;
  return get16(bytes.data() + transport_sequence_at);
}

// Sized with an empty slot, because only the slot's length matters here, not its contents.
size_t RtpHeaderSize(const RtpHeader& h) { return headerSizeOf(elementsOf(h, {})); }

RtpPacket BuildRtpPacket(const RtpHeader& h, std::span<const uint8_t> payload, size_t padding) {
  // The padding count travels in one byte that includes itself, so it is at most 255.
  padding = std::min<size_t>(padding, 255);
  // A zeroed placeholder whose address marks the transport sequence element below.
  const std::array<uint8_t, 2> slot{};
  const auto els = elementsOf(h, slot);
  RtpPacket p;
  p.sequence = h.sequence;
  p.timestamp = h.timestamp;
  p.marker = h.marker;
  p.payload_size = payload.size();
  p.padding_size = padding;
  auto& b = p.bytes;
  b.reserve(headerSizeOf(els) + payload.size() + padding);
  // Version 2, then the padding flag and the extension flag; the CSRC count stays 0.
  b.push_back(uint8_t(0x80 | (padding > 0 ? 0x20 : 0) | (els.empty() ? 0 : 0x10)));
  b.push_back(uint8_t((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F)));
  put16(b, h.sequence);
  put32(b, h.timestamp);
  put32(b, h.ssrc);
  if (!els.empty()) {
    const bool two = needsTwoBytes(els);
    const size_t body = bodySize(els, two);
    const size_t words = (body + 3) / 4;
    put16(b, two ? kTwoByteProfile : kOneByteProfile);
    // Counts the body in 32-bit words, excluding the 4-byte extension header.
    put16(b, uint16_t(words));
    const size_t start = b.size();
    for (const auto& e : els) {
      if (two) {
        b.push_back(e.id);
        b.push_back(uint8_t(e.value.size()));
      } else {
        // The length is stored as size − 1. This form is chosen only when every value has 1 to 16
        // bytes, so the length fits in the 4 bits.
        b.push_back(uint8_t((e.id << 4) | (e.value.size() - 1)));
      }
      // Recorded before the two zero bytes are inserted, so the offset points at the slot's first
      // byte. Only the placeholder's address matches, since the other values point into the
      // header's own vectors.
      if (h.transport_sequence_id != 0 && e.value.data() == slot.data()) p.transport_sequence_at = b.size();
      b.insert(b.end(), e.value.begin(), e.value.end());
    }
    // Zero-fills the body to whole words; ParseRtp skips zero bytes between elements.
    b.resize(start + words * 4, 0);
  }
  b.insert(b.end(), payload.begin(), payload.end());
  if (padding > 0) {
    // Writes padding − 1 zero bytes, then the count itself. Example: a padding of 4 appends 0, 0,
    // 0, 4.
    b.resize(b.size() + padding - 1, 0);
    b.push_back(uint8_t(padding));
  }
  return p;
}

std::optional<RtpView> ParseRtp(std::span<const uint8_t> b) {
  // Rejects fewer than 12 bytes or a version other than 2.
  if (b.size() < 12 || (b[0] >> 6) != 2) return std::nullopt;
  RtpView v;
  auto& h = v.header;
  h.marker = (b[1] & 0x80) != 0;
  h.payload_type = b[1] & 0x7F;
  h.sequence = get16(&b[2]);
  h.timestamp = get32(&b[4]);
  h.ssrc = get32(&b[8]);
  // Skips 4 bytes per CSRC, taking the count from the low nibble of the first byte; the CSRCs
  // themselves are not kept.
  size_t at = 12 + size_t{4} * (b[0] & 0x0F);  // CSRCs
  if (at > b.size()) return std::nullopt;
  if (b[0] & 0x10) {
    if (b.size() - at < 4) return std::nullopt;
    const uint16_t profile = get16(&b[at]);
    const size_t len = size_t{4} * get16(&b[at + 2]);
    at += 4;
    // The subtractions come only after at ≤ size is known, so they cannot wrap.
    if (b.size() - at < len) return std::nullopt;
    const auto body = b.subspan(at, len);
    at += len;
    const bool one = profile == kOneByteProfile;
    // The two-byte form is matched without its appbits. A block with any other profile is skipped
    // whole.
    const bool two = (profile & 0xFFF0) == kTwoByteProfile;
    size_t i = 0;
    while ((one || two) && i < body.size()) {
      if (body[i] == 0) {  // padding between elements
        ++i;
        continue;
      }
      uint8_t id;
      size_t n;
      if (one) {
        id = body[i] >> 4;
        n = size_t(body[i] & 0x0F) + 1;
        if (id == 15) break;  // reserved: stop reading the block
        ++i;
      } else {
        // Needs both the id byte and the length byte.
        if (body.size() - i < 2) return std::nullopt;
        id = body[i];
        n = body[i + 1];
        i += 2;
      }
      // A value that runs past the block rejects the whole packet, unlike the reserved id 15,
      // which only stops the reading of elements.
      if (body.size() - i < n) return std::nullopt;
      // Values are copied, so the extensions outlive the datagram, unlike the payload below.
      h.extensions.push_back({id, std::vector<uint8_t>(body.begin() + i, body.begin() + i + n)});
      i += n;
    }
  }
  size_t end = b.size();
  if (b[0] & 0x20) {
    // The last byte counts the padding, itself included. A count of 0, or one larger than what
    // follows the header, is rejected.
    const size_t pad = b.back();
    if (pad == 0 || pad > end - at) return std::nullopt;
    v.padding = pad;
    end -= pad;
  }
  // A span into the caller's buffer, valid only while that buffer lives.
  v.payload = b.subspan(at, end - at);
  return v;
}

// Until the first unit, the timestamp is the configured offset; Padding uses it if called first.
H264Packetizer::H264Packetizer(RtpStreamConfig config)
    : config_(std::move(config)), sequence_(config_.first_sequence), last_timestamp_(config_.timestamp_offset) {}

uint32_t H264Packetizer::RtpTime(int64_t pts_us) const {
  if (!started_) return config_.timestamp_offset;
  // A 90 kHz clock: µs × 90 / 1000, truncated toward zero. Example: 33 366 µs after the first unit
  // gives 3002 ticks. A presentation time before the first gives a negative count, which wraps
  // modulo 2^32 once the offset is added.
  const int64_t ticks = (pts_us - first_pts_us_) * 90 / 1000;
  return uint32_t(uint64_t(ticks)) + config_.timestamp_offset;
}

RtpHeader H264Packetizer::Header(bool first_of_unit, bool marker, uint32_t timestamp) const {
  RtpHeader h;
  h.payload_type = config_.payload_type;
  h.marker = marker;
  h.sequence = sequence_;
  h.timestamp = timestamp;
  h.ssrc = config_.ssrc;
  // MID goes on every packet when both its id and its text are set.
  if (config_.ids.mid != 0 && !config_.mid.empty()) {
    h.extensions.push_back({config_.ids.mid, std::vector<uint8_t>(config_.mid.begin(), config_.mid.end())});
  }
  // Playout delay rides only on the first packet of a unit, so that packet's header may be larger.
  if (first_of_unit && config_.ids.playout_delay != 0 && config_.playout_delay) {
    h.extensions.push_back(
        {config_.ids.playout_delay, std::vector<uint8_t>(config_.playout_delay->begin(), config_.playout_delay->end())});
  }
  // An id of 0 means no transport sequence element, and elementsOf then drops it.
  h.transport_sequence_id = config_.ids.transport_sequence;
  return h;
}

std::vector<RtpPacket> H264Packetizer::Packetize(std::span<const uint8_t> annexb, int64_t pts_us) {
  // Each returned element is treated as a NAL unit that begins with its header byte.
  const auto nals = view::nalUnits(annexb);
  // Input without units returns nothing and leaves the clock and the sequence untouched.
  if (nals.empty()) return {};
  // The first unit that has NAL units fixes the time origin for all later timestamps.
  if (!started_) {
    first_pts_us_ = pts_us;
    started_ = true;
  }
  const uint32_t ts = RtpTime(pts_us);
  last_timestamp_ = ts;

  // Room for the payload: the first packet of a unit may carry the playout delay as well.
  const size_t firstHeader = RtpHeaderSize(Header(true, false, ts));
  const size_t restHeader = RtpHeaderSize(Header(false, false, ts));
  const size_t floor = 3;  // an FU-A needs its 2 bytes and one of data
  // The payload room per packet never drops below 3. When the headers alone exceed
  // max_packet_size, packets therefore come out larger than that limit.
  const size_t firstRoom = std::max(floor, config_.max_packet_size > firstHeader ? config_.max_packet_size - firstHeader : 0);
  const size_t restRoom = std::max(floor, config_.max_packet_size > restHeader ? config_.max_packet_size - restHeader : 0);

  std::vector<std::vector<uint8_t>> payloads;
  // Only the very first payload of the unit gets the first-packet room, whichever NAL unit it
  // carries.
  auto room = [&] { return payloads.empty() ? firstRoom : restRoom; };

  size_t i = 0;
  while (i < nals.size()) {
    const auto nal = nals[i];
    const size_t cap = room();
    if (nal.size() > cap) {
      // FU-A: the indicator keeps F and NRI with type 28, the header has S, E and the type.
      const uint8_t indicator = uint8_t((nal[0] & 0xE0) | kFuA);
      const uint8_t type = nal[0] & 0x1F;
      const auto data = nal.subspan(1);
      size_t off = 0;
      while (off < data.size()) {
        const size_t left = data.size() - off;
        // Splits the remaining data evenly. count is the fewest fragments at full size, and n is
        // their rounded-up share, capped by the current packet's room. Example: 2500 bytes with a
        // restRoom of 1200 give per = 1198 and count = 3, so the fragments are 834, 833 and 833
        // bytes instead of 1198, 1198 and 104.
        const size_t per = restRoom - 2;
        const size_t count = (left + per - 1) / per;
        const size_t n = std::min(room() - 2, (left + count - 1) / count);
        std::vector<uint8_t> p;
        p.reserve(n + 2);
        p.push_back(indicator);
        // S is set on the first fragment and E on the one that reaches the end of the data. The
        // NAL header byte is not copied; the receiver rebuilds it from the indicator and the type.
        p.push_back(uint8_t((off == 0 ? 0x80 : 0) | (off + n == data.size() ? 0x40 : 0) | type));
        p.insert(p.end(), data.begin() + off, data.begin() + off + n);
        payloads.push_back(std::move(p));
        off += n;
      }
      ++i;
      continue;
    }
    // As many following units as fit with it into one STAP-A.
    size_t total = 1 + 2 + nal.size();
    size_t j = i + 1;
    while (j < nals.size() && total + 2 + nals[j].size() <= cap) {
      total += 2 + nals[j].size();
      ++j;
    }
    std::vector<uint8_t> p;
    // A unit that travels alone goes out as itself, without a STAP-A header; it fits because its
    // size is at most cap.
    if (j - i == 1) {
      p.assign(nal.begin(), nal.end());
    } else {
      // The aggregate's F bit is set if any unit has it, and its NRI is the highest among them.
      uint8_t f = 0, nri = 0;
      for (size_t k = i; k < j; ++k) {
        f |= nals[k][0] & 0x80;
        nri = std::max<uint8_t>(nri, nals[k][0] & 0x60);
      }
      p.reserve(total);
      p.push_back(uint8_t(f | nri | kStapA));
      for (size_t k = i; k < j; ++k) {
        put16(p, uint16_t(nals[k].size()));
        p.insert(p.end(), nals[k].begin(), nals[k].end());
      }
    }
    payloads.push_back(std::move(p));
    i = j;
  }

  std::vector<RtpPacket> out;
  out.reserve(payloads.size());
  for (size_t k = 0; k < payloads.size(); ++k) {
    // All packets share the unit's timestamp. The first carries the playout delay and the last the
    // marker, and the sequence advances once per packet.
    out.push_back(BuildRtpPacket(Header(k == 0, k + 1 == payloads.size(), ts), payloads[k]));
    ++sequence_;
  }
  return out;
}

RtpPacket H264Packetizer::Padding(size_t padding) {
  // An empty payload with padding only, at the last unit's timestamp. It takes its own sequence
  // number and, when one is set, the transport sequence slot.
  auto p = BuildRtpPacket(Header(false, false, last_timestamp_), {}, std::clamp<size_t>(padding, 1, 255));
  ++sequence_;
  return p;
}

base::Result<std::optional<std::vector<uint8_t>>> H264Depacketizer::Push(std::span<const uint8_t> packet) {
  // Every error drops the partial unit and any open fragment, so assembly begins afresh with the
  // next packet.
  auto fail = [&](std::string why) -> base::Result<std::optional<std::vector<uint8_t>>> {
    unit_.clear();
    fragment_.clear();
    in_fragment_ = false;
    return base::Fail(std::move(why));
  };
  const auto v = ParseRtp(packet);
  if (!v) return fail("not an RTP packet");
  const uint16_t seq = v->header.sequence;
  // Sequence numbers compare modulo 2^16, so 65535 followed by 0 is no gap. The first packet has
  // nothing to compare with.
  const bool gap = last_sequence_ && uint16_t(*last_sequence_ + 1) != seq;
  // Stored before the gap check fails, so the packet after the one that revealed a gap is judged
  // against it.
  last_sequence_ = seq;
  if (gap) return fail("a packet is missing before " + std::to_string(seq));
  if (auto s = Take(v->payload); !s) return fail(s.error().message());
  // Without a marker the unit is still open, and an empty optional means there is nothing to
  // deliver yet.
  if (!v->header.marker) return std::optional<std::vector<uint8_t>>();
  if (in_fragment_) return fail("the unit ends inside a fragmented NAL unit");
  // Hands over the assembled unit and leaves unit_ empty for the next one.
  return std::optional<std::vector<uint8_t>>(std::exchange(unit_, {}));
}

base::Status H264Depacketizer::Take(std::span<const uint8_t> p) {
  // Each NAL unit is written after a 4-byte Annex B start code.
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  auto add = [&](std::span<const uint8_t> nal) {
    unit_.insert(unit_.end(), kStart, kStart + 4);
    unit_.insert(unit_.end(), nal.begin(), nal.end());
  };
  if (p.empty()) return base::Ok();  // padding only
  const uint8_t type = p[0] & 0x1F;
  if (type == kFuA) {
    // An FU-A needs its indicator, its FU header and at least one data byte.
    if (p.size() < 3) return base::Fail("a short FU-A");
    const bool start = (p[1] & 0x80) != 0, end = (p[1] & 0x40) != 0;
    // A start must not arrive inside a fragment, and a continuation or an end must arrive inside
    // one.
    if (start == in_fragment_) return base::Fail(start ? "an FU-A starts inside another" : "an FU-A without its start");
    if (start) {
      // Rebuilds the NAL header from the indicator's F and NRI bits and the FU header's type.
      fragment_.assign(1, uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
      in_fragment_ = true;
    } else if ((fragment_[0] & 0x1F) != (p[1] & 0x1F)) {
      return base::Fail("an FU-A changes the NAL unit type");
    }
    fragment_.insert(fragment_.end(), p.begin() + 2, p.end());
    // A fragment with both S and E set makes a whole unit from one packet.
    if (end) {
      add(fragment_);
      fragment_.clear();
      in_fragment_ = false;
    }
    return base::Ok();
  }
  // Any other payload while a fragment is open means that fragment's end was never seen.
  if (in_fragment_) return base::Fail("a NAL unit inside a fragmented one");
  if (type == kStapA) {
    size_t at = 1;
    if (p.size() == 1) return base::Fail("an empty STAP-A");
    while (at < p.size()) {
      if (p.size() - at < 2) return base::Fail("a STAP-A size past the end");
      const size_t n = get16(&p[at]);
      at += 2;
      // A zero-length unit or a size past the payload rejects the packet. Units already added stay
      // in unit_ until fail in Push clears them.
      if (n == 0 || p.size() - at < n) return base::Fail("a STAP-A unit past the end");
      add(p.subspan(at, n));
      at += n;
    }
    return base::Ok();
  }
  // Packetization mode 1 allows single units of types 1 to 23, plus STAP-A and FU-A. Type 0, and
  // types 25 to 31 other than 28, are rejected.
  if (type == 0 || type > kStapA) return base::Fail("NAL unit type " + std::to_string(type) + " is not in mode 1");
  add(p);
  return base::Ok();
}

}  // namespace corvantis::rtc
