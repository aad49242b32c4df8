/*
 * Checks which addresses count as web links. Against a fake xdg-open placed alone on PATH, it
 * checks that OpenLink hands only such links through unchanged. With no opener on PATH, opening
 * succeeds without doing anything.
 */
#include <gtest/gtest.h>

#include "testing/env.h"
#include "testing/fake_opener.h"
#include "win/shell.h"

namespace corvantis::win {
namespace {

using namespace std::chrono_literals;

TEST(ShellLink, OnlyWebAddressesAreLinks) {
  struct Case {
    std::string url;
    bool link;
  };
  // Refused cases cover a missing host, a host-less triple slash, other schemes, a Windows path,
  // an option-like string, and links holding a space or a line feed.
  const Case cases[] = {
      {"https://corvantis.example/activate?code=ABCD", true},
      {"HTTP://127.0.0.1:8080/x", true},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"file:///etc/passwd", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"https://a.example/ b", false},
      {"https://a.example/\nb", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebLink(c.url), c.link) << c.url;
}

TEST(ShellLink, OpensThroughXdgOpenAndRefusesOtherTargets) {
  testing::FakeOpener opener;
  ASSERT_TRUE(opener.ok());
  testing::ScopedEnv env;
  env.Set("PATH", opener.Path());

  ASSERT_TRUE(OpenLink("https://corvantis.example/activate?code=ABCD-EFGH&x=1"));
  // The query string with its & reaches the opener as one unchanged argument.
  EXPECT_EQ(opener.Next(), "https://corvantis.example/activate?code=ABCD-EFGH&x=1");

  auto refused = OpenLink("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "not_a_link");
  // Nothing reached the opener: the next target seen is the one opened after.
  ASSERT_TRUE(Open("/tmp/some file.txt"));
  EXPECT_EQ(opener.Next(), "/tmp/some file.txt");
}

TEST(ShellLink, WithoutXdgOpenNothingIsOpenedAndNothingFails) {
  testing::TempDir empty;
  testing::ScopedEnv env;
  env.Set("PATH", empty.path());
  // Succeeds even though no opener exists on PATH and nothing is opened.
  EXPECT_TRUE(OpenLink("https://corvantis.example/activate"));
}

}  // namespace
}  // namespace corvantis::win
