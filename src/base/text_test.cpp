#include "base/text.h"

#include <gtest/gtest.h>

namespace corvantis::base {
namespace {

TEST(Text, CountsCodePointsAndUTF16Units) {
  struct Case {
    std::string s;
    size_t cps, units;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"Mar\xc3\xad" "a", 5, 5},         // é-like two-byte letter
      {"\xf0\x9f\x98\x80", 1, 2},        // an emoji: one code point, a surrogate pair
      {"\xff\xfe", 2, 2},                // invalid bytes count one each
      {"\xe2\x82", 2, 2},                // a cut sequence: each byte alone
      {"\xed\xa0\x80", 3, 3},            // an encoded surrogate is invalid
      {"\xc0\xaf", 2, 2},                // an overlong form is invalid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodePoints(c.s), c.cps) << c.s;
    EXPECT_EQ(UTF16Units(c.s), c.units) << c.s;
  }
}

TEST(Text, QuoteEscapes) {
  EXPECT_EQ(Quote("frob"), "\"frob\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\tnl\n\x01"), "\"tab\\tnl\\n\\x01\"");
  EXPECT_EQ(Quote("Mar\xc3\xad" "a"), "\"Mar\xc3\xad" "a\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote(""), "\"\"");
}

TEST(Text, TrimSplitLower) {
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(ToLowerASCII("AbC\xc3\x89"), "abc\xc3\x89");
}

}  // namespace
}  // namespace corvantis::base
