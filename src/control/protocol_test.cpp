/*
 * Exercises the control protocol's pure functions with table-driven cases: ParseRequest, which
 * turns one line into a Request or into an error that keeps the request's id when it could be
 * read; the encoders for request, result, error and status-event lines; DecodeIncoming on the
 * client side; LineSplitter's reassembly of chunks into lines under a byte cap; ParseAddress; and
 * NewToken. Each case prints its input on failure, so a broken row is easy to find. No pipe or
 * thread is involved.
 */
#include "control/protocol.h"

#include <gtest/gtest.h>

#include "control/errors.h"

namespace corvantis::control {
namespace {

// Concatenates n copies of s, so byte length and code-point count can differ on purpose:
// repeat(kEmoji, 64) is 256 bytes but only 64 code points.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kEmoji = "\xF0\x9F\x98\x80";  // one code point, four bytes

TEST(ControlParse, AcceptsEachOperationWithItsMembers) {
  struct Case {
    std::string line;
    Request want;
  };
  const Case cases[] = {
      {R"({"id":1,"op":"hello","token":"t","client":"cli"})", {1, "hello", "t", "cli", "", ""}},
      {R"({"op":"status","id":-4,"token":"ignored","extra":[1]})", {-4, "status", "", "", "", ""}},
      {R"({"id":9223372036854775807,"op":"watch"})", {INT64_MAX, "watch", "", "", "", ""}},
      {R"({"id":3,"op":"pair"})", {3, "pair", "", "", "", ""}},
      {R"({"id":3,"op":"pair","server":"HTTPS://a.example:8443/x?y","name":"  Ana PC \t"})",
       {3, "pair", "", "", "HTTPS://a.example:8443/x?y", "Ana PC"}},
      {R"({"id":3,"op":"pair","server":"http://user@[::1]:80"})", {3, "pair", "", "", "http://user@[::1]:80", ""}},
      {R"({"id":3,"op":"pair","name":")" + repeat(kEmoji, 64) + R"("})", {3, "pair", "", "", "", repeat(kEmoji, 64)}},
      {R"({"id":3,"op":"pair","name":"\u3000Zoë\u00a0"})", {3, "pair", "", "", "", "Zoë"}},
      {R"({"id":5,"op":"cancel_pair","server":5})", {5, "cancel_pair", "", "", "", ""}},
      {R"({"id":6,"op":"unpair"})", {6, "unpair", "", "", "", ""}},
      {R"({"id":7,"op":"shutdown"})", {7, "shutdown", "", "", "", ""}},
      {R"({"id":8,"op":"hello","token":")" + std::string(128, 'a') + R"(","client":")" + repeat(kEmoji, 64) + R"("})",
       {8, "hello", std::string(128, 'a'), repeat(kEmoji, 64), "", ""}},
      {R"({"id":8,"op":"hello","token":"","client":""})", {8, "hello", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.line);
    // ASSERT rather than EXPECT, so a failed parse never reaches the dereference of r below; the
    // parser's own message is printed.
    ASSERT_TRUE(r) << c.line << ": " << r.error().Err.message();
    EXPECT_EQ(*r, c.want) << c.line;
  }
}

// Only two messages exist: notObject when the line is not exactly one JSON object, and malformed
// for everything else. The id comes back only when it is a JSON integer within int64 range: "1",
// 1.5, null and 2^63 give nullopt. Once the id is readable, every later fault keeps it, such as an
// unknown or upper-case op, missing or mistyped hello members, or a bad server or name.
TEST(ControlParse, RefusesMalformedLinesWithTheRightIdAndMessage) {
  const std::string notObject = "Each line must be one JSON object";
  const std::string malformed = "Unknown or malformed request";
  struct Case {
    std::string line;
    std::optional<int64_t> id;
    std::string message;
  };
  const Case cases[] = {
      {"[1,2]", std::nullopt, notObject},
      {"\"status\"", std::nullopt, notObject},
      {"{\"id\":1,", std::nullopt, notObject},
      {"{} {}", std::nullopt, notObject},
      {"nul", std::nullopt, notObject},
      {R"({"id":"1","op":"status"})", std::nullopt, malformed},
      {R"({"op":"status"})", std::nullopt, malformed},
      {R"({"id":1.5,"op":"status"})", std::nullopt, malformed},
      {R"({"id":null,"op":"status"})", std::nullopt, malformed},
      {R"({"id":9223372036854775808,"op":"status"})", std::nullopt, malformed},
      {R"({"id":2,"op":"reboot"})", 2, malformed},
      {R"({"id":2})", 2, malformed},
      {R"({"id":2,"op":7})", 2, malformed},
      {R"({"id":2,"op":"STATUS"})", 2, malformed},
      {R"({"id":4,"op":"hello","token":"t"})", 4, malformed},
      {R"({"id":4,"op":"hello","client":"cli"})", 4, malformed},
      {R"({"id":4,"op":"hello","token":1,"client":"cli"})", 4, malformed},
      {R"({"id":4,"op":"hello","token":"t","client":null})", 4, malformed},
      {R"({"id":4,"op":"hello","token":")" + std::string(129, 'a') + R"(","client":"cli"})", 4, malformed},
      {R"({"id":4,"op":"hello","token":"t","client":")" + repeat(kEmoji, 65) + R"("})", 4, malformed},
      {R"({"id":5,"op":"pair","server":"ftp://a.example"})", 5, malformed},
      {R"({"id":5,"op":"pair","server":"https://"})", 5, malformed},
      {R"({"id":5,"op":"pair","server":"http:///path"})", 5, malformed},
      {R"({"id":5,"op":"pair","server":"http://:80"})", 5, malformed},
      {R"({"id":5,"op":"pair","server":"a.example"})", 5, malformed},
      {R"({"id":5,"op":"pair","server":"https:a.example"})", 5, malformed},
      {R"({"id":5,"op":"pair","server":"http://exa mple.com"})", 5, malformed},
      {R"({"id":5,"op":"pair","server":"http://a.example:8x"})", 5, malformed},
      {R"({"id":5,"op":"pair","server":"http://a.example/\u0001"})", 5, malformed},
      {R"({"id":5,"op":"pair","server":"http://a.example/)" + std::string(240, 'p') + R"("})", 5, malformed},
      {R"({"id":5,"op":"pair","server":5})", 5, malformed},
      {R"({"id":5,"op":"pair","name":"   "})", 5, malformed},
      {R"({"id":5,"op":"pair","name":""})", 5, malformed},
      {R"({"id":5,"op":"pair","name":")" + repeat(kEmoji, 65) + R"("})", 5, malformed},
      {R"({"id":5,"op":"pair","name":["x"]})", 5, malformed},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().ID, c.id) << c.line;
    // Both kinds of refusal carry the code "bad_request"; only the message tells them apart.
    EXPECT_EQ(r.error().Err.code(), "bad_request") << c.line;
    EXPECT_EQ(r.error().Err.message(), c.message) << c.line;
  }
}

// The server cap counts bytes. The prefix is 18 bytes, so at256 adds 238 'p's to reach exactly 256
// and passes, while one more 'p' fails. The name cap counts code points instead, so a 128-byte
// name can still pass.
TEST(ControlParse, ServerLimitIsInBytesAndNameLimitInCodePoints) {
  const std::string prefix = "https://a.example/";
  const std::string at256 = prefix + std::string(256 - prefix.size(), 'p');
  EXPECT_TRUE(ParseRequest(R"({"id":1,"op":"pair","server":")" + at256 + R"("})"));
  EXPECT_FALSE(ParseRequest(R"({"id":1,"op":"pair","server":")" + at256 + R"(p"})"));
  // 64 two-byte characters pass.
  EXPECT_TRUE(ParseRequest(R"({"id":1,"op":"pair","name":")" + repeat("\xC3\xA9", 64) + R"("})"));
}

// Members are written in a fixed order, id and op first, and empty strings are left out, so a
// status request is only id and op. An error with no id is written as "id":null. Only the first 38
// bytes of the status event are compared: {"event":"status","status":{"protocol" is exactly 38.
// This pins the envelope and the leading member without depending on the rest of the status JSON.
TEST(ControlMessages, EncodeWithMembersInOrderAndEmptyTextsLeftOut) {
  EXPECT_EQ(EncodeRequest({1, "hello", "tok", "cli", "", ""}), R"({"id":1,"op":"hello","token":"tok","client":"cli"})");
  EXPECT_EQ(EncodeRequest({2, "pair", "", "", "https://a", "PC"}), R"({"id":2,"op":"pair","server":"https://a","name":"PC"})");
  EXPECT_EQ(EncodeRequest({3, "status", "", "", "", ""}), R"({"id":3,"op":"status"})");
  EXPECT_EQ(EncodeResult(1, base::Json{{"protocol", 1}}), R"({"id":1,"ok":true,"result":{"protocol":1}})");
  EXPECT_EQ(EncodeError(std::nullopt, base::Error(kErrNotObject)),
            R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"Each line must be one JSON object"}})");
  Status s;
  s.State = state::NewUnpaired("");
  EXPECT_EQ(EncodeStatusEvent(s).substr(0, 38), R"({"event":"status","status":{"protocol")");
}

// DecodeIncoming accepts an answer (an integer id, a boolean ok, and either a result or an error
// object with code and message) or an event (a string event with no id). Each of the odd lines
// yields nothing, so the client can skip it: not an object, truncated JSON, a string id, a
// non-boolean ok, an error that is a string, or a numeric event.
TEST(ControlMessages, ClientReadsAnswersAndEventsAndSkipsOddLines) {
  auto a = DecodeIncoming(R"({"id":2,"ok":true,"result":{"x":1}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID, 2);
  EXPECT_TRUE(a->OK);
  EXPECT_EQ(base::DumpCompact(*a->Result), R"({"x":1})");

  auto e = DecodeIncoming(R"({"id":3,"ok":false,"error":{"code":"not_pairing","message":"M"}})");
  ASSERT_TRUE(e && e->Error);
  EXPECT_EQ(e->Error->code(), "not_pairing");
  EXPECT_EQ(e->Error->message(), "M");

  auto ev = DecodeIncoming(R"({"event":"status","status":{"protocol":1}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Event, "status");
  // The absence of an id is what marks this as an event rather than an answer.
  EXPECT_FALSE(ev->ID);
  EXPECT_TRUE(ev->Status);

  for (const char* odd : {"[1]", "{", R"({"id":"2","ok":true})", R"({"id":2,"ok":"yes"})",
                          R"({"id":2,"ok":false,"error":"boom"})", R"({"event":5})"}) {
    EXPECT_FALSE(DecodeIncoming(odd)) << odd;
  }
}

// An unfinished line is kept across Feed calls, and each complete line reaches the callback
// without its '\n'. A '\r' before the line feed stays in the line ("def\r"), so trimming is the
// caller's job. With a cap of 10, a 10-byte line passes. TooLong comes as soon as the buffered
// part passes the cap, even before any line feed: "012345" plus "67890" is 11 bytes.
TEST(ControlLines, JoinsFragmentsAndCapsLineLength) {
  std::vector<std::string> got;
  auto collect = [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  };
  LineSplitter s(10);
  EXPECT_EQ(s.Feed("ab", collect), LineSplitter::Outcome::More);
  EXPECT_EQ(s.Feed("c\n\nde", collect), LineSplitter::Outcome::More);
  EXPECT_EQ(s.Feed("f\r\n0123456789\n", collect), LineSplitter::Outcome::More);
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "", "def\r", "0123456789"}));

  LineSplitter whole(10);
  EXPECT_EQ(whole.Feed("0123456789A\n", collect), LineSplitter::Outcome::TooLong);
  LineSplitter growing(10);
  EXPECT_EQ(growing.Feed("012345", collect), LineSplitter::Outcome::More);
  EXPECT_EQ(growing.Feed("67890", collect), LineSplitter::Outcome::TooLong);  // no line feed needed

  LineSplitter stop(0);
  int seen = 0;
  // The callback returns true on its first call and false on its second, so Feed stops with
  // Stopped, "c" is never delivered and seen ends at 2; with a cap of 0 the one-byte lines still
  // reach the callback.
  EXPECT_EQ(stop.Feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }), LineSplitter::Outcome::Stopped);
  EXPECT_EQ(seen, 2);
}

// The scheme comes back in lower case while the host keeps its case. Host keeps the port text,
// even an empty one after ':'. Hostname drops the port and an IPv6 literal's brackets. User info,
// path, query and fragment are dropped. Refused inputs: empty text, no scheme, an empty scheme, a
// scheme starting with a digit, no "//", an unclosed bracket or text after it, two colons in a
// plain host, and white space.
TEST(ControlAddress, TakesApartWhatPairAccepts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
  };
  const Case cases[] = {
      {"https://a.example", "https", "a.example", "a.example"},
      {"HTTP://A.example:8080/p?q#f", "http", "A.example:8080", "A.example"},
      {"http://u:p@host/", "http", "host", "host"},
      {"http://[::1]:9/", "http", "[::1]:9", "::1"},
      {"http://host:/", "http", "host:", "host"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->Scheme, c.scheme);
    EXPECT_EQ(a->Host, c.host);
    EXPECT_EQ(a->Hostname, c.hostname);
  }
  for (const char* bad : {"", "a.example", "://x", "1http://x", "http:x", "http://[::1", "http://[::1]x",
                          "http://a:b:c", "http://x y", "http://x\t"}) {
    EXPECT_FALSE(ParseAddress(bad)) << bad;
  }
}

// 43 characters of the URL-safe base64 alphabet without padding is the length that 32 bytes encode
// to; two calls must give different tokens.
TEST(ControlToken, IsFortyThreeBase64URLCharacters) {
  auto a = NewToken();
  auto b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace corvantis::control
