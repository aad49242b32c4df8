/*
 * Tests the readers: the integer cases reach the edges of 2^53 - 1 and each accepted form, the
 * member readers cover absent, null and wrong-typed members, and the number conversions are
 * checked case by case, with NaN compared by std::isnan.
 */
#include "controller/readers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>

#include "controller/answers.h"

namespace corvantis::controller {
namespace {

// A text that fails to parse fails the test and reads as a default-constructed value.
base::Value parse(std::string_view text) {
  auto v = base::Value::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::Value();
}

// A refusal must be the invalid-request error with its fixed message.
bool invalid(const base::Error& e) { return e.Is(kInvalidRequest) && e.message() == "invalid request"; }

TEST(ControllerReaders, IntegerAcceptsWholeNumbersWithinTwoToTheFiftyThreeInAnyForm) {
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  };
  // 9007199254740992 is 2^53, one past the largest accepted; the 23-digit case is refused by the
  // 16-place limit; 12345e-2 leaves a nonzero fraction while 1234500e-2 does not.
  const Case cases[] = {
      {"9007199254740991", 9007199254740991},
      {"-9007199254740991", -9007199254740991},
      {"9007199254740992", std::nullopt},
      {"-9007199254740992", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0", 0},
      {"-0", 0},
      {"1e3", 1000},
      {"5.0", 5},
      {"-2.50e1", -25},
      {"12345e-2", std::nullopt},
      {"1234500e-2", 12345},
      {"0.5", std::nullopt},
      {"0e999999999999999", 0},
      {"1e999999999999999", std::nullopt},
      {"9007199254740991.0", 9007199254740991},
      {"9.007199254740991e15", 9007199254740991},
      {"9007199254740990.5", std::nullopt},  // a double would round this to a whole number
      {"9007199254740992.0", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    // The parser refuses numbers beyond a double's range; such a number can still be a value.
    auto parsed = base::Value::Parse(c.json);
    auto got = integer(parsed ? *parsed : base::Value::Number(c.json));
    // Presence is checked first, so a wrong refusal or acceptance names its case.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      EXPECT_TRUE(invalid(got.error())) << c.json;
    }
  }
}

TEST(ControllerReaders, OptIntegerAndIntegerOr) {
  const base::Value body = parse(R"({"ttl":120,"big":100000,"frac":1.5,"nul":null})");
  // A missing member is an empty optional, while a present null is refused like a fraction.
  EXPECT_EQ(*optInteger(body, "missing"), std::nullopt);
  EXPECT_EQ(*optInteger(body, "ttl"), 120);
  EXPECT_FALSE(optInteger(body, "frac"));
  EXPECT_FALSE(optInteger(body, "nul"));

  EXPECT_EQ(*integerOr(body, "missing", 3600, 60, 86400), 3600);
  EXPECT_EQ(*integerOr(body, "ttl", 3600, 60, 86400), 120);
  // 100000 is a whole number but above the 86400 bound.
  EXPECT_FALSE(integerOr(body, "big", 3600, 60, 86400));
  EXPECT_FALSE(integerOr(body, "frac", 3600, 60, 86400));
  EXPECT_FALSE(integerOr(body, "missing", 10, 60, 86400));  // the default is checked too
  EXPECT_TRUE(invalid(integerOr(body, "nul", 3600, 60, 86400).error()));
}

TEST(ControllerReaders, StrLenCountsUTF16UnitsAndStrMatchUsesThePattern) {
  // "😀" takes two UTF-16 units, "é" one.
  const base::Value body = parse(R"({"e":"\u00e9\u00e9","smile":"😀","n":5,"id":"12345"})");
  EXPECT_EQ(*strLen(body, "e", 2, 2), "éé");
  EXPECT_FALSE(strLen(body, "smile", 1, 1));
  EXPECT_EQ(*strLen(body, "smile", 2, 2), "😀");
  EXPECT_FALSE(strLen(body, "n", 0, 10));
  EXPECT_FALSE(strLen(body, "missing", 0, 10));
  // A body that is a list has no members, so key "0" is absent.
  EXPECT_FALSE(strLen(parse("[\"x\"]"), "0", 0, 10));

  const RE2 digits("^[0-9]{1,20}$");
  const RE2 unanchored("[0-9]");
  EXPECT_EQ(*strMatch(body, "id", digits), "12345");
  EXPECT_FALSE(strMatch(body, "e", digits));
  // "éé" holds no digit, so even the unanchored pattern fails; a number member is refused before
  // matching.
  EXPECT_FALSE(strMatch(body, "e", unanchored));
  EXPECT_FALSE(strMatch(body, "n", unanchored));
  EXPECT_TRUE(invalid(strMatch(body, "missing", digits).error()));
}

TEST(ControllerReaders, JsNumberConvertsAsJavaScriptDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(jsNumber(nullptr)));
  struct Case {
    const char* json;
    double want;  // NaN: NaN
  };
  const double nan = std::nan("");
  // String cases go through jsNumberText: " 0x1F " is trimmed and read as hex, "1e400" overflows
  // to an infinity and "1e-400" to 0, while the number 1e308 stays in range.
  const Case cases[] = {
      {"null", 0},       {"true", 1},          {"false", 0},     {"2.5", 2.5},       {"-1e3", -1000},
      {"\"12\"", 12},    {"\"\"", 0},          {"[]", nan},      {"{}", nan},        {"\" 0x1F \"", 31},
      {"1e308", 1e308},  {"\"1e400\"", inf},   {"\"-1e400\"", -inf}, {"\"1e-400\"", 0},
  };
  for (const auto& c : cases) {
    const base::Value v = parse(c.json);
    const double got = jsNumber(&v);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.json;
    } else {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

TEST(ControllerReaders, JsNumberTextReadsWhatNumberOfATextReads) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    std::string text;
    double want;
  };
  // Covers trimming, the exact-case Infinity spellings, decimals with an empty whole or fraction
  // part, the prefixed integers and texts that read as NaN; "0x" is too short for the prefix
  // branch, and "-0x1" has its sign before the prefix.
  const Case cases[] = {
      {"", 0},
      {" \t\n ", 0},
      {"\xc2\xa0 42 \xe2\x80\xa8", 42},  // no-break space and line separator count as white space
      {"\xef\xbb\xbf" "7", 7},
      {"Infinity", inf},
      {"+Infinity", inf},
      {"-Infinity", -inf},
      {"infinity", nan},
      {"1.", 1},
      {".5", 0.5},
      {"+.5e1", 5},
      {"-0.25", -0.25},
      {"1e", nan},
      {".", nan},
      {"1.2.3", nan},
      {"12px", nan},
      {"0x1f", 31},
      {"0XFF", 255},
      {"0o17", 15},
      {"0b101", 5},
      {"0x", nan},
      {"0b2", nan},
      {"0x-1", nan},
      {"-0x1", nan},
      {"0x10000000000000000", nan},  // beyond 64 bits does not read
      {"1_000", nan},
      {"NaN", nan},
  };
  for (const auto& c : cases) {
    const double got = jsNumberText(c.text);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.text;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(ControllerReaders, ClampOrDefaultsRoundsHalfUpAndClamps) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaN, 0 and a blank text all fall back to the default 10.
  EXPECT_EQ(clampOr(10, 1, 30, std::nan("")), 10);
  EXPECT_EQ(clampOr(10, 1, 30, 0), 10);
  EXPECT_EQ(clampOr(10, 1, 30, jsNumberText("")), 10);
  EXPECT_EQ(clampOr(10, 1, 30, 2.5), 3);
  EXPECT_EQ(clampOr(10, 1, 30, 2.49), 2);
  // -2.5 rounds to -2, then rises to the minimum 1.
  EXPECT_EQ(clampOr(10, 1, 30, -2.5), 1);
  EXPECT_EQ(clampOr(10, -30, 30, -2.5), -2);  // half up, not away from zero
  EXPECT_EQ(clampOr(10, 1, 30, 31), 30);
  EXPECT_EQ(clampOr(10, 1, 30, inf), 30);
  EXPECT_EQ(clampOr(10, 1, 30, -inf), 1);
  // 0.2 is not zero, so it rounds to 0 and is raised to 1 rather than defaulted.
  EXPECT_EQ(clampOr(10, 1, 30, 0.2), 1);
  EXPECT_EQ(clampOr(10, 40, 30, 35), 30);  // as Math.min(max, Math.max(min, x))
}

}  // namespace
}  // namespace corvantis::controller
