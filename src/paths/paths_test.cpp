/*
 * Tests path resolution against a controlled environment. Each test holds a ScopedEnv and sets the
 * variables that Resolve, Server and the platform folder functions read. It then checks the exact
 * folders, file paths and pipe names they produce. The last test checks the shapes of the rnd
 * identifiers.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/app.h"
#include "base/fs.h"
#include "rnd/rnd.h"
#include "testing/env.h"

namespace corvantis::paths {
namespace {

using testing::ScopedEnv;

TEST(Paths, SafeName) {
  // The cases cover multi-byte sequences that each turn into one "_", the empty name, a name kept
  // as is, truncation to 64 bytes and a lone invalid byte.
  const std::pair<std::string, std::string> cases[] = {
      {"Ana Mar\xc3\xad" "a", "Ana_Mar_a"},
      {"", "user"},
      {"a.b-c_D9", "a.b-c_D9"},
      {"x\xf0\x9f\x98\x80y", "x_y"},
      {std::string(100, 'q'), std::string(64, 'q')},
      {"\xff", "_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeName(in), want) << in;
}

TEST(Paths, ResolveWithoutOverrideUsesTheAppDataFolders) {
  ScopedEnv env;
  env.Set("CORVANTIS_STUDIO_HOST_HOME", std::nullopt)
      .Set("USERNAME", "Ana Mar\xc3\xad" "a")
      .Set("APPDATA", "/roam")
      .Set("LOCALAPPDATA", "/loc");
  Paths p = Resolve();
  // Expected paths are built with JoinPath too, so they use the same separator as the code under
  // test.
  const auto in = [](std::string dir, std::initializer_list<const char*> names) {
    for (const char* n : names) dir = base::JoinPath(dir, n);
    return dir;
  };
  const std::string home = in("/roam", {"Corvantis", "studio-host"}), local = in("/loc", {"Corvantis", "studio-host"});
  EXPECT_EQ(p.Home, home);
  EXPECT_EQ(p.Local, local);
  // SafeName turns the user name's multi-byte rune into one "_" inside the pipe name.
  EXPECT_EQ(p.Pipe, R"(\\.\pipe\corvantis-studio-host-Ana_Mar_a)");
  EXPECT_FALSE(p.Overridden);
  EXPECT_EQ(p.ControlToken(), in(home, {"control.token"}));
  EXPECT_EQ(p.Credentials(), in(home, {"credentials.json"}));
  EXPECT_EQ(p.WakeGrant(), in(home, {"wake-helper.json"}));
  EXPECT_EQ(p.Places(), in(home, {"places"}));
  EXPECT_EQ(p.Inputs(), in(local, {"inputs"}));
  EXPECT_EQ(p.Logs(), in(local, {"logs"}));
  EXPECT_EQ(p.Updates(), in(local, {"update"}));
  // InstallDir follows LOCALAPPDATA, never Home or Local.
  EXPECT_EQ(InstallDir(), in("/loc", {"Programs", "Corvantis"}));
}

#ifndef _WIN32
TEST(Paths, ResolveFallsBackToTheXDGFolders) {
  ScopedEnv env;
  // The code treats an empty variable like an unset one, so the empty LOCALAPPDATA falls through
  // as the unset APPDATA does. The unset XDG_CONFIG_HOME then leads to HOME/.config, while
  // XDG_DATA_HOME is used as given.
  env.Set("CORVANTIS_STUDIO_HOST_HOME", std::nullopt)
      .Set("APPDATA", std::nullopt)
      .Set("LOCALAPPDATA", "")
      .Set("HOME", "/home/ana")
      .Set("XDG_CONFIG_HOME", std::nullopt)
      .Set("XDG_DATA_HOME", "/data")
      .Set("USERNAME", "");
  Paths p = Resolve();
  EXPECT_EQ(p.Home, "/home/ana/.config/Corvantis/studio-host");
  EXPECT_EQ(p.Local, "/data/Corvantis/studio-host");
  // Without USERNAME the account's own name is used.
  EXPECT_NE(p.Pipe, R"(\\.\pipe\corvantis-studio-host-)");
}
#endif

TEST(Paths, OverrideMakesHomeAbsoluteAndThePipeDependsOnIt) {
  ScopedEnv env;
  env.Set("USERNAME", "ana").Set("CORVANTIS_STUDIO_HOST_HOME", "rel/dir");
  Paths a = Resolve();
  // A relative override is made absolute against the current directory.
  const std::string abs = (std::filesystem::current_path() / "rel" / "dir").string();
  EXPECT_EQ(a.Home, abs);
  EXPECT_EQ(a.Local, abs);
  EXPECT_TRUE(a.Overridden);
  // The pipe ends in the user name, a dash and 12 hex digits taken from the hashed home.
  EXPECT_TRUE(std::regex_match(a.Pipe, std::regex(R"(\\\\\.\\pipe\\corvantis-studio-host-ana-[0-9a-f]{12})")))
      << a.Pipe;
  env.Set("CORVANTIS_STUDIO_HOST_HOME", "/other");
  Paths b = Resolve();
  // A different override folder changes the digest suffix, so the two pipes differ.
  EXPECT_NE(a.Pipe, b.Pipe);
  EXPECT_EQ(b.Home, std::filesystem::absolute("/other").string());
}

TEST(Paths, ServerTrimsBlanksAndTrailingSlashes) {
  ScopedEnv env;
  env.Set("CORVANTIS_SERVER", "  https://svc.example//  ");
  EXPECT_EQ(Server(), "https://svc.example");
  env.Set("CORVANTIS_SERVER", "   ");
  EXPECT_EQ(Server(), app::DefaultServer());
  env.Set("CORVANTIS_SERVER", std::nullopt);
  EXPECT_EQ(Server(), app::DefaultServer());
  EXPECT_TRUE(app::DefaultServer().starts_with("https://"));
}

TEST(RandomIdentifiers, Shapes) {
  // Version-4 shape: the third group starts with 4, and the fourth starts with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(std::regex_match(rnd::UUID(), uuid));
  EXPECT_NE(rnd::UUID(), rnd::UUID());
  // 32 bytes in unpadded URL-safe base64 take ceil(32*8/6) = 43 characters.
  EXPECT_EQ(rnd::Token(32).size(), 43u);
  EXPECT_TRUE(std::regex_match(rnd::Token(32), std::regex("[A-Za-z0-9_-]{43}")));
  // Hex(n) gives two lower-case digits per byte, so 8 bytes give 16.
  EXPECT_TRUE(std::regex_match(rnd::Hex(8), std::regex("[0-9a-f]{16}")));
}

}  // namespace
}  // namespace corvantis::paths
