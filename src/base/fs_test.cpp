#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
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

}  // namespace
}  // namespace corvantis::base
