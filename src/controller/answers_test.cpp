/*
 * Tests the controller's answer helpers. JSON answers must be carried as padded base64 with a
 * content type, refusal bodies must drop an empty session id, and rejections must be found through
 * wrapped errors. Bridge error codes must map to kinds, and headers must be found by exact key
 * before lower-case key. The lenient base64 reader is checked on hand-picked texts and then
 * against a plain one-character-at-a-time reference over thousands of generated texts, so its
 * four- and thirty-two-character fast paths must agree with the simple rules.
 */
#include "controller/answers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string_view>

#include "base/base64.h"
#include "controller/ports.h"

namespace corvantis::controller {
namespace {

// Decodes the body back to text so tests compare JSON. A missing body and a body that is not
// base64 give marker texts that no expected value equals.
std::string bodyText(const contract::TunnelResponse& r) {
  return r.body ? base::Base64Decode(*r.body, base::B64::Std).value_or("<not base64>") : "<null>";
}

TEST(ControllerAnswers, RespondWritesCompactJSONInPaddedBase64) {
  base::Json v = base::Json::object();
  v["b"] = "<a href='x'>&amp;</a>";
  v["a"] = std::vector<int>{1, 2};
  auto r = respond(201, v);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"content-type", "application/json"}}));
  // Keys keep their insertion order, "b" before "a", and the HTML characters pass through
  // unescaped.
  EXPECT_EQ(bodyText(r), R"({"b":"<a href='x'>&amp;</a>","a":[1,2]})");
  EXPECT_EQ(*respond(200, base::Json::object()).body, "e30=");  // "{}" padded

  // Exact numbers stay as they came.
  auto exact = base::Value::Parse(R"({"n":12345678901234567890123,"f":1.50})");
  ASSERT_TRUE(exact);
  // base::Value keeps each number's text as written, so 1.50 and a value beyond 64 bits come back
  // unchanged; here the keys come out with "f" first.
  EXPECT_EQ(bodyText(respond(200, *exact)), R"({"f":1.50,"n":12345678901234567890123})");

  auto none = respond(204);
  EXPECT_EQ(none.status, 204);
  EXPECT_TRUE(none.headers.empty());
  EXPECT_FALSE(none.body.has_value());

  // A NaN cannot be written as JSON, so respond turns the whole answer into a 500 refusal.
  auto bad = respond(200, base::Json{{"x", std::nan("")}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bodyText(bad), R"({"code":"controller_error"})");
}

TEST(ControllerAnswers, RefusalBodyLeavesOutAnEmptySessionID) {
  EXPECT_EQ(base::DumpCompact(refusalBody("not_found")), R"({"code":"not_found"})");
  EXPECT_EQ(base::DumpCompact(refusalBody("session_not_ready", "s1")), R"({"code":"session_not_ready","session_id":"s1"})");
  EXPECT_EQ(bodyText(refuse(409, "stale_generation")), R"({"code":"stale_generation"})");
}

TEST(ControllerAnswers, RejectionsAreFoundThroughWrapping) {
  // The error's message and code are both the refusal code; the status and session id sit on an
  // inner link that asRejection reads.
  base::Error e = reject(409, "session_not_ready", "s-1");
  EXPECT_EQ(e.message(), "session_not_ready");
  EXPECT_EQ(e.code(), "session_not_ready");
  for (const base::Error& err : {e, base::Error::Wrap("starting", e)}) {
    auto r = asRejection(err);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->code, "session_not_ready");
    EXPECT_EQ(r->sessionID, "s-1");
  }
  // An error with the same code but no rejection marker in its chain is not taken as a rejection.
  EXPECT_FALSE(asRejection(base::Error("session_not_ready", "session_not_ready")));
  EXPECT_FALSE(asRejection(base::Error(kInvalidRequest)));
}

TEST(ControllerAnswers, StudioErrorKindReadsTheBridgeCodes) {
  // Only studio_timeout, studio_unavailable and studio_rpc give a kind, found through both Wrap
  // and WithCause; other codes, even close names, give the empty text.
  EXPECT_EQ(StudioErrorKind(base::Error("studio_timeout", "tools/call took longer than 20s")), "timeout");
  EXPECT_EQ(StudioErrorKind(base::Error::Wrap("open", base::Error("studio_unavailable", "StudioMCP exited"))),
            "unavailable");
  EXPECT_EQ(StudioErrorKind(base::Error::WithCause("x", "y", base::Error("studio_rpc", "z"))), "rpc");
  EXPECT_EQ(StudioErrorKind(base::Error("studio_not_found", "no such studio")), "");
  EXPECT_EQ(StudioErrorKind(base::Error("timeout", "plain")), "");
}

TEST(ControllerAnswers, HeaderPrefersTheExactNameThenAnyCase) {
  std::map<std::string, std::string> h = {{"Idempotency-Key", "upper"}, {"x-other", "o"}};
  // No exact key exists yet, so the case-folded match on "Idempotency-Key" is used.
  EXPECT_EQ(header(h, "idempotency-key"), "upper");
  h["idempotency-key"] = "exact";
  EXPECT_EQ(header(h, "idempotency-key"), "exact");
  EXPECT_EQ(header(h, "missing"), "");
  // Both keys fold to the name, so the first in map order wins. std::map orders "D" before "d", so
  // the all-upper key comes first.
  EXPECT_EQ(header({{"IDEMPOTENCY-KEY", "A"}, {"Idempotency-KEY", "B"}}, "idempotency-key"), "A");  // first in order
}

