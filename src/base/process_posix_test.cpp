#include <gtest/gtest.h>

#include <optional>
#include <thread>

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

TEST(Process, ChildThatDiesWithParentOutlivesTheThreadThatStartedIt) {
  ProcessOptions o;
  o.argv = {"sleep", "60"};
  o.in = Stdio::Pipe;
  o.die_with_parent = true;
  std::optional<Process> p;
  std::thread([&] { p.emplace(std::move(Process::Start(o).value())); }).join();
  // The starting thread has ended; the child must still run. Closing its standard input
  // would not end sleep, so a quick exit here can only be the parent-death signal.
  EXPECT_FALSE(p->WaitFor(std::chrono::milliseconds(300)).has_value());
  p->Kill();
  EXPECT_EQ(p->Wait(), 128 + 9);
}

TEST(Process, KillIsNotHeldUpByAWaitInAnotherThread) {
  ProcessOptions o;
  o.argv = {"sleep", "60"};
  auto p = Process::Start(o);
  ASSERT_TRUE(p);
  int code = -1;
  std::thread waiter([&] { code = p->Wait(); });
  p->Kill();
  waiter.join();
  EXPECT_EQ(code, 128 + 9);
}

}  // namespace
}  // namespace corvantis::base
