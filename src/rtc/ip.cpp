/*
 * Converts IP addresses between text and bytes without a socket library. Parse sends any text
 * containing ':' to the IPv6 reader and everything else to the dotted IPv4 reader. The IPv6 reader
 * also uses the IPv4 reader for a dotted tail. ToString writes IPv4 as dotted decimal and IPv6 as
 * lower-case hex groups, with the longest run of zero groups shortened to "::". IsLoopback checks
 * for 127.x.x.x or exactly ::1.
 */
#include "rtc/ip.h"

#include <cstdio>
#include <vector>

namespace corvantis::rtc {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t part = 0;
  size_t pos = 0;
  while (true) {
    size_t end = pos;
    while (end < s.size() && isDigit(s[end])) ++end;
    const size_t len = end - pos;
    // The limit of three digits also keeps `value` at most 999, so the int cannot overflow.
    if (len == 0 || len > 3 || (len > 1 && s[pos] == '0')) return std::nullopt;
    int value = 0;
    for (size_t i = pos; i < end; ++i) value = value * 10 + (s[i] - '0');
    if (value > 255) return std::nullopt;
    out[part++] = static_cast<uint8_t>(value);
    if (part == 4) return end == s.size() ? std::optional(out) : std::nullopt;
    if (end >= s.size() || s[end] != '.') return std::nullopt;
    pos = end + 1;
  }
}

std::optional<std::array<uint8_t, 16>> parseV6(std::string_view s) {
  // Groups before and after a "::", each up to 4 hex digits; an IPv4 tail takes two groups.
  std::vector<uint16_t> head, tail;
  bool compressed = false;
  size_t pos = 0;
  // A leading "::" sends every group into `tail`. A single leading ':' is refused.
  if (s.starts_with("::")) {
    compressed = true;
    pos = 2;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  bool v4tail = false;
  std::array<uint8_t, 4> v4{};
  while (pos < s.size()) {
    size_t end = pos;
    while (end < s.size() && s[end] != ':') ++end;
    const std::string_view group = s.substr(pos, end - pos);
    if (group.empty()) return std::nullopt;
    // A dotted group is accepted only as the last group, and it fills the last four bytes.
    if (end == s.size() && group.find('.') != std::string_view::npos) {
      auto parsed = parseV4(group);
      if (!parsed) return std::nullopt;
      v4 = *parsed;
      v4tail = true;
      pos = end;
      break;
    }
    if (group.size() > 4) return std::nullopt;
    uint16_t value = 0;
    for (char c : group) {
      const int h = hexValue(c);
      if (h < 0) return std::nullopt;
      value = static_cast<uint16_t>(value * 16 + h);
    }
    (compressed ? tail : head).push_back(value);
    if (end == s.size()) {
      pos = end;
      break;
    }
    // At a ':': a second one right after it compresses (once).
    if (end + 1 < s.size() && s[end + 1] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      pos = end + 2;
    } else {
      if (end + 1 == s.size()) return std::nullopt;  // a trailing single ':'
      pos = end + 1;
    }
  }
  const size_t groups = head.size() + tail.size() + (v4tail ? 2 : 0);
  // With "::" at most 7 explicit groups are allowed, so the "::" always stands for at least one
  // zero group. Without it, exactly 8 are needed. For example, "1:2:3:4:5:6:7::8" counts 8 and
  // fails. An IPv4 tail counts as 2 groups.
  if (compressed ? groups > 7 : groups != 8) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t i = 0;
  for (uint16_t g : head) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g);
  }
  // The tail is aligned to the end. For "fe80::1", `head` is {fe80} and `tail` is {1}, so i = 14,
  // bytes 14 and 15 become 0 and 1, and bytes 2 to 13 stay zero.
  i = 16 - tail.size() * 2 - (v4tail ? 4 : 0);
  for (uint16_t g : tail) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g);
  }
  if (v4tail) {
    for (uint8_t b : v4) out[i++] = b;
  }
  return out;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  IpAddress a;
  if (text.find(':') != std::string_view::npos) {
    auto bytes = parseV6(text);
    if (!bytes) return std::nullopt;
    a.v6 = true;
    a.bytes = *bytes;
    return a;
  }
  auto bytes = parseV4(text);
  if (!bytes) return std::nullopt;
  // Only the first four bytes are set; `v6` stays false and the other twelve bytes stay zero.
  for (size_t i = 0; i < 4; ++i) a.bytes[i] = (*bytes)[i];
  return a;
}

IpAddress IpAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

std::string IpAddress::ToString() const {
  char buf[48];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  uint16_t g[8];
  for (size_t i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups, the first one on a tie.
  int best = -1, bestLen = 0;
  // The strict '>' keeps the first run when two are equally long, and a single zero group is never
  // shortened. For 1:0:0:2:0:0:0:3, the run at 4 (length 3) wins, giving "1:0:0:2::3".
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // After "::" the string already ends in ':', so no extra separator is added.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

bool IpAddress::IsLoopback() const {
  if (!v6) return bytes[0] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

}  // namespace corvantis::rtc
