#include "controller/request_path.h"

#include <gtest/gtest.h>

namespace corvantis::controller {
namespace {

TEST(ControllerRequestPath, ResolvesAgainstTheFixedBase) {
  struct Case {
    std::string relayed;
    std::optional<std::string> path;  // nothing: does not parse
  };
  const Case cases[] = {
      {"/v1/windows", "/v1/windows"},
      {"/v1/x/../windows", "/v1/windows"},
      {"/v1/./windows", "/v1/windows"},
      {"/../../v1/windows", "/v1/windows"},
      {"/v1/windows/..", "/v1/"},
      {"/v1/windows/.", "/v1/windows/"},
      {"/v1//windows", "/v1//windows"},
      {"v1/windows", "/v1/windows"},
      {"./v1/windows", "/v1/windows"},
      {"", "/"},
      {"?a=1", "/"},
      {"/v1/windows?x=/../y", "/v1/windows"},
      {"/v1/windows#/../frag", "/v1/windows"},
      {"http://elsewhere.example:8080/v1/x/../windows", "/v1/windows"},
      {"//elsewhere/v1/windows", "/v1/windows"},
      {"HTTPS://user@[::1]:1/v1/windows", "/v1/windows"},
      {"/v1/sessions/%41bc", "/v1/sessions/%41bc"},  // escapes stay as relayed
      {"/v1/%2E%2E/windows", "/v1/%2E%2E/windows"},  // escaped dots are not dot segments
      {"/v1/a b\"\xc3\xa9", "/v1/a%20b%22%C3%A9"},
      {"/v1/a:b@c!$&'()*+,;=~", "/v1/a:b@c!$&'()*+,;=~"},
      {"/v1/%zz", std::nullopt},
      {"/v1/%4", std::nullopt},
      {"/v1/windows#%", std::nullopt},
      {std::string("/v1/\x01x"), std::nullopt},
      {"/v1/x\x7f", std::nullopt},
      {":v1/windows", std::nullopt},
      {"1a:b/c", std::nullopt},
      {"//host name/v1", std::nullopt},
      {"//host:80a/v1", std::nullopt},
      {"//[::1/v1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = resolveRequestPath(c.relayed);
    ASSERT_EQ(t.has_value(), c.path.has_value()) << c.relayed;
    if (t) {
      EXPECT_EQ(t->path, *c.path) << c.relayed;
    }
  }
}

TEST(ControllerRequestPath, QueryBecomesNamesWithValues) {
  auto t = resolveRequestPath("/v1/sessions/x/viewport/stream?fps=12&fps=30&a+b=c%20d+e&&flag&bad=%zz&e=");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/v1/sessions/x/viewport/stream");
  EXPECT_EQ(t->query, (Query{{"fps", {"12", "30"}}, {"a b", {"c d e"}}, {"flag", {""}}, {"e", {""}}}));
  EXPECT_TRUE(resolveRequestPath("/v1/windows")->query.empty());
}

TEST(ControllerRequestPath, RemovesDotSegmentsAsTheURLStandardDoes) {
  EXPECT_EQ(removeDotSegments("/a/b/c/./../../g"), "/a/g");
  EXPECT_EQ(removeDotSegments("mid/content=5/../6"), "mid/6");
  EXPECT_EQ(removeDotSegments("/a/.."), "/");
  EXPECT_EQ(removeDotSegments("/a/..b/.c"), "/a/..b/.c");
  EXPECT_EQ(removeDotSegments(".."), "");
}

}  // namespace
}  // namespace corvantis::controller
