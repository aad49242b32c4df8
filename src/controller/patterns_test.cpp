/*
 * Checks that every pattern compiles and matches or refuses sample texts, and that Bearer captures
 * the token.
 */
#include "controller/patterns.h"

#include <gtest/gtest.h>

namespace corvantis::controller {
namespace {

TEST(ControllerPatterns, CompileAndMatchTheirValues) {
  struct Case {
    const re2::RE2& re;
    const char* text;
    bool match;
  };
  // PartialMatch is used, so each pattern's own anchors decide how much must match: "../x" fails
  // FileName because '/' is outside its class, and PlaceIDInTitle fails when text follows the
  // suffix.
  const Case cases[] = {
      {patterns::FileName(), "shot-1.png", true},
      {patterns::FileName(), "../x", false},
      {patterns::FileName(), "a b", false},
      {patterns::MediaType(), "image/png", true},
      {patterns::MediaType(), "image/svg+xml", true},
      {patterns::MediaType(), "image", false},
      {patterns::NumericID(), "12345678901234567890", true},
      {patterns::NumericID(), "123456789012345678901", false},
      {patterns::NumericID(), "12a", false},
      {patterns::PlaceID(), "0", false},
      {patterns::PlaceID(), "1818", true},
      {patterns::Bearer(), "Bearer abc.def", true},
      {patterns::Bearer(), "Bearer ", false},
      {patterns::Bearer(), "bearer abc", false},
      {patterns::Extension(), "Baseplate-0a1b2c3d.rbxl", true},
      {patterns::Extension(), "noext", false},
      {patterns::HexSuffix(), "Baseplate-0a1b2c3d", true},
      {patterns::HexSuffix(), "Baseplate-0A1B2C3D", false},
      {patterns::PlaceIDInTitle(), "My Game (placeId: 1818)", true},
      {patterns::PlaceIDInTitle(), "My Game (placeId: 1818) - Roblox Studio", false},
  };
  for (const auto& c : cases) {
    // A pattern that failed to compile stops the test here instead of failing case by case.
    ASSERT_TRUE(c.re.ok()) << c.re.pattern();
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, c.re), c.match) << c.re.pattern() << " on " << c.text;
  }
  std::string token;
  // FullMatch with an output argument stores the first group, the text after "Bearer ".
  ASSERT_TRUE(re2::RE2::FullMatch("Bearer tok-1", patterns::Bearer(), &token));
  EXPECT_EQ(token, "tok-1");
}

}  // namespace
}  // namespace corvantis::controller
