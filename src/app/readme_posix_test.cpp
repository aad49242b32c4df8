// The READMEs tell only what works: every CORVANTIS_ environment variable they name is one
// the program reads.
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

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::set<std::string> matches(const std::string& text, const std::regex& re) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

TEST(Readme, NamesOnlyEnvironmentVariablesTheProgramReads) {
  const fs::path root = testing::SourceDir();
  // Names the program's own code (not its tests) spells out as text.
  const std::regex quoted(R"re("(CORVANTIS_[A-Z0-9_]+)")re");
  std::set<std::string> read;
  for (const char* dir : {"src", "tools"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const std::string name = e.path().filename().string();
      const bool code = name.ends_with(".cpp") || name.ends_with(".h");
      if (!code || name.ends_with("_test.cpp") || e.path().parent_path().filename() == "testing") continue;
      read.merge(matches(slurp(e.path()), quoted));
    }
  }
  ASSERT_TRUE(read.contains("CORVANTIS_SERVER")) << "the sources were not found under " << root;

  std::vector<fs::path> docs = {root / "README.md"};
  for (const auto& e : fs::directory_iterator(root / "tools")) {
    if (fs::exists(e.path() / "README.md")) docs.push_back(e.path() / "README.md");
  }
  const std::regex named(R"((CORVANTIS_[A-Z0-9_]+))");
  for (const auto& doc : docs) {
    for (const auto& name : matches(slurp(doc), named)) {
      EXPECT_TRUE(read.contains(name)) << fs::relative(doc, root).string() << " names " << name
                                       << ", which nothing reads";
    }
  }
}

}  // namespace
}  // namespace corvantis::app
