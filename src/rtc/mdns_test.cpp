/*
 * Checks the mDNS query builder, the answer parser and the text form of IP addresses against DNS
 * messages built by hand. Small helpers write the wire bytes for names, resource records and
 * headers, so each case states its whole message inline. The answer cases sit in a table that a
 * loop runs under a trace label, and each expects either a list of address texts or a failure.
 */
#include "rtc/mdns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvantis::rtc {
namespace {

using bytes = std::vector<uint8_t>;

// Writes the value big-endian, high byte first: 0x8001 becomes 0x80 then 0x01.
void put16(bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Encodes a dotted name as length-prefixed labels ending in a zero byte. For example,
// "other.local" becomes 5 o t h e r 5 l o c a l 0. A name with a trailing dot gets an extra empty
// label before the final zero, so the cases pass names without one.
bytes nameBytes(std::string_view name) {
  bytes b;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t dot = name.find('.', pos);
    if (dot == std::string_view::npos) dot = name.size();
    b.push_back(static_cast<uint8_t>(dot - pos));
    b.insert(b.end(), name.begin() + static_cast<ptrdiff_t>(pos), name.begin() + static_cast<ptrdiff_t>(dot));
    pos = dot + 1;
  }
  b.push_back(0);
  return b;
}

// A response: header with `answers` records, then the records as given.
bytes response(uint16_t answers, const bytes& records, uint16_t questions = 0, const bytes& question = {}) {
  // The header is the id and the flags bytes, followed by four 16-bit counts, with the authority
  // and additional counts left at zero. The question goes before the records, so a compressed
  // pointer to offset 12 lands on its name.
  bytes b = {0, 0, 0x84, 0};
  put16(b, questions);
  put16(b, answers);
  put16(b, 0);
  put16(b, 0);
  b.insert(b.end(), question.begin(), question.end());
  b.insert(b.end(), records.begin(), records.end());
  return b;
}

// The TTL is written as two 16-bit halves, high half first. The data length field is taken from
// data.size().
bytes record(const bytes& name, uint16_t type, uint16_t cls, uint32_t ttl, const bytes& data) {
  bytes b = name;
  put16(b, type);
  put16(b, cls);
  put16(b, static_cast<uint16_t>(ttl >> 16));
  put16(b, static_cast<uint16_t>(ttl));
  put16(b, static_cast<uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string kName = "0b7c4d2e-5f6a-4e1b-8c3d-9a8b7c6d5e4f.local";
const bytes kV4 = {127, 0, 0, 1};
const bytes kV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(RtcMdns, TheQuery) {
  // A trailing dot and mixed case are accepted. The expected bytes keep the case as given and drop
  // the trailing dot.
  auto q = mdnsQuery("Ab.local.");
  ASSERT_TRUE(q) << q.error().message();
  const bytes want = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0,  // id 0, no flags, two questions
                      2, 'A', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1,      // A, IN, QU off
                      2, 'A', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 28, 0, 1};   // AAAA, IN, QU off
  EXPECT_EQ(*q, want);
  // Rejected inputs are: empty, no trailing .local, an empty label in the middle or at the start,
  // a doubled trailing dot, and a last label that only begins with "local".
  for (const char* bad : {"", "local", "host.example.org", "a..local", ".local", "x.local..", "x.localhost"}) {
    EXPECT_FALSE(mdnsQuery(bad)) << bad;
  }
  // A label of 64 bytes fails and one of 63 passes, which sets the label limit at 63.
  EXPECT_FALSE(mdnsQuery(std::string(64, 'a') + ".local"));
  EXPECT_TRUE(mdnsQuery(std::string(63, 'a') + ".local"));
}

TEST(RtcMdns, AnswersTable) {
  const bytes name = nameBytes(kName);
  const bytes question = cat({name, {0, 1, 0, 1}});
  // After a 12-byte header, the question's name stands at offset 12.
  const bytes pointer = {0xc0, 12};
  struct answerCase {
    std::string label;
    bytes message;
    std::vector<std::string> want;  // empty with error set: fails
    bool error = false;
  };
  // Records with TTL 0, another type or class, or data of the wrong length are skipped without
  // error, and so is a message carrying a question but no answer. Broken structure fails. In "a
  // pointer loop" there is no question, so offset 12 holds the record's own pointer. In "a forward
  // pointer", offset 40 lies ahead of the name that refers to it.
  const std::vector<answerCase> cases = {
      {"one A record", response(1, record(name, 1, 1, 120, kV4)), {"127.0.0.1"}},
      {"A and AAAA, cache-flush bit", response(2, cat({record(name, 1, 0x8001, 120, kV4), record(name, 28, 0x8001, 120, kV6)})),
       {"127.0.0.1", "::1"}},
      {"a compressed name pointing at the question", response(1, record(pointer, 1, 1, 120, kV4), 1, question), {"127.0.0.1"}},
      {"upper-case name", response(1, record(nameBytes("0B7C4D2E-5F6A-4E1B-8C3D-9A8B7C6D5E4F.LOCAL"), 1, 1, 1, kV4)),
       {"127.0.0.1"}},
      {"another name first", response(2, cat({record(nameBytes("other.local"), 1, 1, 120, {10, 0, 0, 1}), record(name, 1, 1, 120, kV4)})),
       {"127.0.0.1"}},
      {"a goodbye (TTL 0)", response(1, record(name, 1, 1, 0, kV4)), {}},
      {"a TXT record", response(1, record(name, 16, 1, 120, {3, 'a', '=', 'b'})), {}},
      {"class CH", response(1, record(name, 1, 3, 120, kV4)), {}},
      {"an A record of 5 bytes", response(1, record(name, 1, 1, 120, {1, 2, 3, 4, 5})), {}},
      {"a query", cat({{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, question}), {}},
      {"a short header", {0, 0, 0x84}, {}, true},
      {"data past the end", [&] {
         // Dropping the last byte leaves the record's data one byte shorter than its length field
         // claims.
         bytes m = response(1, record(name, 1, 1, 120, kV4));
         m.pop_back();
         return m;
       }(), {}, true},
      {"a name past the end", response(1, bytes(name.begin(), name.begin() + 10)), {}, true},
      {"a pointer loop", response(1, record({0xc0, 12}, 1, 1, 120, kV4)), {}, true},
      {"a forward pointer", response(1, record({0xc0, 40}, 1, 1, 120, kV4)), {}, true},
      {"a pointer cut short", response(1, bytes{0xc0}), {}, true},
      {"an extended label type", response(1, record({0x40, 0}, 1, 1, 120, kV4)), {}, true},
      {"more records than the message holds", response(2, record(name, 1, 1, 120, kV4)), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The name is matched against kName without regard to case, as the upper-case case shows.
    auto got = mdnsAnswers(c.message, kName);
    if (c.error) {
      EXPECT_FALSE(got);
      continue;
    }
    // When the message parses but nothing matches, the result is a success holding an empty list,
    // not an error.
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> texts;
    for (const auto& a : *got) texts.push_back(a.ToString());
    EXPECT_EQ(texts, c.want);
  }
}

TEST(RtcMdns, IpAddressText) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"127.0.0.1", "127.0.0.1"},   {"::1", "::1"},         {"::", "::"},
      {"FE80::0:1", "fe80::1"},     {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:1.2.3.4", "::ffff:102:304"}, {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"}, {"1::", "1::"},
  };
  for (const auto& [in, out] : good) {
    auto a = IpAddress::Parse(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->ToString(), out);
  }
  // Rejected inputs include leading zeros, an octet above 255, more than one "::", a stray leading
  // or trailing colon, more than 8 groups, a group of more than 4 digits, and brackets.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.1.1.1", "1.2.3.4 ", ":::", "1:2:3:4:5:6:7:8:9",
                          "1::2::3", ":1::", "1:", "12345::", "g::1", "1.2.3.4::", "[::1]"}) {
    EXPECT_FALSE(IpAddress::Parse(bad)) << bad;
  }
  // Every 127.x.x.x address is loopback, not only 127.0.0.1.
  EXPECT_TRUE(IpAddress::Parse("127.8.9.10")->IsLoopback());
  EXPECT_TRUE(IpAddress::Parse("::1")->IsLoopback());
  EXPECT_FALSE(IpAddress::Parse("10.0.0.1")->IsLoopback());
}

}  // namespace
}  // namespace corvantis::rtc
