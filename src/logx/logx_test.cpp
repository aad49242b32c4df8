/*
 * Checks Logger against real files in temporary directories: member order and fixed-member
 * precedence, the fallback line for unencodable fields, the echo form, size rotation, owner-only
 * permissions, silent open failures and reopening after Close. A fixed clock makes the t member
 * predictable, and lines reads a log back one entry per line.
 */
#include "logx/logx.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace corvantis::logx {
namespace {

std::chrono::system_clock::time_point fixed() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1738314307042));
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Uppercase sorts before lowercase, so Zed leads. The msg field loses to the real message, and the
// error field is written as its message text.
TEST(Logger, WritesSortedJSONLinesWithFixedMembersWinning) {
  testing::TempDir tmp;
  const std::string dir = base::JoinPath(tmp.path(), "logs");
  Logger l(dir, "host", nullptr);
  l.SetClock(fixed);
  l.Write("warn", "studio unreachable",
          {{"reason", base::Error("timeout", "Studio took too long to answer.")},
           {"msg", "not the message"},
           {"attempt", 3},
           {"Zed", true}});
  l.Write("info", "plain");
  auto got = lines(l.Path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            R"({"Zed":true,"attempt":3,"level":"warn","msg":"studio unreachable",)"
            R"("reason":"Studio took too long to answer.","t":"2025-01-31T09:05:07.042Z"})");
  EXPECT_EQ(got[1], R"({"level":"info","msg":"plain","t":"2025-01-31T09:05:07.042Z"})");
#ifndef _WIN32
  // Directory and file permissions are checked only where POSIX modes exist.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(l.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(Logger, UnencodableFieldLeavesOnlyTheFixedMembers) {
  testing::TempDir tmp;
  Logger l(tmp.path(), "host", nullptr);
  l.SetClock(fixed);
  // The NaN in x also takes the valid y field out of the line.
  l.Write("error", "bad", {{"x", std::numeric_limits<double>::quiet_NaN()}, {"y", 1}});
  EXPECT_EQ(lines(l.Path()), std::vector<std::string>{R"({"level":"error","msg":"bad","t":"2025-01-31T09:05:07.042Z"})"});
}

TEST(Logger, EchoForm) {
  EXPECT_EQ(EchoLine("09:05:07", "warn", "studio unreachable",
                     {{"reason", base::Error("", "Studio took too long to answer.")}}),
            "09:05:07 warn  studio unreachable  reason=Studio took too long to answer.");
  EXPECT_EQ(EchoLine("09:05:07", "info", "m", {}), "09:05:07 info  m");
  EXPECT_EQ(EchoLine("09:05:07", "error", "m", {{"b", 2}, {"a", 1}}), "09:05:07 error m  a=1 b=2");
  std::ostringstream echo;
  Logger l("", "host", &echo);  // echo only
  l.Write("info", "hello", {{"n", "x y"}});
  // No clock is set here, so only the end of the echoed line is predictable.
  EXPECT_TRUE(echo.str().ends_with(" info  hello  n=x y\n")) << echo.str();
}

TEST(Logger, RotatesPastTheLimitKeepingOnePredecessor) {
  testing::TempDir tmp;
  const std::string path = base::JoinPath(tmp.path(), "host.log");
  const std::string old = base::JoinPath(tmp.path(), "host.1.log");
  ASSERT_TRUE(base::WriteFileAtomic(old, "older\n"));
  // A file that a 100-byte line would push past 5 MiB.
  ASSERT_TRUE(base::WriteFileAtomic(path, std::string(kRotateBytes - 50, 'x')));
  Logger l(tmp.path(), "host", nullptr);
  l.SetClock(fixed);
  // The JSON line around a 100-character message is longer than the 50 bytes left, so this write
  // rotates first.
  l.Write("info", std::string(100, 'm'));
  EXPECT_EQ(lines(path).size(), 1u);
  // host.1.log now holds the rotated file, replacing its earlier content.
  EXPECT_EQ(std::filesystem::file_size(old), static_cast<uintmax_t>(kRotateBytes - 50));
  // A line that fits exactly stays in the file.
  l.Write("info", "small");
  EXPECT_EQ(lines(path).size(), 2u);
}

TEST(Logger, FailuresAreSilentAndTheFileReopensAfterClose) {
  testing::TempDir tmp;
  const std::string blocker = base::JoinPath(tmp.path(), "file");
  ASSERT_TRUE(base::WriteFileAtomic(blocker, "x"));
  std::ostringstream echo;
  Logger bad(base::JoinPath(blocker, "logs"), "host", &echo);  // a folder under a file cannot exist
  // The directory cannot be made, yet the echo still receives the line.
  bad.Write("info", "lost");
  EXPECT_NE(echo.str().find("lost"), std::string::npos);

  Logger l(tmp.path(), "tray", nullptr);
  l.Write("info", "one");
  l.Close();
  // Writing after Close reopens the same file in append mode, keeping the first line.
  l.Write("info", "two");
  EXPECT_EQ(lines(l.Path()).size(), 2u);

  Log none;  // no logger at all
  none.Info("nothing", {{"a", 1}});
  none.Close();
}

}  // namespace
}  // namespace corvantis::logx
