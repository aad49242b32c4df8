// Fuzzes the router's parsing of relayed requests: the path (URL reference, dot
// segments, query), the headers (signature lookup, lenient base64), the deadline text and
// the body (lenient base64, one exact-number JSON value). Most inputs are signed with the
// right key so that they get past verification and reach body decoding and the handlers.
// It also checks that the route matcher agrees with RE2 on every resolved path.
#include <fuzzer/FuzzedDataProvider.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/timefmt.h"
#include "contract/tunnel_signature.h"
#include "controller/controller.h"
#include "controller/readers.h"

namespace {

using namespace corvantis;

const std::string kToken = "fuzz-control-token-0123456789abcdef";
constexpr int64_t kStart = 1767225600000;
std::atomic<int64_t> nowMs{kStart};

std::shared_ptr<controller::Controller>& ctl() {
  static std::shared_ptr<controller::Controller> c = [] {
    controller::ControllerOptions opts;
    opts.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    auto made = controller::Controller::New(kToken, "host_fuzz", nullptr, true, "/nonexistent/places",
                                            "/nonexistent/inputs", std::move(opts));
    if (!made) std::abort();
    auto c = *made;
    for (size_t i = 0; i < controller::kRouteCount; ++i) {
      c->Install(static_cast<controller::Route>(i), [](controller::ctx& x) -> base::Result<contract::TunnelResponse> {
        // Read the body the way handlers do, so the readers see fuzzed values too.
        const base::Value& body = x.json();
        (void)controller::optInteger(body, "n");
        (void)controller::integerOr(body, "ttl", 3600, 60, 86400);
        (void)controller::strLen(body, "s", 1, 100);
        (void)controller::clampOr(10, 1, 30, controller::jsNumber(body.Find("d")));
        if (auto q = x.query.find("fps"); q != x.query.end() && !q->second.empty()) {
          (void)controller::jsNumberText(q->second.front());
        }
        if (body.IsObject() && body.Find("reject")) return base::Fail(controller::reject(409, "busy", x.path));
        return controller::respond(200, body);
      });
    }
    return c;
  }();
  return c;
}

const std::vector<std::unique_ptr<RE2>>& referencePatterns() {
  static const std::vector<std::unique_ptr<RE2>> res = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const auto& r : controller::RouteTable()) out.push_back(std::make_unique<RE2>("^" + std::string(r.path) + "$"));
    return out;
  }();
  return res;
}

void checkMatcher(const std::string& path) {
  const auto& patterns = controller::RoutePatterns();
  const auto& res = referencePatterns();
  std::vector<std::string> params;
  for (size_t i = 0; i < controller::kRouteCount; ++i) {
    if (patterns[i].Match(path, params) != RE2::FullMatch(path, *res[i])) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "get"};
  static uint64_t counter = 0;

  contract::TunnelRequest r;
  r.id = "fuzz-" + std::to_string(++counter);
  r.method = kMethods[in.ConsumeIntegralInRange<size_t>(0, 4)];
  r.path = in.ConsumeRandomLengthString(300);
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  const int headers = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < headers; ++i) {
    std::string name = in.ConsumeRandomLengthString(30);
    r.headers[name] = in.ConsumeRandomLengthString(60);
  }
  if (flags & 1) r.headers["idempotency-key"] = in.ConsumeRandomLengthString(20);
  // The deadline: a fuzzed text, or a time near now.
  if (flags & 2) {
    r.deadline = in.ConsumeRandomLengthString(40);
  } else {
    r.deadline = base::ISO(nowMs.load() + in.ConsumeIntegralInRange<int64_t>(-1000, 20 * 60000));
  }
  // The body: absent, fuzzed text, or the base64 of fuzzed bytes (to reach the JSON reader).
  std::string rest = in.ConsumeRemainingBytesAsString();
  if (flags & 4) {
    r.body = base::Base64Encode(rest, (flags & 8) ? base::B64::RawURL : base::B64::Std);
  } else if (flags & 8) {
    r.body = rest;
  }
  if (!(flags & 16)) r.headers[std::string(contract::kSignatureHeader)] = contract::TunnelSignatureHeader(kToken, r);

  const contract::TunnelResponse answer = ctl()->Handle(r);
  if (answer.status < 200 || answer.status > 599) __builtin_trap();
  if (answer.body && !base::Base64Decode(*answer.body, base::B64::Std)) __builtin_trap();

  if (auto t = controller::resolveRequestPath(r.path)) checkMatcher(t->path);
  checkMatcher(r.path);
  // Let the ids of this run expire so the replay set stays small.
  nowMs += 21 * 60000;
  return 0;
}
