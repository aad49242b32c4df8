// The router's hot path: verifying and routing one signed relayed request, as a whole
// (requests per second of CPU, and p50/p99 of the time each request took) and as the
// parts it is made of; and the route matcher against std::regex (the reference) and RE2
// on the 27 route patterns.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "contract/tunnel_signature.h"
#include "controller/controller.h"

#include "percentiles.h"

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
  // Each request's own time, start to answer; p50 and p99 are taken from these.
  std::vector<int64_t> took;
  took.reserve(1 << 20);
  for (auto _ : state) {
    if (at == kBatch) {
      state.PauseTiming();
      next += kBatch;
      sign();
      at = 0;
      state.ResumeTiming();
    }
    now->store(kStart + (next + static_cast<int64_t>(at)) * 1000);
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = ctl->Handle(batch[at++]);
    const auto t1 = std::chrono::steady_clock::now();
    if (answer.status != 200) state.SkipWithError("request refused");
    benchmark::DoNotOptimize(answer);
    if (took.size() < took.capacity()) took.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  bench::ReportPercentiles(state, took);
}

// The request the parts below work on: the signed GET of BM_HandleSignedGet, or the
// signed POST of BM_HandleSignedPostWithBody.
contract::TunnelRequest signedRequest(bool post) {
  contract::TunnelRequest r;
  r.id = "req-part";
  r.method = post ? "POST" : "GET";
  r.path = post ? "/v1/sessions/0f8e3c1a-8f7b-4c1e-9d2a-3b4c5d6e7f80/mcp"
                : "/v1/sessions/0f8e3c1a-8f7b-4c1e-9d2a-3b4c5d6e7f80/viewport/frame";
  if (post) {
    std::string json = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"run_code","arguments":{"code":")";
    json += std::string(2000, 'x');
    json += R"("}}})";
    r.body = base::Base64Encode(json, base::B64::Std);
  }
  r.deadline = base::ISO(kStart + 30000);
  r.headers = {{"x-corvantis-signature", contract::TunnelSignatureHeader(kToken, r)}};
  return r;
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

// The parts of one request, each as the router does it.

// The signature: the header read, the HMAC-SHA256 over the signed text (with the body's
// SHA-256 in it) and the comparison.
void BM_PartSignature(benchmark::State& state) {
  const contract::TunnelRequest r = signedRequest(state.range(0) != 0);
  const base::HmacSha256Key key(kToken);
  for (auto _ : state) {
    const std::string* sig = controller::findHeader(r.headers, contract::kSignatureHeader);
    const base::Digest want = contract::TunnelSignature(key, r);
    bool ok = base::ConstantTimeEqual(controller::lenientBase64(*sig),
                                      std::string_view(reinterpret_cast<const char*>(want.data()), want.size()));
    if (!ok) state.SkipWithError("signature refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PartSignature)->ArgName("post")->Arg(0)->Arg(1);

// The deadline: its text read as RFC 3339 and held against now.
void BM_PartDeadline(benchmark::State& state) {
  const contract::TunnelRequest r = signedRequest(false);
  for (auto _ : state) {
    auto d = base::ParseRFC3339(r.deadline);
    benchmark::DoNotOptimize(d && *d > kStart && *d - kStart <= controller::kMaxDeadlineAheadMs);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PartDeadline);

// Route matching: the relayed path resolved, then matched against the table in order.
void BM_PartRoute(benchmark::State& state) {
  const contract::TunnelRequest r = signedRequest(state.range(0) != 0);
  const auto& patterns = controller::RoutePatterns();
  std::vector<std::string> params;
  for (auto _ : state) {
    auto target = controller::resolveRequestPath(r.path);
    size_t i = 0;
    while (i < controller::kRouteCount &&
           !(controller::RouteTable()[i].method == r.method && patterns[i].Match(target->path, params))) {
      ++i;
    }
    benchmark::DoNotOptimize(i);
    benchmark::DoNotOptimize(target);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PartRoute)->ArgName("post")->Arg(0)->Arg(1);

// Body decoding: lenient base64, then one JSON value (the POST's 2 KB JSON-RPC call).
void BM_PartBody(benchmark::State& state) {
  const contract::TunnelRequest r = signedRequest(true);
  for (auto _ : state) {
    auto v = base::Value::Parse(controller::lenientBase64(*r.body));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PartBody);

// The answer: a small JSON value encoded, in base64, with its content type.
void BM_PartAnswer(benchmark::State& state) {
  for (auto _ : state) {
    auto a = controller::respond(200, base::Json{{"ok", true}});
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PartAnswer);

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
