#include "base/base64.h"

#include <gtest/gtest.h>

namespace corvantis::base {
namespace {

TEST(Base64, KnownVectorsInEveryForm) {
  struct Case {
    std::string in, std, rawStd, url, rawURL;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, B64::Std), c.std);
    EXPECT_EQ(Base64Encode(c.in, B64::RawStd), c.rawStd);
    EXPECT_EQ(Base64Encode(c.in, B64::URL), c.url);
    EXPECT_EQ(Base64Encode(c.in, B64::RawURL), c.rawURL);
    EXPECT_EQ(Base64Decode(c.std, B64::Std), c.in);
    EXPECT_EQ(Base64Decode(c.rawStd, B64::RawStd), c.in);
    EXPECT_EQ(Base64Decode(c.url, B64::URL), c.in);
    EXPECT_EQ(Base64Decode(c.rawURL, B64::RawURL), c.in);
  }
}

TEST(Base64, RefusesMalformedInput) {
  const std::pair<std::string, B64> bad[] = {
      {"Zg=", B64::Std},     // padding short
      {"Zg", B64::Std},      // padding missing
      {"Zg==", B64::RawStd}, // padding where none belongs
      {"Zh==", B64::Std},    // non-zero trailing bits
      {"-_8=", B64::Std},    // URL alphabet in the standard form
      {"+/8", B64::RawURL},  // standard alphabet in the URL form
      {"Z", B64::RawURL},    // one character cannot hold a byte
      {"Zm9v\n", B64::Std},  // line breaks
      {"====", B64::Std},
  };
  for (const auto& [text, form] : bad) EXPECT_FALSE(Base64Decode(text, form).has_value()) << text;
}

}  // namespace
}  // namespace corvantis::base
