// Which links remote inputs may come from, and which Studio may fetch, read by libcurl's parser.
#include "controller/inputs.h"

#include <gtest/gtest.h>

namespace corvantis::controller {
namespace {

std::optional<api::Link> link(const std::string& text) {
  const base::Value v = base::Value::String(text);
  return parseURL(&v);
}

TEST(ControllerInputs, LinksAreReadOnceAndTheirOriginIsNormalised) {
  struct Case {
    const char* text;
    const char* origin;  // null: not a link
  };
  const Case cases[] = {
      {"https://127.0.0.1:8443/a.png", "https://127.0.0.1:8443"},
      {"  https://LocalHost:443/x?y=1#z \n", "https://localhost"},
      {"HTTPS://Example.COM/", "https://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com:443/", "http://example.com:443"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://u:p@example.com/", "https://example.com"},
      {"ftp://example.com/f", "ftp://example.com"},
      {"example.com/a.png", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    const auto l = link(c.text);
    ASSERT_EQ(l.has_value(), c.origin != nullptr) << c.text;
    if (l) {
      EXPECT_EQ(origin(*l), c.origin) << c.text;
    }
  }
  const base::Value number = base::Value::Integer(5);
  EXPECT_FALSE(parseURL(&number));
  EXPECT_FALSE(parseURL(nullptr));
  const base::Value withNul = base::Value::String(std::string("https://a.example/\0@b.example/", 30));
  EXPECT_FALSE(parseURL(&withNul));
}

TEST(ControllerInputs, OnlyHttpsLinksOfAnAllowedOriginAreInputs) {
  const auto allowed = origins({"HTTPS://LOCALHOST:8443", "https://127.0.0.1:9443/ignored/path", "https://cdn.example:443",
                                "http://plain.example", "https://user@secret.example", "not a link", "ftp://files.example"});
  EXPECT_EQ(allowed, (std::set<std::string>{"https://localhost:8443", "https://127.0.0.1:9443", "https://cdn.example"}));
  struct Case {
    const char* text;
    bool allowed;
  };
  const Case cases[] = {
      {"https://localhost:8443/a.png", true},
      {"  https://127.0.0.1:9443/a.png?sig=1  ", true},
      {"https://CDN.example/a.png", true},
      {"https://cdn.example:443/a.png", true},
      {"http://127.0.0.1:9443/a.png", false},
      {"https://127.0.0.1:9444/a.png", false},
      {"https://u:p@127.0.0.1:9443/a.png", false},
      {"https://127.0.0.1:9443@evil.example/a.png", false},
      {"https://127.0.0.1:9443\\@evil.example/a.png", false},
      {"https://[::1]:9443/a.png", false},
      {"https://127.0.0.1.:9443/a.png", false},
      {"ftp://127.0.0.1:9443/a.png", false},
      {"https://plain.example/a.png", false},
  };
  for (const Case& c : cases) {
    const auto l = link(c.text);
    EXPECT_EQ(l && inputAllowed(*l, allowed), c.allowed) << c.text;
  }
  EXPECT_FALSE(inputAllowed(*link("https://localhost:8443/a.png"), {}));
}

TEST(ControllerInputs, StudioFetchesOnlyThePlatformsOwnSites) {
  struct Case {
    const char* text;
    bool may;
  };
  const Case cases[] = {
      {"https://roblox.com/", true},
      {"https://www.roblox.com/x", true},
      {"https://www.roblox.com./", true},
      {"https://create.roblox.com:443/docs", true},
      {"http://www.roblox.com/", false},
      {"https://www.roblox.com:8443/", false},
      {"https://me@www.roblox.com/", false},
      {"https://evilroblox.com/", false},
      {"https://roblox.com.evil.example/", false},
      {"https://www.roblox.com../", false},
  };
  for (const Case& c : cases) {
    const auto l = link(c.text);
    EXPECT_EQ(l && studioMayFetch(*l, "roblox.com"), c.may) << c.text;
  }
  EXPECT_FALSE(studioMayFetch(*link("https://roblox.com/"), ""));
}

}  // namespace
}  // namespace corvantis::controller
