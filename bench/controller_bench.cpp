// The router's hot path: verifying and routing one signed relayed request, and the route
// matcher against std::regex (the reference) and RE2 on the 27 route patterns.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/timefmt.h"
#include "contract/tunnel_signature.h"
#include "controller/controller.h"

namespace {

using namespace corvantis;

const std::string kToken = "bench-control-token-0123456789abcdef";
constexpr int64_t kStart = 1767225600000;

// Paths that reach early, middle and late routes, and two that reach none.
const std::vector<std::string>& paths() {
  static const std::vector<std::string> p = {
      "/v1/profiles",
      "/v1/sessions",
      "/v1/sessions/0f8e3c1a-8f7b-4c1e-9d2a-3b4c5d6e7f80/mcp",
      "/v1/sessions/0f8e3c1a-8f7b-4c1e-9d2a-3b4c5d6e7f80/writer-lease/lease_42/renew",
      "/v1/sessions/0f8e3c1a-8f7b-4c1e-9d2a-3b4c5d6e7f80/viewport/stream",
      "/v1/artifacts/art_123/content",
      "/v1/nothing/here",
      "/v1/sessions/0f8e3c1a-8f7b-4c1e-9d2a-3b4c5d6e7f80/viewport/unknown",
  };
  return p;
}

// One signed request after another, each with a fresh id, against a clock that moves one
// second per request so that ids leave the replay set as they would in service.
void handleLoop(benchmark::State& state, const std::string& method, const std::string& path,
                const std::optional<std::string>& body) {
  auto now = std::make_shared<std::atomic<int64_t>>(kStart);
  controller::ControllerOptions opts;
  opts.clock = [now] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now->load())); };
  auto ctl = *controller::Controller::New(kToken, "host_bench", nullptr, true, "/tmp/p", "/tmp/i", std::move(opts));
  for (size_t i = 0; i < controller::kRouteCount; ++i) {
    ctl->Install(static_cast<controller::Route>(i), [](controller::ctx&) -> base::Result<contract::TunnelResponse> {
      return controller::respond(200, base::Json{{"ok", true}});
    });
  }
  constexpr size_t kBatch = 4096;
  std::vector<contract::TunnelRequest> batch(kBatch);
  int64_t next = 0;
  const auto sign = [&] {
    for (size_t i = 0; i < kBatch; ++i) {
      contract::TunnelRequest& r = batch[i];
      r.id = "req-" + std::to_string(next + static_cast<int64_t>(i));
      r.method = method;
      r.path = path;
      r.body = body;
      r.deadline = base::ISO(kStart + (next + static_cast<int64_t>(i)) * 1000 + 30000);
      r.headers = {{"x-corvantis-signature", contract::TunnelSignatureHeader(kToken, r)}};
    }
  };
  sign();
  size_t at = 0;
  for (auto _ : state) {
    if (at == kBatch) {
      state.PauseTiming();
      next += kBatch;
      sign();
      at = 0;
      state.ResumeTiming();
    }
    now->store(kStart + (next + static_cast<int64_t>(at)) * 1000);
    auto answer = ctl->Handle(batch[at++]);
    if (answer.status != 200) state.SkipWithError("request refused");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_HandleSignedGet(benchmark::State& state) {
  handleLoop(state, "GET", "/v1/sessions/0f8e3c1a-8f7b-4c1e-9d2a-3b4c5d6e7f80/viewport/frame", std::nullopt);
}
BENCHMARK(BM_HandleSignedGet);

void BM_HandleSignedPostWithBody(benchmark::State& state) {
  std::string json = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"run_code","arguments":{"code":")";
  json += std::string(2000, 'x');
  json += R"("}}})";
  handleLoop(state, "POST", "/v1/sessions/0f8e3c1a-8f7b-4c1e-9d2a-3b4c5d6e7f80/mcp",
             base::Base64Encode(json, base::B64::Std));
}
BENCHMARK(BM_HandleSignedPostWithBody);

void BM_MatchRoutes(benchmark::State& state) {
  const auto& patterns = controller::RoutePatterns();
  std::vector<std::string> params;
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& p : paths()) {
      for (size_t i = 0; i < controller::kRouteCount; ++i) {
        if (patterns[i].Match(p, params)) {
          found += i;
          break;
        }
      }
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths().size()));
}
BENCHMARK(BM_MatchRoutes);

void BM_MatchRoutesStdRegex(benchmark::State& state) {
  std::vector<std::regex> res;
  for (const auto& r : controller::RouteTable()) res.emplace_back("^" + std::string(r.path) + "$");
  std::smatch m;
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& p : paths()) {
      for (size_t i = 0; i < res.size(); ++i) {
        if (std::regex_match(p, m, res[i])) {
          found += i;
          break;
        }
      }
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths().size()));
}
BENCHMARK(BM_MatchRoutesStdRegex);

void BM_MatchRoutesRE2(benchmark::State& state) {
  std::vector<std::unique_ptr<RE2>> res;
  for (const auto& r : controller::RouteTable()) res.push_back(std::make_unique<RE2>("^" + std::string(r.path) + "$"));
  std::string a, b;
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& p : paths()) {
      for (size_t i = 0; i < res.size(); ++i) {
        const int groups = res[i]->NumberOfCapturingGroups();
        const bool hit = groups == 0   ? RE2::FullMatch(p, *res[i])
                         : groups == 1 ? RE2::FullMatch(p, *res[i], &a)
                                       : RE2::FullMatch(p, *res[i], &a, &b);
        if (hit) {
          found += i;
          break;
        }
      }
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths().size()));
}
BENCHMARK(BM_MatchRoutesRE2);

void BM_ResolveRequestPath(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        controller::resolveRequestPath("/v1/sessions/0f8e3c1a-8f7b-4c1e-9d2a-3b4c5d6e7f80/viewport/stream?fps=30"));
  }
}
BENCHMARK(BM_ResolveRequestPath);

}  // namespace
