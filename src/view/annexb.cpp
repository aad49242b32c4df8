#include "view/annexb.h"

#include <cstddef>

namespace corvantis::view {
namespace {

constexpr uint8_t kStart[4] = {0, 0, 0, 1};

enum : uint8_t { kIDR = 5, kSPS = 7, kPPS = 8, kDelimiter = 9 };

bool startsWithStartCode(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) return true;
  return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void appendUnit(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

// Length-prefixed NAL units rewritten with 4-byte start codes. Nothing when the first length
// is 0 or runs past the end: the caller then keeps the bytes as they are. A later length that
// is 0 or runs past the end ends the unit there; what follows it cannot be told apart from
// noise and is left out.
bool fromLengths(std::span<const uint8_t> b, std::vector<uint8_t>& out) {
  if (b.size() < 4) return false;
  const uint32_t first = bigEndian32(b.data());
  if (first == 0 || first > b.size() - 4) return false;
  out.reserve(b.size() + 8);
  size_t at = 0;
  while (b.size() - at >= 4) {
    const uint32_t n = bigEndian32(b.data() + at);
    if (n == 0 || n > b.size() - at - 4) break;
    appendUnit(out, b.subspan(at + 4, n));
    at += 4 + size_t{n};
  }
  return true;
}

}  // namespace

std::vector<std::span<const uint8_t>> nalUnits(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> units;
  size_t begin = SIZE_MAX;  // start of the current unit, none before the first start code
  size_t i = 0;
  while (i + 3 <= b.size()) {
    if (b[i + 2] > 1) {
      i += 3;
      continue;
    }
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) {
      ++i;
      continue;
    }
    if (begin != SIZE_MAX) {
      size_t end = i;
      if (end > begin && b[end - 1] == 0) --end;
      if (end > begin) units.push_back(b.subspan(begin, end - begin));
    }
    i += 3;
    begin = i;
  }
  if (begin != SIZE_MAX && begin < b.size()) units.push_back(b.subspan(begin));
  return units;
}

encodedUnit annexB::finish(std::span<const uint8_t> bytes, int64_t time) {
  encodedUnit u;
  u.pts = time;
  if (form_ == form::unknown && !bytes.empty()) {
    form_ = startsWithStartCode(bytes) ? form::startCodes : form::lengths;
  }
  if (form_ == form::lengths && !fromLengths(bytes, u.au)) u.au.clear();
  if (u.au.empty()) u.au.assign(bytes.begin(), bytes.end());

  const auto units = nalUnits(u.au);
  bool delimiter = false, sps = false, pps = false;
  for (auto nal : units) {
    switch (nal[0] & 0x1F) {
      case kIDR: u.keyframe = true; break;
      case kSPS: sps = true; break;
      case kPPS: pps = true; break;
      case kDelimiter: delimiter = true; break;
      default: break;
    }
  }
  // Both read from the spans into u.au, so before u.au is replaced.
  std::vector<uint8_t> fresh;
  if (sps && pps) {
    for (auto nal : units) {
      const int t = nal[0] & 0x1F;
      if (t == kSPS || t == kPPS) appendUnit(fresh, nal);
    }
  }
  if (delimiter) {
    std::vector<uint8_t> rebuilt;
    rebuilt.reserve(u.au.size());
    for (auto nal : units) {
      if ((nal[0] & 0x1F) != kDelimiter) appendUnit(rebuilt, nal);
    }
    u.au = std::move(rebuilt);
  }
  if (sps && pps) {
    params = std::move(fresh);
  } else if (u.keyframe && !params.empty()) {
    u.au.insert(u.au.begin(), params.begin(), params.end());
  }
  return u;
}

}  // namespace corvantis::view