TEST(ControllerAnswers, LenientBase64KeepsOnlyAlphabetCharacters) {
  // These bytes encode to "+" and "/" characters, so the standard and URL-safe forms differ and
  // both alphabets are exercised.
  const std::string bytes("\xfb\xff\xbf\x00\x01", 5);
  const std::string std = base::Base64Encode(bytes, base::B64::Std);     // "+/+/AAE="
  const std::string url = base::Base64Encode(bytes, base::B64::RawURL);  // "-_-_AAE"
  EXPECT_EQ(lenientBase64(std), bytes);
  EXPECT_EQ(lenientBase64(url), bytes);
  EXPECT_EQ(lenientBase64(" +/+/\r\nAA E=\n=\n"), bytes);
  // Q and R are 16 and 17, so acc is 16·64+17 = 1041, and 1041 >> 4 = 65, the byte "A"; the low
  // four bits are dropped.
  EXPECT_EQ(lenientBase64("QR"), "A");        // stray trailing bits are ignored
  // "QUJD" decodes to "ABC", and the lone "R" after it gives no byte.
  EXPECT_EQ(lenientBase64("QUJDR"), "ABC");   // a lone last character is dropped
  EXPECT_EQ(lenientBase64("====**"), "");
  EXPECT_EQ(lenientBase64(""), "");
  // Characters to drop anywhere among whole groups, which are read four at a time.
  const std::string text = base::Base64Encode(std::string("0123456789abcdefghijklmnopqrstuvwxyz"), base::B64::Std);
  // Inserting junk at every position, both ends included, splits whole groups wherever it lands
  // and forces the reader off its four-at-a-time path.
  for (size_t at = 0; at <= text.size(); ++at) {
    for (std::string_view junk : {"\n", "==", " \r\n", "*"}) {
      std::string t = text;
      t.insert(at, junk);
      EXPECT_EQ(lenientBase64(t), "0123456789abcdefghijklmnopqrstuvwxyz") << t;
    }
  }
}

// The lenient rules written plainly, one character at a time: what the quick paths of
// lenientBase64 (whole groups of four, runs of 32) must always agree with.
std::string lenientReference(std::string_view text) {
  // This is the same alphabet as the lenient table. find gives npos for any other character, which
  // becomes -1 as an int and is then skipped.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int have = 0;
  for (const char ch : text) {
    int v = static_cast<int>(kAlphabet.find(ch));
    if (ch == '-') v = 62;
    if (ch == '_') v = 63;
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // Two leftover characters hold 12 bits and give the top 8 as one byte; three hold 18 bits and
  // give the top 16 as two bytes.
  if (have == 2) out += static_cast<char>((acc >> 4) & 0xff);
  if (have == 3) {
    out += static_cast<char>((acc >> 10) & 0xff);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

TEST(ControllerAnswers, LenientBase64OfLongTextsFollowsTheRulesEverywhere) {
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xff);
  // 200 bytes make a text long enough for several 32-character runs of the wide decoder, followed
  // by a tail.
  const std::string text = base::Base64Encode(bytes, base::B64::Std);  // 268 characters, all 64 used
  ASSERT_EQ(lenientBase64(text), bytes);

  std::vector<std::string> cases;
  // Every byte value, at the start, around the 32-character runs, and at the end.
  for (int b = 0; b < 256; ++b) {
    // Offsets 31 to 33 and 63 to 64 place the stray byte just before, on and just after the
    // 32-character run boundaries.
    for (const size_t at : {size_t{0}, size_t{5}, size_t{31}, size_t{32}, size_t{33}, size_t{63}, size_t{64},
                            size_t{100}, text.size() - 1, text.size()}) {
      std::string t = text;
      t.insert(at, 1, static_cast<char>(b));
      cases.push_back(std::move(t));
    }
  }
  // Each length: a lone last character, stray bits, groups cut anywhere.
  for (size_t n = 0; n <= text.size(); ++n) cases.push_back(text.substr(0, n));
  // The URL-safe alphabet, padding, and line breaks as MIME and PEM write them.
  std::string url = text;
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  cases.push_back(url);
  // Joining a URL-safe start with a standard rest checks that both alphabets are accepted within
  // one text.
  cases.push_back(url.substr(0, 70) + text.substr(70));
  // Line breaks every 64 or 76 characters, each written as CRLF, as PEM and MIME wrap them.
  for (const size_t width : {64, 76}) {
    std::string wrapped;
    for (size_t i = 0; i < text.size(); i += width) wrapped += text.substr(i, width) + "\r\n";
    cases.push_back(wrapped);
  }
  cases.push_back(text + "==");
  cases.push_back(text.substr(0, 266) + "=" + text.substr(266) + "=\n");
  // Padding before the text, and inside it between groups, must be skipped without shifting how
  // later characters are grouped.
  cases.push_back(std::string(40, '=') + text);
  cases.push_back(text.substr(0, 33) + "====" + text.substr(33));
  // Texts mostly of the alphabet with some of anything else, at random.
  std::mt19937 rng(20261217);
  for (int k = 0; k < 3000; ++k) {
    std::string t(rng() % 300, '\0');
    // About one character in 64 is any byte at all, and the rest come from the encoded text. Long
    // clean runs are therefore common but are broken at random points.
    for (char& c : t) c = rng() % 64 == 0 ? static_cast<char>(rng() & 0xff) : text[rng() % text.size()];
    cases.push_back(std::move(t));
  }
  // The form that writes into a given text: nothing of that text's old content stays.
  std::string reused(1000, '#');
  for (const std::string& t : cases) {
    const std::string want = lenientReference(t);
    EXPECT_EQ(lenientBase64(t), want) << t;
    lenientBase64(t, reused);
    EXPECT_EQ(reused, want) << t;
  }
}

}  // namespace
}  // namespace corvantis::controller
