// The controller serves every request the service relays to this computer: it finds the
// route, verifies the request's signature, deadline and id, decodes the body, prunes
// old state, runs the route's handler under a deadline and turns the result into the
// answer. One lock, `mu`, guards all its state; handlers take it for short steps only
// and never hold it while calling Studio, the view helper, the network or the files.
//
// Route groups plug in through the setup calls (Install, AddPruneStep, SetWorkList,
// AddStopStep), made before the first request is served.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "api/transport.h"
#include "contract/records.h"
#include "controller/answers.h"
#include "controller/fetch.h"
#include "controller/ordered.h"
#include "controller/ports.h"
#include "controller/request_path.h"
#include "controller/routes.h"
#include "controller/state.h"
#include "logx/logx.h"

namespace corvantis::controller {

inline const base::Sentinel kTokenTooShort{"", "controller: control token too short"};

// A control token must be at least this many UTF-16 code units long.
inline constexpr size_t kMinControlToken = 32;
// How far ahead a request's deadline may lie (16 minutes).
inline constexpr int64_t kMaxDeadlineAheadMs = 960000;
// The longest a handler may work on one request (10 minutes).
inline constexpr int64_t kHandlerLimitMs = 600000;
// How many answers the idempotency cache keeps.
inline constexpr size_t kMaxReplies = 1000;
inline constexpr int64_t kDefaultReadyTimeoutMs = 180000;

// What a handler gets of one request.
struct ctx {
  const contract::TunnelRequest& request;  // as relayed
  std::vector<std::string> params;         // the pattern's groups, in order
  std::string path;                        // the normalised escaped path that was routed
  Query query;
  std::optional<base::Value> body;  // other routes: the JSON value, or nothing for an empty body
  std::string raw;                  // raw routes: the body's bytes
  int64_t deadline = 0;             // Unix ms by which the handler's work must end

  // The body, or null when it was empty.
  const base::Value& json() const;
  // The body as an object; anything else is the invalid-request error.
  base::Result<const base::Value*> object() const;
};

// A handler answers, or fails with a rejection (reject), the invalid-request error, a
// Studio error or any other error (see Handle).
using Handler = std::function<base::Result<contract::TunnelResponse>(ctx&)>;

struct route {
  std::string_view method;
  std::string_view path;
  bool raw = false;
  bool idempotent = false;
  Handler handle;  // empty until the route's group installs it: the route answers 404
};

// Side effects collected under the lock, done once it is released (finish).
struct after {
  std::vector<std::string> peers;  // viewer peers to close through the view port
  std::vector<std::string> files;  // files to delete (errors ignored)
};

// What Controller::New may be given beyond the required settings; empty members take defaults.
struct ControllerOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  std::shared_ptr<ViewPort> view;
  std::shared_ptr<WakeHelper> wake;
  std::function<void()> onWork;  // the work list changed; called without the lock
  Clock clock;  // default: the system clock
  int64_t readyTimeout = 0;      // ms; default 180,000 when not positive
  std::function<bool(std::string_view robloxUserID)> mcpOff;  // default: never off
  logx::Log log;
  // The HTTP client remote inputs are fetched with; default: one made on first use, with
  // the system's proxies and certificates.
  std::shared_ptr<api::Transport> client;
  fetchLimits inputLimits;  // how much and how long the file tools fetch
};

class Inside;

class Controller {
 public:
  using Clock = ControllerOptions::Clock;

  using Options = ControllerOptions;

