// One tool call through the MCP endpoint, as the host serves it: a signed "tools/call" on a
// ready session, with a fresh request id and operation key each time, through verification,
// routing, the grant, the refresh against Studio, dispatch, the operation's task, completion
// and the answer. Studio here answers at once from inside the process, so the figure is the
// host's own overhead. The clock moves one second per call, so that ended operations leave
// after their hour as they do in service.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "contract/tunnel_signature.h"
#include "controller/controller.h"
#include "controller/sessions.h"

#include "percentiles.h"

namespace {

using namespace corvantis;

const std::string kToken = "bench-control-token-0123456789abcdef";
constexpr int64_t kStart = 1767225600000;
constexpr int64_t kStepMs = 1000;

// A Studio with one editor that answers every call at once.
class InstantStudio final : public studio::Port {
 public:
  base::Result<studio::ToolResult> Call(const base::Context&, std::string_view, base::Value::Object,
                                        std::chrono::milliseconds) override {
    studio::ToolResult r;
    r.fields.emplace("content", base::Value::MakeArray({base::Value::MakeObject(
                                    {{"type", base::Value::String("text")}, {"text", base::Value::String("ok")}})}));
    r.fields.emplace("isError", base::Value::Bool(false));
    return r;
  }
  int Close(const studio::Launch&) override { return 0; }
  base::Result<std::optional<studio::Identity>> Identify(const base::Context&, std::string_view) override {
    return std::optional<studio::Identity>(studio::Identity{"156", "1818", "13058", "156", "User", "Obby"});
  }
  base::Status OpenFile(const std::string&) override { return base::Ok(); }
  base::Status OpenPlace(std::string_view, std::string_view) override { return base::Ok(); }
  void Reconnect() override {}
  base::Result<std::vector<studio::Open>> Studios(const base::Context&) override {
    return std::vector<studio::Open>{{"e1", "edit", "", "Obby (placeId: 1818)"}};
  }
  base::Result<std::vector<base::Value>> Tools(const base::Context&) override { return std::vector<base::Value>{}; }
};

// The host's controller with its routes, a clock the benchmark moves, and signed requests.
class Host {
 public:
  Host() {
    controller::ControllerOptions opts;
    opts.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now.load())); };
    ctl = *controller::Controller::New(kToken, "host_bench", std::make_shared<InstantStudio>(), false, "/tmp/p",
                                       "/tmp/i", std::move(opts));
    controller::InstallSessions(*ctl);
  }

  contract::TunnelRequest request(const std::string& method, const std::string& path, const std::string& body,
                                  std::map<std::string, std::string> headers = {}) {
    contract::TunnelRequest r;
    r.id = "req-" + std::to_string(++ids);
    r.method = method;
    r.path = path;
    if (!body.empty()) r.body = base::Base64Encode(body, base::B64::Std);
    r.deadline = base::ISO(now.load() + 30000);
    r.headers = std::move(headers);
    r.headers["x-corvantis-signature"] = contract::TunnelSignatureHeader(kToken, r);
    return r;
  }
  base::Json send(const std::string& method, const std::string& path, const base::Json& body = nullptr,
                  std::map<std::string, std::string> headers = {}) {
    auto answer = ctl->Handle(request(method, path, body.is_null() ? "" : body.dump(), std::move(headers)));
    auto text = base::Base64Decode(answer.body.value_or(""), base::B64::Std);
    base::Json j = base::Json::parse(text.value_or(""), nullptr, false);
    return answer.status < 300 && !j.is_discarded() ? j : base::Json();
  }

  // A ready full-Studio session with a writer lease and an access token.
  bool open() {
    auto conn = send("POST", "/v1/connections", {{"profile_id", "host_bench"}, {"expected_roblox_user_id", "156"}});
    auto ws = send("POST", "/v1/workspaces",
                   {{"kind", "live_cloud_place"},
                    {"target", {{"place_id", "1818"}, {"universe_id", "13058"}, {"creator", {{"type", "user"}, {"id", "156"}}}}}});
    if (conn.is_null() || ws.is_null()) return false;
    auto s = send("POST", "/v1/sessions", {{"connection_id", conn["id"]}, {"workspace_id", ws["id"]}, {"ttl_seconds", 86400}});
    if (s.value("status", "") != "ready") return false;
    session = s["id"];
    auto lease = send("POST", "/v1/sessions/" + session + "/writer-lease", {{"expected_generation", 1}});
    if (lease.is_null()) return false;
    leaseID = lease["id"];
    fence = lease["fence"];
    return access();
  }
  // Keeps the lease and the token alive: a renewal every 30 s and a new token every 5 minutes.
  bool keepAlive(int64_t calls) {
    if (calls % 30 == 0 &&
        send("POST", "/v1/sessions/" + session + "/writer-lease/" + leaseID + "/renew",
             {{"expected_generation", 1}, {"expected_fence", fence}})
            .is_null()) {
      return false;
    }
    return calls % 300 != 0 || access();
  }

  std::atomic<int64_t> now{kStart};
  std::shared_ptr<controller::Controller> ctl;
  std::string session, leaseID, authorization;
  int64_t fence = 0;
  int64_t ids = 0;

 private:
  bool access() {
    auto a = send("POST", "/v1/sessions/" + session + "/access",
                  {{"expected_generation", 1}, {"lease_id", leaseID}, {"expected_lease_fence", fence}, {"ttl_seconds", 600}});
    if (a.is_null()) return false;
    authorization = "Bearer " + a["access_token"].get<std::string>();
    return true;
  }
};

void BM_McpToolCall(benchmark::State& state) {
  Host host;
  if (!host.open()) {
    state.SkipWithError("the session did not open");
    return;
  }
  const std::string path = "/v1/sessions/" + host.session + "/mcp";
  std::vector<int64_t> took;
  took.reserve(1 << 20);
  int64_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++calls;
    host.now += kStepMs;
    if (!host.keepAlive(calls)) state.SkipWithError("the lease or the token was lost");
    const std::string body =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(calls) +
        R"(,"method":"tools/call","params":{"name":"execute_luau","arguments":{"code":"return 1"},"_meta":{"remote_roblox_studio.operation_key":"op-key-)" +
        std::to_string(calls) + R"("}}})";
    const contract::TunnelRequest req = host.request("POST", path, body, {{"authorization", host.authorization}});
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    auto answer = host.ctl->Handle(req);
    const auto t1 = std::chrono::steady_clock::now();
    if (answer.status != 200) state.SkipWithError("the call was refused");
    benchmark::DoNotOptimize(answer);
    if (took.size() < took.capacity()) took.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  bench::ReportPercentiles(state, took);
}
BENCHMARK(BM_McpToolCall)->UseRealTime();

}  // namespace
