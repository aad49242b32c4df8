// Fuzzes the controller with relayed requests: the router's parsing (URL reference, dot
// segments, query, headers, signature lookup, lenient base64, the deadline text, one
// exact-number JSON value) and the real route groups of profiles to access (connections,
// uploads, workspaces, sessions, their lifecycle, writer leases and access) over an
// in-process Studio with a fixed scene. The other routes get a generic handler that reads
// the body the way handlers do, so the readers are fuzzed too.
//
// One input is up to 12 requests against a fresh controller, so that a seed can build its way
// connect -> workspace -> session -> lease -> access. In paths, header values and bodies,
// "{c}", "{u}", "{w}", "{s}" and "{l}" stand for the newest connection, upload, workspace,
// session and lease id answered so far in the input, "{a}" for the newest access token and
// "{o}" for the newest operation id an MCP call answered. Most requests are signed with the right
// key so that they get past verification. The input's layout (fuzz/corpus/controller_handle.py
// writes seeds in it):
//   count of requests, 1 to 12                         (integral)
//   per request:
//     method, one of kMethods                          (integral)
//     path, at most 300 characters                     (string)
//     flags                                            (integral, 1 byte)
//     with flags & 32: seconds the clock moves first   (integral, 2 bytes)
//     count of extra headers, 0 to 3                   (integral)
//     each header's name and value                     (strings)
//     with flags & 1: the idempotency key              (string)
//     with flags & 2: the deadline as text             (string)
//     else: the deadline in ms from now, -1000 to 1,200,000 (integral)
//     the body                                         (string)
// Flags: 4 the body is sent as base64 (8: URL-safe, unpadded), else 8 the body text is sent
// as is, else none; 16 unsigned; 64 Studio fails to list its editors for this request.
//
// Checks: every answer has a status from 200 to 599 and a base64 body; an unsigned request
// is never answered 2xx; a request routed to the real groups is never 500; the route
// matcher agrees with RE2 on every path.
#include <fuzzer/FuzzedDataProvider.h>
#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/timefmt.h"
#include "contract/tunnel_signature.h"
#include "controller/controller.h"
#include "controller/readers.h"
#include "controller/sessions.h"
#include "studio/errors.h"
#include "studio/port.h"

namespace {

using namespace corvantis;
namespace fs = std::filesystem;

const std::string kToken = "fuzz-control-token-0123456789abcdef";
constexpr int64_t kStart = 1767225600000;
constexpr int kMaxRequests = 12;
constexpr size_t kMaxBody = 1 << 17;
const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "get"};

// A Studio in this process: a fixed scene of editors (a cloud place, a place file and one
// Studio cannot identify); opening a place or a file adds an editor, closing a launch removes
// it. Tool calls answer a harmless text.
class FakeStudio final : public studio::Port {
 public:
  FakeStudio() {
    editors = {
        {{"w1", "edit", "", "Obby (placeId: 1818)"}, studio::Identity{"156", "1818", "13058", "77", "User", "Obby"}},
        {{"w2", "edit", "Baseplate.rbxlx", ""}, studio::Identity{"156", "0", "0", "156", "User", ""}},
        {{"w3", "play", "", "Mystery"}, std::nullopt},
    };
  }