  // Fails with kTokenTooShort when the control token is shorter than 32 UTF-16 code
  // units. Empty folders default to <temp>/corvantis-studio-host/places and .../inputs.
  static base::Result<std::shared_ptr<Controller>> New(std::string control, std::string profileID,
                                                       std::shared_ptr<StudioPort> studio, bool launch,
                                                       std::string placesDir, std::string inputsDir, Options opts = {});

  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Serves one relayed request; safe on many tasks at once.
  contract::TunnelResponse Handle(const contract::TunnelRequest& req);
  // The wake helper's target, or empty without a wake helper.
  std::string WakeTarget();
  // Ends the controller's ongoing work when the link ends: runs the stop steps under the
  // lock, then cancels the work that outlives requests (the Studio calls of operations).
  void StopAll();
  // What this host offers the service: "templates", "places", "windows", and with a view
  // port also "stream_rtc", "stream_hd", "rtc_gather" and "window_capture", in this order.
  std::vector<std::string> Capabilities() const;
  // The current work list (a JSON list of work entries), built under the lock.
  base::Json Work();
  // Replaces the origins remote inputs may be fetched from with the https ones of `list`
  // (the service's hello answer); none means the host takes no remote files.
  void AllowInputs(const std::vector<std::string>& list);

  // Setup, before the first request.
  // The handler of one route; a route without one answers 404 "not_found".
  void Install(Route r, Handler h);
  // A pruning step, run under the lock before every verified request, after the replay
  // set and before the idempotency cache, in the order added.
  void AddPruneStep(std::function<void(int64_t now, after&)> step);
  // The current work list as a JSON value, built under the lock from the records at the
  // time given (Unix ms); without one it is [].
  void SetWorkList(std::function<base::Json(const controller::records&, int64_t now)> list);
  // A step of StopAll, run under the lock, in the order added.
  void AddStopStep(std::function<void(after&)> step);
  // Runs a route group's setup with the group's way in (see Inside), which its handlers
  // may keep as long as the controller lives.
  void Plug(const std::function<void(Inside)>& group);

 private:
  friend struct ControllerProbe;  // tests look at the bounded state
  friend class Inside;            // the route groups' one way in

  explicit Controller(std::string control, std::string profileID, std::shared_ptr<StudioPort> studio, bool launch,
                      std::string placesDir, std::string inputsDir, Options opts);

  // Now, in Unix milliseconds.
  int64_t now() const;
  // Verifies signature, deadline and id; gives the deadline (Unix ms) when it passes.
  std::optional<int64_t> verify(const contract::TunnelRequest& req);
  // Runs the route's handler, through the idempotency cache when the route has one.
  base::Result<contract::TunnelResponse> run(const route& rt, ctx& c);
  contract::TunnelResponse answer(const ctx& c, base::Result<contract::TunnelResponse>&& result);
  // Drops what has expired; under mu.
  void prune(after& a);

  // Runs `step` under mu with a fresh `after`, releases mu, then finishes. Gives the
  // step's result.
  template <typename F>
  auto locked(F&& step) {
    after a;
    using R = std::invoke_result_t<F&, after&>;
    if constexpr (std::is_void_v<R>) {
      {
        std::lock_guard lock(mu);
        step(a);
      }
      finish(a);
    } else {
      R r = [&] {
        std::lock_guard lock(mu);
        return step(a);
      }();
      finish(a);
      return r;
    }
  }
  // The side effects of `a` without the lock held, then noticeWork.
  void finish(after& a);
  // Reports a changed work list through onWork.
  void noticeWork();

  // Settings, fixed after New.
  const std::string control;
  const base::HmacSha256Key signer;  // the control token, prepared as the signatures' key
  const std::string profileID;
  const std::shared_ptr<StudioPort> studio;
  const std::shared_ptr<ViewPort> view;
  const std::shared_ptr<WakeHelper> wake;
  const bool launch;
  const int64_t readyTimeout;
  const std::function<bool(std::string_view)> mcpOff;
  const logx::Log log;
  const std::string placesDir;
  const std::string inputsDir;
  const Clock clock;
  const std::function<void()> onWork;
  const fetchLimits inputLimits;
  std::once_flag clientOnce;
  std::shared_ptr<api::Transport> client;  // made on first use unless given

  // Set up before the first request, read-only afterwards.
  std::array<route, kRouteCount> routes;
  std::vector<std::function<void(int64_t, after&)>> pruneSteps;
  std::vector<std::function<void(after&)>> stopSteps;
  std::function<base::Json(const controller::records&, int64_t)> workList;

