#include "controller/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace corvantis::controller {
namespace {

// Checks staged from start to end. No folder exists before the first write. Two writes give
// distinct files inside the folder, with owner-only modes. Separate instances get separate
// folders. The folder is gone once the instance leaves scope, and an instance that never writes
// leaves nothing behind.
TEST(ControllerStaging, FilesAreOwnerOnlyInAFolderOfTheirOwnThatGoesWithTheCall) {
  testing::TempDir dir;
  const std::string inputs = dir.path() + "/inputs";
  std::string folder, first, second;
  {
    staged s(inputs);
    folder = s.dir();
    EXPECT_FALSE(std::filesystem::exists(folder)) << "made before the first write";
    auto a = s.write("one", "png");
    auto b = s.write("two", "jpg");
    ASSERT_TRUE(a && b);
    first = *a;
    second = *b;
    EXPECT_NE(first, second);
    EXPECT_EQ(std::filesystem::path(first).parent_path(), folder);
    // 32 hexadecimal digits plus ".png".
    EXPECT_EQ(std::filesystem::path(first).filename().string().size(), 32u + 4u);
    EXPECT_EQ(base::ReadFile(second).value_or(""), "two");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Folder mode is 0700; the file's, checked next, is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Two calls never share a folder.
    staged other(inputs);
    EXPECT_NE(other.dir(), folder);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The inputs folder was made as a parent and stays, but nothing is left in it.
  EXPECT_TRUE(std::filesystem::is_empty(inputs));
  { staged unused(inputs); }
  EXPECT_TRUE(std::filesystem::is_empty(inputs));
}

}  // namespace
}  // namespace corvantis::controller