  // Tool calls: the editor list, a save's receipt, and "ok" for anything else.
  base::Result<studio::ToolResult> Call(const base::Context&, std::string_view tool, base::Value::Object,
                                        std::chrono::milliseconds) override {
    std::string text = "ok";
    if (tool == "list_roblox_studios") {
      text = R"({"studios":[{"id":"w1","mode":"edit"},{"id":"w2","mode":"edit","file":"Baseplate.rbxlx"},null]})";
    } else if (tool == "save_place") {
      text = R"({"status":"Saved","location":"Cloud","version":3})";
    }
    studio::ToolResult r;
    base::Value::Object block;
    block["type"] = base::Value::String("text");
    block["text"] = base::Value::String(std::move(text));
    r.fields["content"] = base::Value::MakeArray({base::Value::MakeObject(std::move(block))});
    return r;
  }
  int Close(const studio::Launch& launch) override {
    std::lock_guard lock(mu);
    const std::string file = launch.Path.empty() ? "" : fs::path(launch.Path).filename().string();
    for (auto it = editors.begin(); it != editors.end(); ++it) {
      if (!it->launched) continue;
      if ((!launch.PlaceID.empty() && it->id && it->id->PlaceID == launch.PlaceID) ||
          (!file.empty() && it->open.File == file)) {
        editors.erase(it);
        return 1;
      }
    }
    return 0;
  }
  base::Result<std::optional<studio::Identity>> Identify(const base::Context&, std::string_view nativeID) override {
    std::lock_guard lock(mu);
    for (const editor& e : editors) {
      if (e.open.NativeID == nativeID) return e.id;
    }
    return std::optional<studio::Identity>();
  }
  base::Status OpenFile(const std::string& path) override {
    std::lock_guard lock(mu);
    add({"", "edit", fs::path(path).filename().string(), ""}, studio::Identity{"156", "0", "0", "156", "User", ""});
    return base::Ok();
  }
  base::Status OpenPlace(std::string_view placeID, std::string_view universeID) override {
    {
      std::lock_guard lock(mu);
      add({"", "edit", "", "Launched (placeId: " + std::string(placeID) + ")"},
          studio::Identity{"156", std::string(placeID), std::string(universeID), "77", "User", ""});
      ++placesOpened;
    }
    cv.notify_all();
    return base::Ok();
  }
  void Reconnect() override {}
  base::Result<std::vector<studio::Open>> Studios(const base::Context&) override {
    std::lock_guard lock(mu);
    if (failing) return base::Fail(studio::MakeError(studio::kUnavailable, "StudioMCP exited"));
    std::vector<studio::Open> out;
    for (const editor& e : editors) out.push_back(e.open);
    return out;
  }
  base::Result<std::vector<base::Value>> Tools(const base::Context&) override {
    std::vector<base::Value> tools;
    for (const char* name : {"list_roblox_studios", "execute_luau", "save_place"}) {
      tools.push_back(base::Value::MakeObject({{"name", base::Value::String(name)}}));
    }
    return tools;
  }

  void fail(bool on) {
    std::lock_guard lock(mu);
    failing = on;
  }
  // Waits until `n` places were opened: the controller opens them on a task of its own, and
  // the next request must see the same scene every run.
  void waitPlacesOpened(int n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return placesOpened >= n; })) __builtin_trap();
  }

 private:
  struct editor {
    studio::Open open;
    std::optional<studio::Identity> id;
    bool launched = false;
  };
  void add(studio::Open open, std::optional<studio::Identity> id) {
    open.NativeID = "launch-" + std::to_string(++launches);
    editors.push_back(editor{std::move(open), std::move(id), true});
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<editor> editors;
  int launches = 0;
  int placesOpened = 0;
  bool failing = false;
};

// The folder for places and inputs, made once per process and removed at its end.
const std::string& folder() {
  static const struct made {
    made() {
      path = (fs::temp_directory_path() / "corvantis-fuzz-XXXXXX").string();
      if (mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~made() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    std::string path;
  } dir;
  return dir.path;
}

// Removes what the input's uploads and templates wrote.
void emptyFolder() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder(), ec)) fs::remove_all(e.path(), ec);
}