  // Guarded by mu. The route groups keep their records here too (sessions, operations
  // and artifacts as `ordered` maps), each dropped when expired by a step given to
  // AddPruneStep, and ended by StopAll through a step given to AddStopStep.
  std::mutex mu;
  std::unordered_map<std::string, int64_t> seen;  // request id -> deadline
  // The same ids by deadline, earliest first, so pruning touches only what expired. They
  // point at the keys of `seen` (which stay put while their entry lives).
  std::priority_queue<std::pair<int64_t, const std::string*>, std::vector<std::pair<int64_t, const std::string*>>,
                      std::greater<>>
      seenExpiry;
  ordered<contract::TunnelResponse> replies;
  std::string reported = "[]";
  controller::records records;  // the route groups' records

  // Tasks that outlive a request (an operation's work), under a context StopAll cancels.
  // Last, so that the controller's end waits for them before anything they use goes.
  const base::Context background = base::Context::Background().WithCancel();
  base::TaskGroup tasks;
};

// The way in for the route groups: the lock with the records it guards, the clock, the log,
// the ports and the settings. A group gets one from Plug; it is a reference to the
// controller, cheap to copy into handlers.
class Inside {
 public:
  // Now, in Unix milliseconds, by the controller's clock.
  int64_t Now() const { return c->now(); }
  // A context for Studio calls that ends at `deadline` (Unix ms by the controller's clock).
  base::Context Until(int64_t deadline) const;
  // The context of work that outlives a request (an operation's calls), cancelled by StopAll.
  const base::Context& Background() const { return c->background; }

  // Runs step(records, after) under the lock, releases it, then does what `after` collected
  // (deletes files, closes viewer peers) and reports a changed work list. Gives the step's
  // result.
  template <typename F>
  auto Locked(F&& step) const {
    return c->locked([&](after& a) { return step(c->records, a); });
  }
  // Reports a changed work list; without the lock.
  void NoticeWork() const { c->noticeWork(); }
  // Runs `fn` on a task of its own, which the controller waits for when it ends; false when
  // no task could be started.
  bool Go(std::function<void()> fn) const { return c->tasks.Go(std::move(fn)); }

  // Setup, before the first request: a pruning step and a StopAll step over the records
  // (see Controller::AddPruneStep and AddStopStep); both run with the lock held.
  void Prune(std::function<void(records&, int64_t now, after&)> step) const {
    c->AddPruneStep([ctl = c, step = std::move(step)](int64_t now, after& a) { step(ctl->records, now, a); });
  }
  void OnStop(std::function<void(records&, after&)> step) const {
    c->AddStopStep([ctl = c, step = std::move(step)](after& a) { step(ctl->records, a); });
  }

  StudioPort& Studio() const { return *c->studio; }
  // The same port, for work that may outlive the request (a launch on a task of its own).
  std::shared_ptr<StudioPort> StudioShared() const { return c->studio; }
  // The live-view helper; null when there is none.
  ViewPort* View() const { return c->view.get(); }
  const std::string& ProfileID() const { return c->profileID; }
  // Whether the controller may ask Studio to open a place.
  bool MayLaunch() const { return c->launch; }
  // How long a session may stay starting (ms).
  int64_t ReadyTimeout() const { return c->readyTimeout; }
  // Whether Studio's MCP server is off for this Roblox account.
  bool MCPOff(std::string_view robloxUserID) const { return c->mcpOff(robloxUserID); }
  const logx::Log& Log() const { return c->log; }
  const std::string& PlacesDir() const { return c->placesDir; }
  const std::string& InputsDir() const { return c->inputsDir; }
  // The HTTP client for remote inputs (made on first use) and the file tools' limits.
  api::Transport& Client() const;
  const fetchLimits& InputLimits() const { return c->inputLimits; }
  std::vector<std::string> Capabilities() const { return c->Capabilities(); }

 private:
  friend class Controller;
  explicit Inside(Controller& controller) : c(&controller) {}
  Controller* c;
};

}  // namespace corvantis::controller
