// A write that fails half-way, in a child process whose file size limit stops it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "places/places.h"
#include "testing/temp_dir.h"

namespace corvantis::places {
namespace {

TEST(Write, AFailedWriteLeavesNoPartialFile) {
  testing::TempDir tmp;
  const std::string kept = base::JoinPath(tmp.path(), "Place-12345678.rbxl");
  ASSERT_TRUE(base::WriteFileAtomic(kept, "theirs").has_value());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writing past the limit fails with EFBIG, for every user, root too.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto w = Write(tmp.path(), "Place", "rbxl", std::string(64 * 1024, 'x'));
    ::_exit(w.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded; 3: no limit could be set";

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Place-12345678.rbxl"});
  EXPECT_EQ(base::ReadFile(kept).value_or(""), "theirs");
}

}  // namespace
}  // namespace corvantis::places
