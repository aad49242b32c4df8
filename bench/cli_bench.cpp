// Start-up cost of the executable: `corvantis version` as a whole process must stay
// cheap, so roles that need no heavy library never pay for one.
#include <benchmark/benchmark.h>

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