void installGeneric(controller::Controller& c, controller::Route r) {
  c.Install(r, [](controller::ctx& x) -> base::Result<contract::TunnelResponse> {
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

// The route a request reaches, if any.
std::optional<size_t> routeOf(const contract::TunnelRequest& r) {
  auto t = controller::resolveRequestPath(r.path);
  if (!t) return std::nullopt;
  std::vector<std::string> params;
  for (size_t i = 0; i < controller::kRouteCount; ++i) {
    if (controller::RouteTable()[i].method == r.method && controller::RoutePatterns()[i].Match(t->path, params)) {
      return i;
    }
  }
  return std::nullopt;
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The newest ids answered, by placeholder.
struct ids {
  std::map<char, std::string> newest;

  std::string fill(std::string s) const {
    if (s.find('{') == std::string::npos) return s;
    for (const auto& [k, v] : newest) replaceAll(s, std::string{'{', k, '}'}, v);
    return s;
  }
  // Learns the id an answer names, by the answer's shape.
  void learn(const contract::TunnelResponse& a) {
    if (a.status != 200 || !a.body) return;
    auto text = base::Base64Decode(*a.body, base::B64::Std);
    if (!text) return;
    auto v = base::Value::Parse(*text);
    if (!v || !v->IsObject()) return;
    if (const base::Value* token = v->Find("access_token"); token != nullptr && token->IsString()) {
      newest['a'] = token->AsString();
      return;
    }
    if (const base::Value* result = v->Find("result"); result != nullptr && result->IsObject()) {
      const base::Value* meta = result->Find("_meta");
      const base::Value* op = meta != nullptr && meta->IsObject() ? meta->Find("remote_roblox_studio.operation_id") : nullptr;
      if (op != nullptr && op->IsString()) newest['o'] = op->AsString();
      return;
    }
    const base::Value* id = v->Find("id");
    if (id == nullptr || !id->IsString()) return;
    const base::Value* data = v->Find("data");
    char k = 0;
    if (v->Find("fence") != nullptr) {
      k = 'l';
    } else if (v->Find("format") != nullptr) {
      k = 'u';
    } else if (v->Find("relaunches") != nullptr) {
      k = 's';
    } else if (data != nullptr && data->IsObject() && data->Find("expected_roblox_user_id") != nullptr) {
      k = 'c';
    } else if (data != nullptr && data->IsObject() && data->Find("kind") != nullptr) {
      k = 'w';
    }
    if (k != 0) newest[k] = id->AsString();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::atomic<int64_t> nowMs{kStart};
  auto studio = std::make_shared<FakeStudio>();
  controller::ControllerOptions opts;
  opts.clock = [&nowMs] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
  auto made = controller::Controller::New(kToken, "host_fuzz", studio, true, folder() + "/places",
                                          folder() + "/inputs", std::move(opts));
  if (!made) std::abort();
  controller::Controller& ctl = **made;
  controller::InstallSessions(ctl);
  installGeneric(ctl, controller::Route::WakeComputer);
  for (size_t i = static_cast<size_t>(controller::Route::Access) + 1; i < controller::kRouteCount; ++i) {
    installGeneric(ctl, static_cast<controller::Route>(i));
  }
  std::optional<controller::Inside> inside;
  ctl.Plug([&](controller::Inside i) { inside.emplace(i); });

  ids seen;
  std::set<std::string> launched;  // cloud sessions the controller asked Studio to open
  const int count = in.ConsumeIntegralInRange<int>(1, kMaxRequests);
  for (int n = 0; n < count && in.remaining_bytes() > 0; ++n) {
    contract::TunnelRequest r;
    r.id = "fuzz-" + std::to_string(n);
    r.method = kMethods[in.ConsumeIntegralInRange<size_t>(0, std::size(kMethods) - 1)];
    r.path = seen.fill(in.ConsumeRandomLengthString(300));
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    if (flags & 32) nowMs += int64_t{in.ConsumeIntegral<uint16_t>()} * 1000;
    const int headers = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < headers; ++i) {
      std::string name = in.ConsumeRandomLengthString(30);
      r.headers[name] = seen.fill(in.ConsumeRandomLengthString(60));
    }
    if (flags & 1) r.headers["idempotency-key"] = in.ConsumeRandomLengthString(20);
    // The deadline: a fuzzed text, or a time near now.
    if (flags & 2) {
      r.deadline = in.ConsumeRandomLengthString(40);
    } else {
      r.deadline = base::ISO(nowMs.load() + in.ConsumeIntegralInRange<int64_t>(-1000, 20 * 60000));
    }
    // The body: absent, fuzzed text, or the base64 of fuzzed bytes (to reach the JSON reader).
    const std::string body = seen.fill(in.ConsumeRandomLengthString(kMaxBody));
    if (flags & 4) {
      r.body = base::Base64Encode(body, (flags & 8) ? base::B64::RawURL : base::B64::Std);
    } else if (flags & 8) {
      r.body = body;
    }
    const bool sign = !(flags & 16);
    if (sign) r.headers[std::string(contract::kSignatureHeader)] = contract::TunnelSignatureHeader(kToken, r);

    studio->fail(flags & 64);
    const contract::TunnelResponse answer = ctl.Handle(r);
    studio->fail(false);
    if (answer.status < 200 || answer.status > 599) __builtin_trap();
    if (answer.body && !base::Base64Decode(*answer.body, base::B64::Std)) __builtin_trap();
    if (!sign && answer.status < 300) __builtin_trap();
    const auto route = routeOf(r);
    if (route && *route >= 1 && *route <= static_cast<size_t>(controller::Route::Access) && answer.status == 500) {
      __builtin_trap();
    }
    seen.learn(answer);

    // Let the places the controller opens on tasks of their own open before the next request.
    inside->Locked([&](controller::records& rec, controller::after&) {
      std::as_const(rec.sessions).each([&](const std::string& id, const controller::session& s) {
        if (s.launchedAt && s.target.kind == controller::targetKind::cloud) launched.insert(id);
      });
    });
    studio->waitPlacesOpened(static_cast<int>(launched.size()));

    if (auto t = controller::resolveRequestPath(r.path)) checkMatcher(t->path);
    checkMatcher(r.path);
  }
  ctl.StopAll();
  emptyFolder();
  return 0;
}
