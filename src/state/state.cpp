/*
 * Builds host states and their link sub-states, moves them by events, gives one sentence for
 * people about them, and converts both to and from JSON. Transition first asks Allowed whether the
 * event type fits the current kind, then builds the next state afresh through the New*
 * constructors, so nothing from the old state survives unless it is copied explicitly. Describe
 * takes the time from its caller. The writers emit only the members of each kind, while the
 * readers take every member and check the kind afterwards.
 */
#include "state/state.h"

#include "base/json_members.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"

namespace corvantis::state {

State NewUnpaired(std::string_view why) {
  State s;
  s.Kind = kUnpaired;
  s.Why = why;
  return s;
}

State NewPairing(std::string server, std::optional<PairCode> code) {
  State s;
  s.Kind = kPairing;
  s.Server = std::move(server);
  s.Code = std::move(code);
  return s;
}

State NewPaired(std::string server, std::string hostID, Host host) {
  State s;
  s.Kind = kPaired;
  s.Server = std::move(server);
  s.HostID = std::move(hostID);
  s.Host = std::move(host);
  return s;
}

Host Connecting(int64_t attempt) {
  Host h;
  h.Kind = kConnecting;
  h.Attempt = attempt;
  return h;
}

// Served starts at zero each time the link comes up.
Host Online(Time since) {
  Host h;
  h.Kind = kOnline;
  h.Since = since;
  h.Served = 0;
  return h;
}

Host Waiting(int64_t attempt, Time until, std::string reason) {
  Host h;
  h.Kind = kWaiting;
  h.Attempt = attempt;
  h.Until = until;
  h.Reason = std::move(reason);
  return h;
}

Host Outdated(int64_t serverProtocol) {
  Host h;
  h.Kind = kOutdated;
  h.ServerProtocol = serverProtocol;
  return h;
}

bool Allowed(std::string_view kind, std::string_view type) {
  if (type == kPairRequested) return kind == kUnpaired;
  if (type == kPairCode || type == kPairSucceeded || type == kPairEnded) return kind == kPairing;
  if (type == kHostChanged || type == kHostRevoked) return kind == kPaired;
  // The unpaired event is accepted while paired and while already unpaired, but not while pairing.
  if (type == kEventUnpaired) return kind == kPaired || kind == kUnpaired;
  return false;
}

std::optional<State> Transition(const State& s, const Event& e) {
  if (!Allowed(s.Kind, e.Type)) return std::nullopt;
  // The new pairing state carries only the event's server and no code.
  if (e.Type == kPairRequested) return NewPairing(e.Server);
  // Keeps the server of the current state; any server set on the event is ignored.
  if (e.Type == kPairCode) return NewPairing(s.Server, e.Code);
  // The code is dropped, and the host starts connecting with attempt 0.
  if (e.Type == kPairSucceeded) return NewPaired(s.Server, e.HostID, Connecting(0));
  if (e.Type == kPairEnded) {
    // Only failed, cancelled and code_gone are accepted as reasons; any other reason, including
    // the empty one, leaves the caller's state as it was.
    if (e.Why != kWhyFailed && e.Why != kWhyCancelled && e.Why != kWhyCodeGone) return std::nullopt;
    return NewUnpaired(e.Why);
  }
  // Server and HostID stay, and the event's Host replaces the whole sub-state.
  if (e.Type == kHostChanged) return NewPaired(s.Server, s.HostID, e.Host);
  if (e.Type == kHostRevoked) return NewUnpaired(kWhyRemoved);
  if (e.Type == kEventUnpaired) return NewUnpaired(kWhyUnpaired);
  return std::nullopt;
}

namespace {

// Whole seconds from `now` until `until`, rounded up, at least 1.
int64_t secondsUntil(Time now, Time until) {
  using namespace std::chrono;
  const auto left = duration_cast<nanoseconds>(until - now);
  // A due or overdue time counts as 1, so the sentence never says 0 or a negative number.
  if (left <= nanoseconds::zero()) return 1;
  // Ceiling division: 4010 ms left is 4,010,000,000 ns, plus 999,999,999 gives 5,009,999,999, and
  // dividing by 10^9 gives 5; exactly 4 s gives 4.
  const int64_t secs = (left.count() + 999'999'999) / 1'000'000'000;
  return secs < 1 ? 1 : secs;
}

}  // namespace

std::string Describe(Time now, const State& s) {
  if (s.Kind == kPairing) {
    return s.Code ? "Waiting for you to approve this computer." : "Asking Corvantis for a code.";
  }
  if (s.Kind == kUnpaired) {
    if (s.Why == kWhyFailed) return "Corvantis could not be reached. Check your connection and try again.";
    if (s.Why == kWhyRemoved) return "This computer was removed from your Corvantis account.";
    if (s.Why == kWhyUnpaired) return "Disconnected from Corvantis.";
    if (s.Why == kWhyCancelled) return "Pairing was cancelled.";
    if (s.Why == kWhyCodeGone) return "The code expired before it was approved.";
    // An empty reason, "new" and any unknown reason share this sentence.
    return "Not connected to Corvantis yet.";
  }
  if (s.Kind == kPaired) {
    if (s.Host.Kind == kOnline) return "Connected. Corvantis can reach Studio on this computer.";
    if (s.Host.Kind == kWaiting) {
      return fmt::format("Connection lost. Trying again in {}s.", secondsUntil(now, s.Host.Until));
    }
    if (s.Host.Kind == kOutdated) return "Corvantis needs a newer version of this app.";
    // Every other host kind lands here, including connecting and the empty kind; a nonzero Attempt
    // picks the reconnecting sentence.
    return s.Host.Attempt != 0 ? "Reconnecting to Corvantis." : "Connecting to Corvantis.";
  }
  // A kind outside the three gives an empty sentence.
  return "";
}

// ---- JSON ----

namespace {

std::string isoOf(Time t) { return ISO(t); }

using Reader = base::JsonMembers;

}  // namespace

base::Json HostToJson(const Host& h) {
  base::Json j = base::Json::object();
  if (h.Kind == kOnline) {
    j["kind"] = kOnline;
    j["served"] = h.Served;
    j["since"] = isoOf(h.Since);
  } else if (h.Kind == kWaiting) {
    j["attempt"] = h.Attempt;
    j["kind"] = kWaiting;
    j["reason"] = h.Reason;
    j["until"] = isoOf(h.Until);
  } else if (h.Kind == kOutdated) {
    j["kind"] = kOutdated;
    j["serverProtocol"] = h.ServerProtocol;
  } else {
    j["attempt"] = h.Attempt;
    j["kind"] = kConnecting;
  }
  return j;
}

base::Json StateToJson(const State& s) {
  base::Json j = base::Json::object();
  if (s.Kind == kPaired) {
    j["host"] = HostToJson(s.Host);
    j["hostId"] = s.HostID;
    j["kind"] = kPaired;
    j["server"] = s.Server;
  } else if (s.Kind == kPairing) {
    if (s.Code) {
      base::Json c = base::Json::object();
      c["expiresAt"] = isoOf(s.Code->ExpiresAt);
      c["userCode"] = s.Code->UserCode;
      c["verificationUrl"] = s.Code->VerificationURL;
      j["code"] = std::move(c);
    } else {
      j["code"] = nullptr;
    }
    j["kind"] = kPairing;
    j["server"] = s.Server;
  } else {
    j["kind"] = kUnpaired;
    j["why"] = s.Why.empty() ? std::string(kWhyNew) : s.Why;
  }
  return j;
}

base::Result<Host> HostFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("invalid host: not a JSON object");
  Reader r(j, "host");
  Host h;
  // Every member is read whatever the kind. The first failing read stops decoding, and absent
  // members keep their defaults.
  for (auto st : {r.text("kind", h.Kind), r.integer("attempt", h.Attempt), r.time("since", h.Since),
                  r.integer("served", h.Served), r.time("until", h.Until), r.text("reason", h.Reason),
                  r.integer("serverProtocol", h.ServerProtocol)}) {
    if (!st) return base::Fail(st.error());
  }
  if (h.Kind != kConnecting && h.Kind != kOnline && h.Kind != kWaiting && h.Kind != kOutdated) {
    return base::Fail(fmt::format("unknown host kind {}", base::Quote(h.Kind)));
  }
  return h;
}

