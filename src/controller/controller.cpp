/*
 * Runs the controller's request path. A tunnelled request is matched to a route, checked for
 * signature, deadline and replay, has its body decoded, and is passed to the installed handler;
 * the result or error is then turned into an answer. Routes are copied from a fixed table in the
 * constructor and receive handlers through Install, while Plug hands a feature group an Inside
 * view to register with. The mutex mu guards the replay map, the reply cache, the records and the
 * last reported work text. finish deletes the files and closes the viewer peers gathered in an
 * after record, then reports any change in the work list.
 */
#include "controller/controller.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "contract/tunnel_signature.h"
#include "controller/inputs.h"

namespace corvantis::controller {
namespace {

// Falls back to a relative path when the system gives no temporary folder, so New always has a
// folder name.
std::string tempFolder(std::string_view leaf) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = std::filesystem::path();
  return (tmp / "corvantis-studio-host" / leaf).string();
}

}  // namespace

// A request without a body reads as a null value that lives for the whole program, so callers
// always get a valid reference.
const base::Value& ctx::json() const {
  static const base::Value null;
  return body ? *body : null;
}

// Anything but a JSON object, including no body at all, fails with kInvalidRequest, which answer
// turns into 400.
base::Result<const base::Value*> ctx::object() const {
  const base::Value& b = json();
  if (!b.IsObject()) return base::Fail(kInvalidRequest);
  return &b;
}

base::Result<std::shared_ptr<Controller>> Controller::New(std::string control, std::string profileID,
                                                          std::shared_ptr<StudioPort> studio, bool launch,
                                                          std::string placesDir, std::string inputsDir,
                                                          Options opts) {
  // The token length is counted in UTF-16 units, not bytes.
  if (base::UTF16Units(control) < kMinControlToken) return base::Fail(kTokenTooShort);
  // Each missing option receives a default, so later code calls mcpOff and clock without checking
  // them; a zero or negative ready timeout counts as unset.
  if (opts.readyTimeout <= 0) opts.readyTimeout = kDefaultReadyTimeoutMs;
  if (!opts.mcpOff) opts.mcpOff = [](std::string_view) { return false; };
  if (placesDir.empty()) placesDir = tempFolder("places");
  if (inputsDir.empty()) inputsDir = tempFolder("inputs");
  if (!opts.clock) opts.clock = [] { return std::chrono::system_clock::now(); };
  return std::shared_ptr<Controller>(new Controller(std::move(control), std::move(profileID), std::move(studio), launch,
                                                    std::move(placesDir), std::move(inputsDir), std::move(opts)));
}

Controller::Controller(std::string control_, std::string profileID_, std::shared_ptr<StudioPort> studio_, bool launch_,
                       std::string placesDir_, std::string inputsDir_, Options opts)
    : control(std::move(control_)),
      signer(control),
      profileID(std::move(profileID_)),
      studio(std::move(studio_)),
      view(std::move(opts.view)),
      wake(std::move(opts.wake)),
      launch(launch_),
      readyTimeout(opts.readyTimeout),
      mcpOff(std::move(opts.mcpOff)),
      log(std::move(opts.log)),
      placesDir(std::move(placesDir_)),
      inputsDir(std::move(inputsDir_)),
      clock(std::move(opts.clock)),
      onWork(std::move(opts.onWork)),
      inputLimits(opts.inputLimits),
      client(std::move(opts.client)) {
  // Every route starts with the table's method, path, raw and idempotent flags and no handler.
  // Handle passes over a route until Install gives it one.
  const auto& table = RouteTable();
  for (size_t i = 0; i < kRouteCount; ++i) {
    routes[i] = route{table[i].method, table[i].path, table[i].raw, table[i].idempotent, nullptr};
  }
}

// The Route value is used directly as an index into routes, so it must be below kRouteCount.
void Controller::Install(Route r, Handler h) { routes[static_cast<size_t>(r)].handle = std::move(h); }
void Controller::AddPruneStep(std::function<void(int64_t, after&)> step) { pruneSteps.push_back(std::move(step)); }
void Controller::SetWorkList(std::function<base::Json(const controller::records&, int64_t)> list) {
  workList = std::move(list);
}
void Controller::AddStopStep(std::function<void(after&)> step) { stopSteps.push_back(std::move(step)); }
void Controller::Plug(const std::function<void(Inside)>& group) { group(Inside(*this)); }

// The viewer capabilities are offered only when a view was given in the options.
std::vector<std::string> Controller::Capabilities() const {
  std::vector<std::string> out = {"templates", "places", "windows"};
  if (view) out.insert(out.end(), {"stream_rtc", "stream_hd", "rtc_gather", "window_capture"});
  return out;
}

