// The host state: unpaired, pairing or paired, the link's sub-state while paired, the
// events that move it, the one transition function, its sentence for people and its JSON.
// Pure data and logic: no input or output, no clock except the "now" passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "base/timefmt.h"

namespace corvantis::state {

// A point in time; the zero value (1970-01-01) stands for "not set".
using Time = std::chrono::system_clock::time_point;

// The shared time text: UTC, three digits of milliseconds (cut), "Z".
using base::ISO;

// Kind: which of the three states.
inline constexpr std::string_view kUnpaired = "unpaired";
inline constexpr std::string_view kPairing = "pairing";
inline constexpr std::string_view kPaired = "paired";

// Why: the reason of "unpaired" (empty means the same as "new").
inline constexpr std::string_view kWhyNew = "new";
inline constexpr std::string_view kWhyFailed = "failed";
inline constexpr std::string_view kWhyRemoved = "removed";
inline constexpr std::string_view kWhyUnpaired = "unpaired";
inline constexpr std::string_view kWhyCancelled = "cancelled";
inline constexpr std::string_view kWhyCodeGone = "code_gone";

// HostKind: how the link to the service fares while paired.
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kOutdated = "outdated";

// EventType: what moves the state.
inline constexpr std::string_view kPairRequested = "pair_requested";
inline constexpr std::string_view kPairCode = "pair_code";
inline constexpr std::string_view kPairSucceeded = "pair_succeeded";
inline constexpr std::string_view kPairEnded = "pair_ended";
inline constexpr std::string_view kHostChanged = "host_changed";
inline constexpr std::string_view kHostRevoked = "host_revoked";
inline constexpr std::string_view kEventUnpaired = "unpaired";

// The code shown while pairing.
struct PairCode {
  std::string UserCode;         // userCode: what the person types or checks in the browser
  std::string VerificationURL;  // verificationUrl: where the person approves this PC
  Time ExpiresAt{};             // expiresAt: when the code stops working

  bool operator==(const PairCode&) const = default;
};

// The link's sub-state while paired. Which members count depends on the kind:
// connecting (Attempt), online (Since, Served), waiting (Attempt, Until, Reason),
// outdated (ServerProtocol).
struct Host {
  std::string Kind;         // one of the HostKind texts
  int64_t Attempt = 0;      // connection attempts failed in a row
  Time Since{};             // when the link came up
  int64_t Served = 0;       // requests served since then
  Time Until{};             // when the next attempt is due
  std::string Reason;       // the error code of the last failure
  int64_t ServerProtocol = 0;  // the protocol number the service requires

  bool operator==(const Host&) const = default;
};

struct State {
  std::string Kind;               // one of the Kind texts
  std::string Why;                // "unpaired" only
  std::string Server;             // "pairing" and "paired": the service origin
  std::optional<PairCode> Code;   // "pairing": the code once the service gave one
  std::string HostID;             // "paired": this host's id at the service
  state::Host Host;               // "paired": the link's sub-state

  bool operator==(const State&) const = default;
};

// The input of Transition; each type uses one member besides Type.
struct Event {
  std::string Type;    // one of the EventType texts
  std::string Server;  // pair_requested
  PairCode Code;       // pair_code
  std::string HostID;  // pair_succeeded
  std::string Why;     // pair_ended
  state::Host Host;    // host_changed
};

// Constructors used across the host.
State NewUnpaired(std::string_view why);
State NewPairing(std::string server, std::optional<PairCode> code = std::nullopt);
State NewPaired(std::string server, std::string hostID, Host host);
Host Connecting(int64_t attempt);
Host Online(Time since);
Host Waiting(int64_t attempt, Time until, std::string reason);
Host Outdated(int64_t serverProtocol);

// Whether events of `type` are accepted in state kind `kind`.
bool Allowed(std::string_view kind, std::string_view type);

// The next state, or nothing when the event does not apply (the caller's state stays).
std::optional<State> Transition(const State& s, const Event& e);

// One sentence for people about `s` at `now`.
std::string Describe(Time now, const State& s);

// JSON forms: only the members of the kind, in ascending order of their names.
base::Json HostToJson(const Host& h);
base::Json StateToJson(const State& s);
base::Result<Host> HostFromJson(const base::Json& j);
base::Result<State> StateFromJson(const base::Json& j);

}  // namespace corvantis::state

// A State as a record member: its own JSON form.
template <>
struct corvantis::base::Codec<corvantis::state::State> {
  static Json Write(const state::State& s) { return state::StateToJson(s); }
  static Status Read(const Json& j, state::State& s) {
    auto read = state::StateFromJson(j);
    if (!read) return Fail(read.error());
    s = std::move(*read);
    return Ok();
  }
};
