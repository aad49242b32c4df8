/*
 * Builds multicast DNS query messages and reads response messages, as pure functions over bytes in
 * the DNS wire format. mdnsQuery encodes the name as labels once and writes it twice, for an A
 * question and an AAAA question. mdnsAnswers checks the header, skips the questions, then walks
 * the records of the answer, authority and additional sections, keeping the addresses recorded for
 * the wanted name. readName decodes each name there, following compression pointers.
 */
#include "rtc/mdns.h"

#include "base/text.h"

namespace corvantis::rtc {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;

// No bounds check here; every caller checks the length first.
uint16_t be16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

// Reads the (possibly compressed) name at `pos`, in lower case with dots between labels, and
// moves `pos` past it in the message.
base::Result<std::string> readName(std::span<const uint8_t> m, size_t& pos) {
  std::string name;
  size_t at = pos;
  bool jumped = false;
  int jumps = 0;
  while (true) {
    if (at >= m.size()) return base::Fail("a name runs past the end of the message");
    const uint8_t len = m[at];
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= m.size()) return base::Fail("a name pointer runs past the end of the message");
      // A pointer is a 14-bit offset from the start of the message.
      const size_t target = static_cast<size_t>((len & 0x3f) << 8 | m[at + 1]);
      // Only the first pointer moves `pos`: the name in the message ends at those two bytes,
      // however far the jumps lead.
      if (!jumped) pos = at + 2;
      jumped = true;
      // Pointers go back; a chain longer than a name could be loops.
      if (target >= at || ++jumps > 127) return base::Fail("a name pointer loops");
      at = target;
      continue;
    }
    if ((len & 0xc0) != 0) return base::Fail("a name has an unknown label type");
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return name;
    }
    if (at + 1 + len > m.size()) return base::Fail("a label runs past the end of the message");
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(m[at + 1 + i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      name += c;
    }
    // The length counts the dots, so it measures the name as written with dots.
    if (name.size() > 255) return base::Fail("a name is longer than 255 bytes");
    at += 1 + len;
  }
}

// Drops one final dot and lowercases, so "Host.LOCAL." and "host.local" compare equal.
std::string normalized(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::ToLowerASCII(name);
}

}  // namespace

base::Result<std::vector<uint8_t>> mdnsQuery(std::string_view name) {
  const std::string n = normalized(name);
  if (!n.ends_with(".local") || n.size() > 253) return base::Fail("not a .local name: " + base::Quote(name));
  // Bytes 4 and 5 are the question count, 2.
  std::vector<uint8_t> out = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};  // id 0, flags 0, two questions
  std::vector<uint8_t> encoded;
  // Labels come from the caller's text cut to the normalized length, which drops a final dot but
  // keeps the caller's case. For example, "Host.Local." gives n = "host.local" (10 bytes) and
  // encodes "Host" and "Local".
  for (std::string_view label : base::Split(std::string_view(name).substr(0, n.size()), '.')) {
    if (label.empty() || label.size() > 63) return base::Fail("not a .local name: " + base::Quote(name));
    encoded.push_back(static_cast<uint8_t>(label.size()));
    encoded.insert(encoded.end(), label.begin(), label.end());
  }
  encoded.push_back(0);
  for (uint16_t type : {kTypeA, kTypeAAAA}) {
    out.insert(out.end(), encoded.begin(), encoded.end());
    // The QU bit (top bit of the class) stays off: answers come by multicast.
    for (uint16_t v : {type, kClassIN}) {
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  return out;
}

base::Result<std::vector<IpAddress>> mdnsAnswers(std::span<const uint8_t> m, std::string_view name) {
  if (m.size() < 12) return base::Fail("the message is shorter than its header");
  std::vector<IpAddress> out;
  // The top bit of byte 2 is the response flag. Without it the message is a query, which gives an
  // empty success, not an error.
  if ((m[2] & 0x80) == 0) return out;  // a query (another resolver's, or ours looped back)
  const std::string wanted = normalized(name);
  const size_t questions = be16(m, 4);
  // Answer, authority and additional records are all read the same way.
  const size_t records = size_t{be16(m, 6)} + be16(m, 8) + be16(m, 10);
  size_t pos = 12;
  for (size_t i = 0; i < questions; ++i) {
    auto q = readName(m, pos);
    if (!q) return base::Fail(q.error());
    if (pos + 4 > m.size()) return base::Fail("a question runs past the end of the message");
    // Skips each question's type and class.
    pos += 4;
  }
  for (size_t i = 0; i < records; ++i) {
    auto rname = readName(m, pos);
    if (!rname) return base::Fail(rname.error());
    if (pos + 10 > m.size()) return base::Fail("a record runs past the end of the message");
    const uint16_t type = be16(m, pos);
    const uint16_t cls = be16(m, pos + 2) & 0x7fff;  // the top bit is cache-flush
    const uint32_t ttl = static_cast<uint32_t>(be16(m, pos + 4)) << 16 | be16(m, pos + 6);
    const size_t length = be16(m, pos + 8);
    pos += 10;
    if (pos + length > m.size()) return base::Fail("a record's data runs past the end of the message");
    // A zero TTL marks a goodbye and is ignored. An A or AAAA record whose length is not 4 or 16
    // bytes is also skipped.
    if (*rname == wanted && cls == kClassIN && ttl != 0) {
      if (type == kTypeA && length == 4) {
        out.push_back(IpAddress::V4(m[pos], m[pos + 1], m[pos + 2], m[pos + 3]));
      } else if (type == kTypeAAAA && length == 16) {
        IpAddress a;
        a.v6 = true;
        for (size_t b = 0; b < 16; ++b) a.bytes[b] = m[pos + b];
        out.push_back(a);
      }
    }
    // Even ignored records are stepped over by their length, so the next record starts in the
    // right place.
    pos += length;
  }
  return out;
}

}  // namespace corvantis::rtc