api::Transport& Inside::Client() const {
  // call_once lets many threads ask at the same time. The first builds a default transport only if
  // none was passed in the options, and every later call reuses it.
  std::call_once(c->clientOnce, [ctl = c] {
    if (!ctl->client) ctl->client = std::make_shared<api::Transport>(api::TransportSettings{});
  });
  return *c->client;
}

base::Context Inside::Until(int64_t deadline) const {
  // A deadline already past gives zero time left rather than a negative timeout.
  const auto left = std::chrono::milliseconds(std::max<int64_t>(deadline - Now(), 0));
  return base::Context::Background().WithTimeout(left);
}

int64_t Controller::now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch()).count();
}

contract::TunnelResponse Controller::Handle(const contract::TunnelRequest& req) {
  // A path that cannot be resolved is answered 500 before any route or signature check.
  auto target = resolveRequestPath(req.path);
  if (!target) return refuse(500, "controller_error");

  // The first route whose pattern matches the whole path and whose method is the request's.
  ctx c{req, {}, std::move(target->path), std::move(target->query), std::nullopt, {}, 0};
  const auto& patterns = RoutePatterns();
  const route* rt = nullptr;
  for (size_t i = 0; i < kRouteCount; ++i) {
    // Both must hold; the method is the cheaper test, so it goes first.
    if (routes[i].method != req.method || !routes[i].handle) continue;
    if (!patterns[i].Match(c.path, c.params)) continue;
    rt = &routes[i];
    break;
  }
  // An unknown path is refused 404 before the signature is checked, so this answer needs no valid
  // signature.
  if (rt == nullptr) return refuse(404, "not_found");

  const std::optional<int64_t> deadline = verify(req);
  if (!deadline) return refuse(401, "unauthorized");

  // Raw routes take the decoded bytes as they are, and an absent body gives the empty text. Other
  // routes parse JSON only when a body is present and not empty.
  if (rt->raw) {
    c.raw = lenientBase64(req.body.value_or(""));
  } else if (req.body && !req.body->empty()) {
    // The decoded text lives only until it is read: one buffer per thread serves every
    // request (given back when a large body made it large).
    thread_local std::string decoded;
    lenientBase64(*req.body, decoded);
    auto v = base::Value::Parse(decoded);
    // Past 1 MiB of capacity, swapping with an empty string frees the buffer, so one large body
    // does not keep its memory on the thread.
    if (decoded.capacity() > (size_t{1} << 20)) std::string().swap(decoded);
    if (!v) return refuse(400, "invalid_request");
    c.body = std::move(*v);
  }

  // Expired replay entries and excess cached replies are removed on every request, before the
  // handler runs.
  locked([&](after& a) { prune(a); });
  // The handler gets the sooner of the signed deadline and now plus kHandlerLimitMs.
  c.deadline = std::min(*deadline, now() + kHandlerLimitMs);

  try {
    return answer(c, run(*rt, c));
  } catch (const std::exception& e) {
    log.Error("request handler failed", {{"path", c.path}, {"error", e.what()}});
  } catch (...) {
    log.Error("request handler failed", {{"path", c.path}});
  }
  // A thrown exception is logged and answered 500, the same as an unexplained error.
  return refuse(500, "controller_error");
}

std::optional<int64_t> Controller::verify(const contract::TunnelRequest& req) {
  // A missing or empty signature header fails at once, before any digest is computed.
  const std::string* sig = findHeader(req.headers, contract::kSignatureHeader);
  if (sig == nullptr || sig->empty()) return std::nullopt;
  const base::Digest want = contract::TunnelSignature(signer, req);
  const std::string_view wantBytes(reinterpret_cast<const char*>(want.data()), want.size());
  // The header is read leniently, so the digest matches whether it is sent as standard or URL-safe
  // base64, with or without padding.
  if (!base::ConstantTimeEqual(lenientBase64(*sig), wantBytes)) return std::nullopt;
  const std::optional<int64_t> deadline = base::ParseRFC3339(req.deadline);
  const int64_t t = now();
  // The deadline must lie in the future and no more than kMaxDeadlineAheadMs ahead; a deadline
  // equal to now is refused.
  if (!deadline || *deadline <= t || *deadline - t > kMaxDeadlineAheadMs) return std::nullopt;
  std::lock_guard lock(mu);
  // A request id already in seen is refused. An id stays until prune passes its deadline, and by
  // then that deadline would fail the check above anyway.
  const auto [at, fresh] = seen.emplace(req.id, *deadline);
  if (!fresh) return std::nullopt;  // a replay
  // The expiry queue stores a pointer to the map's key; std::map nodes do not move, so the pointer
  // stays valid until prune erases both entries.
  seenExpiry.emplace(*deadline, &at->first);
  return deadline;
}

