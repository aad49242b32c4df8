// The host link: while paired, keep this computer known to the service (hello), long-poll
// relayed requests (an empty poll that comes back at once is followed by the next only a
// second after it began), serve each on one of 32 slots, post the answers, repeat the hello
// every 30 seconds or when nudged, and reconnect after failures with a growing random delay
// (the count of attempts starts again only after a connection whose poll came back).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "contract/records.h"
#include "controller/ports.h"
#include "credentials/credentials.h"
#include "state/state.h"

namespace corvantis::host {

// What the link needs of the request handler (the tunnel router implements it).
class Controller {
 public:
  virtual ~Controller() = default;
  // Replaces the origins remote inputs may be fetched from.
  virtual void AllowInputs(const std::vector<std::string>& origins) = 0;
  // The capabilities announced in the hello.
  virtual std::vector<std::string> Capabilities() = 0;
  // Serves one relayed request; called on up to 32 tasks at once.
  virtual contract::TunnelResponse Handle(const contract::TunnelRequest& req) = 0;
  // Ends the controller's ongoing work when the link ends.
  virtual void StopAll() = 0;
  // The wake target announced in the hello; may be empty.
  virtual std::string WakeTarget() = 0;
};

enum class EndKind {
  Stopped = 0,   // the run's context ended
  Revoked = 1,   // the service no longer knows this host
  Outdated = 2,  // the service needs a newer protocol
};

struct End {
  EndKind Kind = EndKind::Stopped;
  int64_t ServerProtocol = 0;  // for Outdated
};

// A nudge asks for a prompt hello; the channel holds one pending nudge.
using Nudge = base::Chan<bool>;

struct Options {
  credentials::Credentials Credentials;  // must hold a pairing record
  std::string Version;
  std::shared_ptr<controller::StudioPort> Studio;  // summarised for the hello; none: not available
  std::shared_ptr<host::Controller> Controller;
  // After changes of the link state; never two calls at once, and the last call always
  // carries the current state (a state that another task replaced meanwhile may be skipped).
  std::function<void(const state::Host&)> OnChange;
  std::function<void(state::Time)> OnServed;         // after each answered request
  std::function<void(const contract::HelloStudio&, const std::optional<contract::HelloAccount>&)> OnHello;
  std::function<std::string()> Issue;  // the current Studio issue code for the hello
  std::shared_ptr<host::Nudge> Nudge;

  // Test hooks; empty or zero members take the defaults.
  std::function<state::Time()> Now;                        // the system clock
  std::function<std::chrono::nanoseconds(int64_t)> Delay;  // Backoff
  std::chrono::nanoseconds HelloEvery{0};                  // 30 s
  std::chrono::nanoseconds NudgeSpacing{0};                // 1 s
  std::chrono::nanoseconds EmptyPollSpacing{0};            // 1 s, from one empty poll to the next
  std::chrono::nanoseconds PollLimit{0};                   // 40 s, the time limit of one poll
};

inline const base::Sentinel kNotPaired{"", "this computer is not paired"};

// Blocks until the link ends; gives an error only when it cannot start.
base::Result<End> Run(const base::Context& ctx, const Options& o);

// What the hello says of Studio: available when the port lists the open instances; the
// user signed in to the first instance signed in as `robloxUserID`, else to the first
// identified one, else none. The issue is left empty. Without a port Studio is not
// available.
contract::HelloStudio Summary(const base::Context& ctx, const std::shared_ptr<controller::StudioPort>& studio,
                              std::string_view robloxUserID);

// The delay before attempt n: uniform in [0, min(1s << min(n, 16), 60s)), at least 1 s.
std::chrono::nanoseconds Backoff(int64_t attempt);

}  // namespace corvantis::host
