/*
 * Exercises the POSIX process layer with real shells and sleeps: RunCommand's streams, environment
 * changes, start failures and timeout; then Process itself for the parent-death signal, Kill
 * racing a blocked Wait, the tree guard's group teardown and failure reports, and
 * ReadStdoutUntilExit's grace.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "testing/processes.h"
#include "testing/locations.h"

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

TEST(Process, TheLastChangeOfAVariableHolds) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "echo \"${CV_A-unset} ${CV_B-unset}\""};
  // Changes apply in order and the last one for a name wins: CV_A is set then removed, so it
  // prints unset; CV_B is removed then set, so it prints second.
  o.env = {{"CV_A", "first"}, {"CV_B", std::nullopt}, {"CV_A", std::nullopt}, {"CV_B", "second"}};
  auto r = RunCommand(o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "unset second\n");
}

TEST(Process, ReportsAMissingProgramAndKillsOnTimeout) {
  ProcessOptions missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_FALSE(RunCommand(missing).has_value());
  ProcessOptions slow;
  slow.argv = {"sleep", "60"};
  // The 50 ms watchdog kills a sleep that would run 60 s, and RunCommand turns that into a timeout
  // error instead of an exit code.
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
  // Kill sends SIGKILL to an unguarded child, so Wait gives 128 + 9.
  EXPECT_EQ(p->Wait(), 128 + 9);
}

TEST(Process, KillIsNotHeldUpByAWaitInAnotherThread) {
  ProcessOptions o;
  o.argv = {"sleep", "60"};
  auto p = Process::Start(o);
  ASSERT_TRUE(p);
  int code = -1;
  std::thread waiter([&] { code = p->Wait(); });
  // The waiter may already block in Wait; Wait holds no lock while it waits, so Kill gets through
  // and the waiter sees 137.
  p->Kill();
  waiter.join();
  EXPECT_EQ(code, 128 + 9);
}

constexpr std::chrono::seconds kBound(20);  // generous bound for what should happen soon

// The guard prefix is our binary and its role; Start appends the resolved program and its
// arguments.
std::vector<std::string> treeGuard() { return {testing::CorvantisBin(), std::string(kTreeGuardRole)}; }

// Reads one line from the child's standard output.
std::string readLine(Process& p) {
  std::string line;
  char c;
  while (true) {
    auto n = p.ReadStdout(&c, 1);
    // A read error or the end of the stream returns whatever partial line was read.
    if (!n || *n == 0 || c == '\n') return line;
    line += c;
  }
}

TEST(Process, TreeGuardEndsTheWholeGroupWithTheChild) {
  // The shell leaves a sleep behind in its group and then becomes the child proper; the
  // child ends by Kill, or by itself when its standard input closes.
  struct Case {
    const char* name;
    bool kill;
    int code;
  } cases[] = {{"killed", true, 128 + 9}, {"exits by itself", false, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o;
    o.argv = {"sh", "-c", "sleep 300 & echo $! $$; read line; exit 5"};
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.tree_guard = treeGuard();
    auto p = Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    int left = 0, child = 0;
    std::istringstream(readLine(*p)) >> left >> child;
    ASSERT_GT(left, 0);
    ASSERT_GT(child, 0);
    testing::Watched leftover(left);
    testing::Watched shell(child);
    // The guard made the shell a group leader, so its pid is also the group id.
    ASSERT_EQ(testing::GroupMembers(child).size(), 2u) << "the child and its sleep share a group of their own";
    if (c.kill) {
      p->Kill();
    } else {
      p->CloseStdin();
    }
    EXPECT_TRUE(shell.Ended(kBound));
    EXPECT_TRUE(leftover.Ended(kBound)) << "the sleep outlived the child";
    EXPECT_EQ(p->Wait(), c.code);
    EXPECT_TRUE(testing::GroupMembers(child).empty());
    // Nothing holds the output open any more.
    char buf[64];
    // A read error would yield 99 and fail this check.
    EXPECT_EQ(p->ReadStdout(buf, sizeof buf).value_or(99), 0u);
  }
}

TEST(Process, TreeGuardReportsStartFailures) {
  struct Case {
    std::vector<std::string> guard;
    std::string program;
    std::string message;
  } cases[] = {
      {treeGuard(), "/nonexistent/program", "cannot start /nonexistent/program: No such file or directory"},
      {{"/nonexistent/guard", "--tree-guard"}, "sleep", "cannot start /nonexistent/guard: No such file or directory"},
  };
  // In the first case the guard starts but cannot exec the program and reports a negative errno,
  // so the error names the program; in the second the guard itself cannot exec, so it names the
  // guard.
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = {c.program, "60"};
    o.tree_guard = c.guard;
    auto p = Process::Start(o);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.message);
  }
}

TEST(Process, ReadingUntilExitEndsAfterTheGraceThoughADescendantHoldsTheOutput) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 300 & echo $!"};
  o.out = Stdio::Pipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  std::string out;
  char buf[64];
  for (;;) {
    // The 200 ms grace starts once the shell exits; a plain ReadStdout would block until the 300 s
    // sleep closed the pipe.
    auto n = p->ReadStdoutUntilExit(buf, sizeof buf, std::chrono::milliseconds(200));
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(p->Wait(), 0);
  testing::Watched leftover(std::stoi(out));
  EXPECT_FALSE(leftover.Ended(std::chrono::milliseconds(0))) << "the sleep still holds the output";
}

}  // namespace
}  // namespace corvantis::base
