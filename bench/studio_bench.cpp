// Listing this user's processes the way the Studio functions do (a full /proc pass reading
// the id, executable, start time and command line of each), against libproc2 (procps) reading
// the same fields of the same processes. Set-up starts 300 idle processes, a desktop's /proc.
#include <benchmark/benchmark.h>
#include <libproc2/pids.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/process.h"
#include "studio/install.h"
#include "studio/launch.h"

namespace {

// 300 idle children for the whole run, ended when the program ends.
class Idle {
 public:
  Idle() {
    for (int i = 0; i < 300; ++i) {
      corvantis::base::ProcessOptions o;
      o.argv = {"/bin/sleep", "1000"};
      o.in = o.out = o.err = corvantis::base::Stdio::Null;
      o.die_with_parent = true;
      if (auto p = corvantis::base::Process::Start(o)) children_.push_back(std::make_unique<corvantis::base::Process>(std::move(*p)));
    }
  }
  ~Idle() {
    for (auto& c : children_) c->Kill();
    for (auto& c : children_) c->Wait();
  }
  size_t size() const { return children_.size(); }

 private:
  std::vector<std::unique_ptr<corvantis::base::Process>> children_;
};

Idle& idle() {
  static Idle i;
  return i;
}

void BM_ListProcessesOurs(benchmark::State& state) {
  idle();
  size_t n = 0;
  for (auto _ : state) {
    auto all = corvantis::studio::ListProcesses("");
    n = all.size();
    benchmark::DoNotOptimize(all);
  }
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ListProcessesOurs)->Unit(benchmark::kMillisecond);

// What the watch does every few seconds when Studio is not installed: look for the processes
// named like Studio, once afresh and then with the list it keeps.
void BM_LookForStudioFresh(benchmark::State& state) {
  idle();
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::studio::ListProcesses(corvantis::studio::kStudioExe));
}
BENCHMARK(BM_LookForStudioFresh)->Unit(benchmark::kMicrosecond);

void BM_LookForStudioKept(benchmark::State& state) {
  idle();
  // The watch's pace: a listing every 2 s.
  auto now = std::chrono::steady_clock::now();
  corvantis::studio::ProcessNames names([&] { return now; });
  for (auto _ : state) {
    now += std::chrono::seconds(2);
    benchmark::DoNotOptimize(names.List(corvantis::studio::kStudioExe));
  }
}
BENCHMARK(BM_LookForStudioKept)->Unit(benchmark::kMicrosecond);

void BM_ListProcessesLibproc2(benchmark::State& state) {
  idle();
  enum pids_item items[] = {PIDS_ID_PID, PIDS_EXE, PIDS_TICS_BEGAN, PIDS_CMDLINE_V};
  enum { kPid, kExe, kBegan, kCmdline };
  pids_info* info = nullptr;
  if (procps_pids_new(&info, items, 4) < 0) {
    state.SkipWithError("procps_pids_new failed");
    return;
  }
  unsigned uid = ::geteuid();
  size_t n = 0;
  for (auto _ : state) {
    pids_fetch* f = procps_pids_select(info, &uid, 1, PIDS_SELECT_UID);
    if (f == nullptr) {
      state.SkipWithError("procps_pids_select failed");
      break;
    }
    n = static_cast<size_t>(f->counts->total);
    for (int i = 0; i < f->counts->total; ++i) {
      pids_stack* s = f->stacks[i];
      benchmark::DoNotOptimize(PIDS_VAL(kPid, s_int, s, info));
      benchmark::DoNotOptimize(PIDS_VAL(kExe, str, s, info));
      benchmark::DoNotOptimize(PIDS_VAL(kBegan, ull_int, s, info));
      benchmark::DoNotOptimize(PIDS_VAL(kCmdline, strv, s, info));
    }
  }
  procps_pids_unref(&info);
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ListProcessesLibproc2)->Unit(benchmark::kMillisecond);

}  // namespace