namespace {

base::Result<std::optional<PairCode>> codeFromJson(const base::Json* j) {
  // An absent code gives an empty optional rather than an error; the tests show that a JSON null
  // reads the same way.
  if (j == nullptr) return std::optional<PairCode>();
  if (!j->is_object()) return base::Fail("invalid state: code must be an object");
  Reader r(*j, "code");
  PairCode c;
  for (auto st : {r.text("userCode", c.UserCode), r.text("verificationUrl", c.VerificationURL),
                  r.time("expiresAt", c.ExpiresAt)}) {
    if (!st) return base::Fail(st.error());
  }
  return std::optional<PairCode>(std::move(c));
}

}  // namespace

base::Result<State> StateFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("invalid state: not a JSON object");
  Reader r(j, "state");
  std::string kind, why, server, hostID;
  for (auto st : {r.text("kind", kind), r.text("why", why), r.text("server", server), r.text("hostId", hostID)}) {
    if (!st) return base::Fail(st.error());
  }
  // The code is read for every kind, so a malformed code fails decoding even for an unpaired or
  // paired state.
  auto code = codeFromJson(r.find("code"));
  if (!code) return base::Fail(code.error());
  if (kind == kPairing) return NewPairing(std::move(server), std::move(*code));
  // Why is kept as read; because the writer turns an empty reason into "new", a written empty
  // reason comes back as "new".
  if (kind == kUnpaired) return NewUnpaired(why);
  if (kind == kPaired) {
    const base::Json* hj = r.find("host");
    // Paired is the only kind that requires a member; the other kinds fall back to defaults.
    if (hj == nullptr) return base::Fail("a paired state needs its host");
    auto host = HostFromJson(*hj);
    if (!host) return base::Fail(host.error());
    return NewPaired(std::move(server), std::move(hostID), std::move(*host));
  }
  return base::Fail(fmt::format("unknown state kind {}", base::Quote(kind)));
}

}  // namespace corvantis::state
