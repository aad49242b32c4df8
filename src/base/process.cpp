/*
 * Runs a child to its end with all three standard streams piped: one thread feeds the input and
 * then closes it, one drains standard error, a watchdog kills the child once the limit passes, and
 * the calling thread drains standard output before reaping.
 */
#include "base/process.h"

#include <thread>

#include "base/signal.h"

namespace corvantis::base {

Result<CommandOutput> RunCommand(ProcessOptions opts, std::string_view input, std::chrono::milliseconds limit) {
  opts.in = Stdio::Pipe;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  auto p = Process::Start(opts);
  if (!p) return Fail(p.error());
  std::string in(input);
  std::jthread feeder([&] {
    (void)p->Write(in);
    p->CloseStdin();
  });
  Signal finished;
  bool killed = false;
  std::jthread watchdog([&] {
    if (!finished.WaitFor(limit)) {
      killed = true;
      p->Kill();
    }
  });
  CommandOutput result;
  std::jthread errReader([&] {
    char buf[8192];
    for (;;) {
      auto n = p->ReadStderr(buf, sizeof buf);
      if (!n || *n == 0) break;
      result.err.append(buf, *n);
    }
  });
  char buf[8192];
  for (;;) {
    auto n = p->ReadStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    result.out.append(buf, *n);
  }
  errReader.join();
  feeder.join();
  int code = p->Wait();
  // Fired only after the reap, so the watchdog has either killed already or gives up; `killed` is
  // read only after its join.
  finished.Fire();
  watchdog.join();
  if (killed) return Fail("timeout", opts.argv[0] + " ran longer than its limit");
  result.exit_code = code;
  return result;
}

}  // namespace corvantis::base