base::Result<contract::TunnelResponse> Controller::run(const route& rt, ctx& c) {
  // Only routes marked idempotent look at the key. With no key, or an empty one, the handler
  // simply runs.
  const std::string* found = rt.idempotent ? findHeader(c.request.headers, "idempotency-key") : nullptr;
  if (found == nullptr || found->empty()) return rt.handle(c);
  const std::string& key = *found;
  // The cache key joins method, path and key with spaces, so the same key sent to another path
  // runs afresh.
  std::string cacheKey = c.request.method;
  cacheKey += ' ';
  cacheKey += c.path;
  cacheKey += ' ';
  cacheKey += key;
  {
    std::lock_guard lock(mu);
    if (const contract::TunnelResponse* hit = replies.get(cacheKey)) return *hit;
  }
  auto result = rt.handle(c);
  // Only successful answers below 300 are cached, so a failure or refusal under the same key is
  // tried again next time.
  if (result && result->status < 300) {
    std::lock_guard lock(mu);
    replies.set(cacheKey, *result);
  }
  return result;
}

contract::TunnelResponse Controller::answer(const ctx& c, base::Result<contract::TunnelResponse>&& result) {
  if (result) return std::move(*result);
  const base::Error& err = result.error();
  // A rejection anywhere in the error chain is checked first and keeps its own status, code and
  // session id. Then comes invalid request, then a studio bridge error, which is answered 503.
  if (auto r = asRejection(err)) return refuse(r->status, r->code, r->sessionID);
  if (err.Is(kInvalidRequest)) return refuse(400, "invalid_request");
  if (!StudioErrorKind(err).empty()) return refuse(503, "studio_unavailable");
  log.Warn("request failed", {{"path", c.path}, {"error", err}});
  return refuse(500, "controller_error");
}

void Controller::prune(after& a) {
  const int64_t t = now();
  // Entries leave while the top deadline has passed, and each one removes the matching replay id
  // through its stored key pointer.
  while (!seenExpiry.empty() && seenExpiry.top().first <= t) {
    seen.erase(seen.find(*seenExpiry.top().second));
    seenExpiry.pop();
  }
  // Every pruning step receives the same time and may add files or peers to a for finish to
  // handle.
  for (const auto& step : pruneSteps) step(t, a);
  // Cached replies are dropped oldest first until at most kMaxReplies remain.
  while (replies.len() > kMaxReplies) {
    const std::string oldest = *replies.oldest();
    replies.remove(oldest);
  }
}

void Controller::finish(after& a) {
  // The error_code form of remove ignores failures, so a file that is already gone does not stop
  // the rest.
  for (const std::string& f : a.files) {
    std::error_code ec;
    std::filesystem::remove(f, ec);
  }
  if (view) {
    for (const std::string& p : a.peers) {
      // A failure closing one peer is logged, and the remaining peers are still closed.
      if (auto st = view->Close(p); !st) log.Warn("closing a viewer failed", {{"peer", p}, {"error", st.error()}});
    }
  }
  noticeWork();
}

void Controller::noticeWork() {
  if (!onWork) return;
  bool changed = false;
  {
    std::lock_guard lock(mu);
    // The work list is compared as compact JSON text, so onWork fires only when its content
    // changes, and it is called after the lock is released.
    std::string text = base::DumpCompact(workList ? workList(records, now()) : base::Json::array());
    if (text != reported) {
      reported = std::move(text);
      changed = true;
    }
  }
  if (changed) onWork();
}

base::Json Controller::Work() {
  std::lock_guard lock(mu);
  return workList ? workList(records, now()) : base::Json::array();
}

void Controller::AllowInputs(const std::vector<std::string>& list) {
  // The origin set is built outside the lock and only moved in while holding it.
  std::set<std::string> allowed = origins(list);
  std::lock_guard lock(mu);
  records.origins = std::move(allowed);
}

std::string Controller::WakeTarget() { return wake ? wake->Target() : std::string(); }

void Controller::StopAll() {
  locked([&](after& a) {
    for (const auto& step : stopSteps) step(a);
  });
  // Background work is cancelled only after all stop steps have run.
  background.Cancel();
}

}  // namespace corvantis::controller
