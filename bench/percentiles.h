// The p50 and p99 of the times a benchmark took per item, as the counters "p50_us" and
// "p99_us".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvantis::bench {

// `took` holds one time per item, in nanoseconds; it is reordered.
inline void ReportPercentiles(benchmark::State& state, std::vector<int64_t>& took) {
  if (took.empty()) return;
  const auto pct = [&](double p) {
    const size_t k = std::min(took.size() - 1, static_cast<size_t>(p * static_cast<double>(took.size())));
    std::nth_element(took.begin(), took.begin() + static_cast<std::ptrdiff_t>(k), took.end());
    return static_cast<double>(took[k]) / 1000.0;
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

}  // namespace corvantis::bench
