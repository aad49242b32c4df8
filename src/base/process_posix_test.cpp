#include <gtest/gtest.h>

#include "base/process.h"

namespace corvantis::base {
namespace {

TEST(Process, RunsAChildWithInputEnvironmentAndExitCode) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "cat; echo \"$CV_TEST\" >&2; exit 7"};
  o.env = {{"CV_TEST", "hello"}};
  auto r = RunCommand(o, "in and out");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "in and out");
  EXPECT_EQ(r->err, "hello\n");
  EXPECT_EQ(r->exit_code, 7);
}

TEST(Process, ReportsAMissingProgramAndKillsOnTimeout) {
  ProcessOptions missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_FALSE(RunCommand(missing).has_value());
  ProcessOptions slow;
  slow.argv = {"sleep", "60"};
  auto r = RunCommand(slow, {}, std::chrono::milliseconds(50));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "timeout");
}

}  // namespace
}  // namespace corvantis::base
