// The READMEs tell only what works: every CORVANTIS_ name they use is an environment variable
// the program reads or a setting of the build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/locations.h"

namespace corvantis::app {
namespace {

namespace fs = std::filesystem;

// Reads a whole file as bytes; a file that cannot be opened yields an empty string rather than an
// error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Collects the first capture group of every match, and the set merges repeats.
std::set<std::string> matches(const std::string& text, const std::regex& re) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

TEST(Readme, NamesOnlyVariablesTheProgramOrTheBuildReads) {
  const fs::path root = testing::SourceDir();
  // Names the program's own code (not its tests) spells out as text.
  const std::regex quoted(R"re("(CORVANTIS_[A-Z0-9_]+)")re");
  std::set<std::string> read;
  for (const char* dir : {"src", "tools"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const std::string name = e.path().filename().string();
      const bool code = name.ends_with(".cpp") || name.ends_with(".h");
      // Skips test files and any file directly inside a "testing" directory, so names used only by
      // tests do not count as read.
      if (!code || name.ends_with("_test.cpp") || e.path().parent_path().filename() == "testing") continue;
      read.merge(matches(slurp(e.path()), quoted));
    }
  }
  // Checks that the root is right: with no sources found, every README name would fail for the
  // wrong reason.
  ASSERT_TRUE(read.contains("CORVANTIS_SERVER")) << "the sources were not found under " << root;
  // The build's own settings: its options and cached settings.
  const std::regex setting(R"re((?:option\((CORVANTIS_[A-Z0-9_]+)|set\((CORVANTIS_[A-Z0-9_]+)[^)\n]*CACHE))re");
  std::vector<fs::path> builds = {root / "CMakeLists.txt"};
  for (const auto& e : fs::directory_iterator(root / "cmake")) {
    if (e.path().extension() == ".cmake") builds.push_back(e.path());
  }
  for (const auto& b : builds) {
    const std::string text = slurp(b);
    for (std::sregex_iterator it(text.begin(), text.end(), setting), end; it != end; ++it) {
      read.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
  }
  ASSERT_TRUE(read.contains("CORVANTIS_VERSION")) << "the build's settings were not found under " << root;

  std::vector<fs::path> docs = {root / "README.md"};
  // Each direct subdirectory of tools may have a README of its own.
  for (const auto& e : fs::directory_iterator(root / "tools")) {
    if (fs::exists(e.path() / "README.md")) docs.push_back(e.path() / "README.md");
  }
  // Any CORVANTIS_ name in a README, quoted or not, must appear in the set gathered above.
  const std::regex named(R"((CORVANTIS_[A-Z0-9_]+))");
  for (const auto& doc : docs) {
    for (const auto& name : matches(slurp(doc), named)) {
      EXPECT_TRUE(read.contains(name)) << fs::relative(doc, root).string() << " names " << name
                                       << ", which neither the program nor the build reads";
    }
  }
}

}  // namespace
}  // namespace corvantis::app
