#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "testing/gone_process.h"
#include "testing/temp_dir.h"

namespace corvantis::base {
namespace {

TEST(Files, OwnerOnlyFoldersAndAtomicWrites) {
  testing::TempDir tmp;
  const std::string dir = JoinPath(JoinPath(JoinPath(tmp.path(), "a"), "b"), "c");
  ASSERT_TRUE(MakeDirsOwnerOnly(dir));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  const std::string file = JoinPath(dir, "x.json");
  ASSERT_TRUE(WriteFileAtomic(file, "one"));
  ASSERT_TRUE(WriteFileAtomic(file, "two"));
  EXPECT_EQ(ReadFile(file).value(), "two");
#ifndef _WIN32
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Nothing but the target is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  // A target that cannot be replaced leaves no temporary behind.
  ASSERT_TRUE(MakeDirsOwnerOnly(JoinPath(dir, "sub")));
  EXPECT_FALSE(WriteFileAtomic(JoinPath(dir, "sub"), "x"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
  EXPECT_FALSE(ReadFile(JoinPath(dir, "missing")).has_value());
  EXPECT_TRUE(RemoveFile(JoinPath(dir, "missing")));
}

int currentPid() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

TEST(Files, AtomicWriteThroughAPidNamedTemporary) {
  testing::TempDir tmp;
  const std::string file = JoinPath(tmp.path(), "c.json");
  const std::string temp = file + "." + std::to_string(currentPid()) + ".tmp";
  auto count = [&] {
    return std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator());
  };
  // A temporary of that name left by a killed process is replaced.
  ASSERT_TRUE(WriteFileAtomic(temp, "stale"));
  ASSERT_TRUE(WriteFileAtomicPid(file, "new"));
  EXPECT_EQ(ReadFile(file).value(), "new");
  EXPECT_FALSE(FileExists(temp));
  EXPECT_EQ(count(), 1);
  // A target that cannot be replaced keeps what it was and leaves no temporary.
  const std::string dir = JoinPath(tmp.path(), "taken");
  ASSERT_TRUE(MakeDirsOwnerOnly(JoinPath(dir, "inside")));
  EXPECT_FALSE(WriteFileAtomicPid(dir, "x"));
  EXPECT_FALSE(FileExists(dir + "." + std::to_string(currentPid()) + ".tmp"));
  EXPECT_EQ(count(), 2);
}

#ifndef _WIN32
// Temporaries of a writer that is gone may hold secrets: they go before the next save and
// when asked; those of a writer at work, and every other file, stay.
TEST(Files, TemporariesLeftByGoneWritersAreRemoved) {
  testing::TempDir tmp;
  const std::string file = JoinPath(tmp.path(), "c.json");
  std::vector<Process> running;
  for (int i = 0; i < 2; ++i) {
    ProcessOptions o;
    o.argv = {"cat"};
    o.in = Stdio::Pipe;
    o.out = o.err = Stdio::Null;
    o.die_with_parent = true;
    auto p = Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    running.push_back(std::move(*p));
  }
  const std::string gone = std::to_string(testing::GoneProcessID());
  const std::string live = std::to_string(running[0].Pid());
  const std::string reused = std::to_string(running[1].Pid());
  const std::string self = std::to_string(currentPid());
  struct Case {
    std::string name;
    bool stays;
    bool old = false;  // unchanged for longer than any save takes
  };
  const Case cases[] = {
      {"c.json." + gone + ".tmp", false},
      {"c.json." + self + ".tmp", false},  // a process of our id before us
      {"c.json." + live + ".tmp", true},   // a writer at work
      {"c.json." + reused + ".tmp", false, true},  // its id is now another process's
      {"c.json.0.tmp", false},
      {"c.json.99999999999.tmp", true},  // not a process id at all: not ours to judge
      {"c.json.12x.tmp", true},
      {"c.json..tmp", true},
      {"c.json." + gone + ".tmp.bak", true},
      {"d.json." + gone + ".tmp", true},
      {"xc.json." + gone + ".tmp", true},
      {"c.json.tmp-0123456789ab", true},
  };
  for (const bool viaSave : {false, true}) {
    SCOPED_TRACE(viaSave ? "before a save" : "asked");
    for (const auto& c : cases) {
      const std::string path = JoinPath(tmp.path(), c.name);
      ASSERT_TRUE(WriteFileAtomic(path, "secret"));
      if (c.old) {
        std::filesystem::last_write_time(
            path, std::filesystem::file_time_type::clock::now() - kLeftTemporaryAge - std::chrono::minutes(1));
      }
    }
    if (viaSave) {
      ASSERT_TRUE(WriteFileAtomicPid(file, "new"));
      EXPECT_EQ(ReadFile(file).value(), "new");
    } else {
      ASSERT_TRUE(RemoveLeftTemporaries(file));
    }
    for (const auto& c : cases) EXPECT_EQ(FileExists(JoinPath(tmp.path(), c.name)), c.stays) << c.name;
  }
  // Without the folder there is nothing to remove.
  EXPECT_TRUE(RemoveLeftTemporaries(JoinPath(JoinPath(tmp.path(), "missing"), "c.json")));
  for (auto& p : running) {
    p.CloseStdin();
    p.Wait();
  }
}
#endif

}  // namespace
}  // namespace corvantis::base
