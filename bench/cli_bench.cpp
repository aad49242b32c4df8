// Start-up cost of the executable: `corvantis version` as a whole process must stay
// cheap, so roles that need no heavy library never pay for one.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"
#include "testing/locations.h"

namespace {

void BM_VersionProcess(benchmark::State& state) {
  corvantis::base::ProcessOptions o;
  o.argv = {corvantis::testing::CorvantisBin(), "version"};
  o.in = corvantis::base::Stdio::Null;
  o.out = corvantis::base::Stdio::Null;
  o.err = corvantis::base::Stdio::Null;
  for (auto _ : state) {
    auto p = corvantis::base::Process::Start(o);
    if (!p || p->Wait() != 0) state.SkipWithError("corvantis version failed");
  }
}
BENCHMARK(BM_VersionProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// `corvantis host status` against a running unpaired host in a private home: start, one
// exchange over the control pipe, exit.
void BM_HostStatusProcess(benchmark::State& state) {
  char tmpl[] = "/tmp/corvantis-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = tmpl;
  const std::string run = dir + "/run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  corvantis::base::ProcessOptions o;
  o.argv = {corvantis::testing::CorvantisBin(), "host", "run"};
  // Nothing listens on the discard port: the unpaired host never calls the service.
  o.env = {{"CORVANTIS_STUDIO_HOST_HOME", dir + "/home"},
           {"XDG_RUNTIME_DIR", run},
           {"CORVANTIS_SERVER", "http://127.0.0.1:9"}};
  o.in = corvantis::base::Stdio::Null;
  o.out = corvantis::base::Stdio::Null;
  o.err = corvantis::base::Stdio::Pipe;
  o.die_with_parent = true;
  auto host = corvantis::base::Process::Start(o);
  std::string echo;
  std::thread drain;
  if (host) {
    // The host says it serves once its control pipe is up; its later log is read and dropped.
    char buf[4096];
    while (echo.find("starting unpaired") == std::string::npos) {
      auto n = host->ReadStderr(buf, sizeof buf);
      if (!n || *n == 0) break;
      echo.append(buf, *n);
    }
    drain = std::thread([&h = *host] {
      char chunk[4096];
      for (;;) {
        auto n = h.ReadStderr(chunk, sizeof chunk);
        if (!n || *n == 0) return;
      }
    });
  }
  if (!host || echo.find("starting unpaired") == std::string::npos) {
    state.SkipWithError("the host did not start");
  } else {
    corvantis::base::ProcessOptions c = o;
    c.argv = {corvantis::testing::CorvantisBin(), "host", "status"};
    c.err = corvantis::base::Stdio::Null;
    c.die_with_parent = false;
    for (auto _ : state) {
      auto p = corvantis::base::Process::Start(c);
      if (!p || p->Wait() != 0) {
        state.SkipWithError("corvantis host status failed");
        break;
      }
    }
  }
  if (host) {
    host->Terminate();
    if (!host->WaitFor(std::chrono::seconds(30))) host->Kill(), host->Wait();
  }
  if (drain.joinable()) drain.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_HostStatusProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same for a process that does nothing, as the floor the machine sets.
void BM_TrueProcess(benchmark::State& state) {
  corvantis::base::ProcessOptions o;
  o.argv = {"/bin/true"};
  for (auto _ : state) {
    auto p = corvantis::base::Process::Start(o);
    if (!p || p->Wait() != 0) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_TrueProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
