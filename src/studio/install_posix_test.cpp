// Finding Studio and its MCP server over temporary trees: the registry store, running Studio
// processes and the installed version folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/process.h"
#include "studio/install.h"
#include "testing/env.h"
#include "testing/temp_dir.h"
#include "win/registry.h"

namespace corvantis::studio {
namespace {

namespace fs = std::filesystem;

// A user's folders: LOCALAPPDATA and APPDATA point into a fresh temporary folder.
class Tree {
 public:
  // Also clears the StudioMCP variable, so each lookup sees only what the tree holds.
  Tree() {
    env_.Set("LOCALAPPDATA", (root() / "local").string())
        .Set("APPDATA", (root() / "roaming").string())
        .Set(kMCPEnv, std::nullopt);
  }
  fs::path root() const { return dir_.path(); }
  // The folder fromVersions scans: the local data folder, then kRobloxFolder, then Versions.
  fs::path versions() const { return root() / "local" / "Roblox" / "Versions"; }
  // Writes a file (and its folders); `at` sets its modification time.
  fs::path file(const fs::path& p, std::optional<fs::file_time_type> at = std::nullopt) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    // Writing sets the time to now, so the chosen time is applied afterwards.
    if (at) fs::last_write_time(p, *at);
    return p;
  }
  // A version folder with Studio, modified at `at`, and StudioMCP.exe when `mcp`.
  fs::path version(const std::string& name, fs::file_time_type at, bool mcp = true) {
    // Only the executable's time matters to fromVersions; StudioMCP.exe keeps the current time.
    file(versions() / name / kStudioExe, at);
    if (mcp) file(versions() / name / kMCPExe);
    return versions() / name;
  }
  void content(const std::string& folder) {
    // fromRegistry takes the parent of this path, so tests pass a content subfolder of the folder
    // they expect.
    ASSERT_TRUE(win::WriteString(kStudioKey, kContentFolderValue, folder).has_value());
  }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// A reference time a day in the past; cases set version executables at offsets from it.
const fs::file_time_type t0 = fs::file_time_type::clock::now() - std::chrono::hours(24);

TEST(StudioInstall, FolderLookup) {
  struct Case {
    std::string name;
    std::function<void(Tree&)> setUp;
    std::string want;  // relative to the tree's root, empty for none
  };
  const std::string a = "local/Roblox/Versions/version-a";
  // A registry hit wins over a newer version folder, also with a trailing separator. A registry
  // folder without the executable, one holding it as a folder, or an empty content value falls
  // back to version-a. Otherwise the newest executable wins, and on equal times the first name
  // does.
  const std::vector<Case> cases = {
      {"nothing installed", [](Tree&) {}, ""},
      {"registry hit",
       [](Tree& t) {
         t.version("version-a", t0 + std::chrono::hours(1));
         t.file(t.root() / "studio x" / kStudioExe, t0);
         t.content((t.root() / "studio x" / "content").string());
       },
       "studio x"},
      {"content folder with a trailing separator",
       [](Tree& t) {
         t.version("version-a", t0);
         t.file(t.root() / "studio x" / kStudioExe, t0);
         t.content((t.root() / "studio x" / "content").string() + "/");
       },
       "studio x"},
      {"registry folder without the executable",
       [](Tree& t) {
         t.version("version-a", t0);
         fs::create_directories(t.root() / "empty" / "content");
         t.content((t.root() / "empty" / "content").string());
       },
       a},
      {"registry folder whose executable is a folder",
       [](Tree& t) {
         t.version("version-a", t0);
         fs::create_directories(t.root() / "odd" / kStudioExe);
         t.content((t.root() / "odd" / "content").string());
       },
       a},
      {"empty content folder", [](Tree& t) {
         t.version("version-a", t0);
         t.content("");
       },
       a},
      {"newest version",
       [](Tree& t) {
         t.version("version-a", t0);
         t.version("version-b", t0 + std::chrono::seconds(10));
         t.version("version-0", t0 - std::chrono::seconds(10));
         // Not candidates: another name, a version folder without Studio, Studio as a folder.
         t.file(t.versions() / "other" / kStudioExe, t0 + std::chrono::hours(1));
         fs::create_directories(t.versions() / "version-c");
         fs::create_directories(t.versions() / "version-d" / kStudioExe);
       },
       "local/Roblox/Versions/version-b"},
      {"modification time tie",
       [](Tree& t) {
         t.version("version-b", t0);
         t.version("version-a", t0);
         t.version("version-c", t0);
       },
       a},
  };
  for (const auto& c : cases) {
    // A fresh tree per case, so no file or environment setting carries over.
    Tree t;
    c.setUp(t);
    // Expected paths are given relative to the tree, since its root differs per case.
    const std::string want = c.want.empty() ? "" : (t.root() / c.want).string();
    // No running processes are passed, so only the registry and the version folders decide.
    EXPECT_EQ(detail::FolderAmong({}), want) << c.name;
  }
}

TEST(StudioInstall, RunningStudioIsTheFallback) {
  Tree t;
  // version-a is present but never chosen, since a running Studio comes before the version
  // folders.
  t.version("version-a", t0);
  // Two running Studios: the one whose folder holds StudioMCP.exe wins, though listed last.
  std::vector<Running> running = {
      {101, 1, {}, "", (t.root() / "run1" / kStudioExe).string()},
      {102, 2, {}, "", (t.root() / "run2" / kStudioExe).string()},
  };
  t.file(t.root() / "run1" / kStudioExe);
  t.file(t.root() / "run2" / kStudioExe);
  t.file(t.root() / "run2" / kMCPExe);
  EXPECT_EQ(detail::FolderAmong(running), (t.root() / "run2").string());
  // With run2 gone, run1 has no StudioMCP.exe but is still taken as the first running folder.
  running.pop_back();
  EXPECT_EQ(detail::FolderAmong(running), (t.root() / "run1").string());
  // The registry comes first.
  t.file(t.root() / "reg" / kStudioExe);
  t.content((t.root() / "reg" / "content").string());
  // Once the registry names a folder with the executable, running processes are no longer
  // consulted.
  EXPECT_EQ(detail::FolderAmong(running), (t.root() / "reg").string());
}

TEST(StudioInstall, VersionExecutableAndLauncher) {
  Tree t;
  const fs::path folder = t.root() / "studio";
  t.file(folder / kStudioExe);
  t.content((folder / "content").string());
  EXPECT_EQ(Folder(), folder.string());
  EXPECT_EQ(Executable(), (folder / kStudioExe).string());
  // This folder comes from the registry, so the version is simply its last element.
  EXPECT_EQ(Version(), "studio");
  EXPECT_EQ(Launcher(), "");
  t.file(folder / kLauncherExe);
  EXPECT_EQ(Launcher(), (folder / kLauncherExe).string());
  t.file(folder / kInstallerExe);
  // With both files present, the installer is preferred.
  EXPECT_EQ(Launcher(), (folder / kInstallerExe).string());
}

TEST(StudioInstall, LocateMCP) {
  struct Case {
    std::string name;
    std::function<void(Tree&)> setUp;
    std::optional<std::vector<std::string>> want;  // program then arguments, "~" for the root
  };
  const auto installed = [](Tree& t) { t.version("version-a", t0); };
  // If the variable names a missing file or a folder, the result is nothing, though an installed
  // StudioMCP exists; that answer ends the search. Without StudioMCP.exe in the version folder,
  // the batch file runs through /bin/sh.
  const std::vector<Case> cases = {
      {"nothing", [](Tree&) {}, std::nullopt},
      {"installed", installed, std::vector<std::string>{"~/local/Roblox/Versions/version-a/StudioMCP.exe"}},
      {"named by the environment",
       [&](Tree& t) {
         installed(t);
         t.file(t.root() / "my mcp");
         ::setenv(kMCPEnv, (t.root() / "my mcp").c_str(), 1);
       },
       std::vector<std::string>{"~/my mcp"}},
      {"the environment names a missing file",
       [&](Tree& t) {
         installed(t);
         ::setenv(kMCPEnv, (t.root() / "missing").c_str(), 1);
       },
       std::nullopt},
      {"the environment names a folder",
       [&](Tree& t) {
         installed(t);
         ::setenv(kMCPEnv, t.root().c_str(), 1);
       },
       std::nullopt},
      {"the batch file",
       [](Tree& t) {
         t.version("version-a", t0, false);
         t.file(t.root() / "local" / "Roblox" / kMCPBatch);
       },
       std::vector<std::string>{"/bin/sh", "~/local/Roblox/mcp.bat"}},
  };
  for (const auto& c : cases) {
    Tree t;
    c.setUp(t);
    auto got = LocateMCP();
    ::unsetenv(kMCPEnv);
    // LocateMCP is expected never to fail; only whether a command is found varies.
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.name;
    if (!c.want) continue;
    std::vector<std::string> want = *c.want;
    for (auto& w : want) {
      // "~" stands for the tree's root, which is unknown until the case runs.
      if (w.starts_with("~")) w = t.root().string() + w.substr(1);
    }
    std::vector<std::string> line{(*got)->Path};
    // Program and arguments are joined into one list to compare with the expected line.
    line.insert(line.end(), (*got)->Args.begin(), (*got)->Args.end());
    EXPECT_EQ(line, want) << c.name;
  }
}

TEST(StudioInstall, ComputerName) {
  testing::ScopedEnv env;
  const std::string long65 = std::string(63, 'a') + "é";  // 65 bytes: é would be split
  // The last case cuts 65 ASCII bytes to 64, with no character to keep whole.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"studio-pc", "studio-pc"},
      {long65, std::string(63, 'a')},
      {std::string(64, 'b') + "c", std::string(64, 'b')},
  };
  for (const auto& [in, want] : cases) {
    env.Set("COMPUTERNAME", in);
    EXPECT_EQ(ComputerName(), want);
  }
  // With COMPUTERNAME unset, the host name is used, cut to 64 bytes, or "Computer" when it is
  // empty.
  env.Set("COMPUTERNAME", std::nullopt);
  const std::string host = base::HostName();
  EXPECT_EQ(ComputerName(), host.empty() ? "Computer" : host.substr(0, 64));
}

}  // namespace
}  // namespace corvantis::studio
