// Hot helpers under relayed requests: hashing, HMAC, base64 and exact-number JSON.
#include <benchmark/benchmark.h>

#include <string>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"

namespace {

// Builds the payload once and returns the same string on every call: a session id, a
// 4000-character code string, an integer past the signed 64-bit range, a decimal and a ten-item
// list, about 4.1 KB in all.
const std::string& body() {
  static const std::string b = [] {
    std::string s = R"({"session_id":"0f8e3c1a-8f7b-4c1e-9d2a-3b4c5d6e7f80","arguments":{"code":")";
    s += std::string(4000, 'x');
    s += R"(","n":12345678901234567890,"f":1.25,"list":[1,2,3,4,5,6,7,8,9,10]}})";
    return s;
  }();
  return b;
}

void BM_HmacSha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::base::HmacSha256("secret-key", body()));
  // Throughput is iterations times the payload size, so each benchmark in this file reports bytes
  // of the same input per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_HmacSha256);

void BM_Base64RoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto enc = corvantis::base::Base64Encode(body(), corvantis::base::B64::Std);
    benchmark::DoNotOptimize(corvantis::base::Base64Decode(enc, corvantis::base::B64::Std));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_Base64RoundTrip);

// Our exact-number value against nlohmann's own tree, the reference it is built on.
void BM_ValueParseDump(benchmark::State& state) {
  // Parse then Dump, so the figure covers both directions and compares with the nlohmann pass
  // below on the same text.
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::base::Value::Parse(body())->Dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_ValueParseDump);

void BM_NlohmannParseDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body()).dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_NlohmannParseDump);

}  // namespace
