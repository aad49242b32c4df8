#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "base/fs.h"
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

}  // namespace
}  // namespace corvantis::base
