// The device-code pairing run: register this computer's key with the service, show a
// code, and claim at the service's interval until the person approves, the code runs
// out, or the run is cancelled. Credentials are written only when the pairing succeeds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "contract/records.h"
#include "credentials/credentials.h"

namespace corvantis::pair {

enum class OutcomeKind {
  Paired = 0,     // approved: credentials saved
  CodeGone = 1,   // the code expired, or the service reported the attempt gone
  Cancelled = 2,  // the run's context ended
};

struct Outcome {
  OutcomeKind Kind = OutcomeKind::Cancelled;
  credentials::Credentials Credentials;  // only for Paired
};

struct Options {
  std::string Server;           // the service origin to pair with
  std::string Version;          // the app version
  std::string CredentialsPath;  // the credentials file
  std::string Name;             // this computer's name at the service
  // Called once, on the run's thread, with the code to show, before the first claim.
  std::function<void(const contract::PairStartOutput&)> OnCode;
  // The clock the expiry and the pairing time are read from; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;
  // Waits `d` between claims; false when the context ended first. A plain wait on the
  // context when empty (tests drive the claims with their own).
  std::function<bool(const base::Context&, std::chrono::nanoseconds d)> Wait;
};

// The computer's name is sent cut to at most this many bytes.
inline constexpr size_t kMaxNameBytes = 64;

// The name sent to the service: "Computer" for an empty name, else at most the first 64
// bytes, cut back to a whole UTF-8 character.
std::string DisplayName(std::string_view name);

// Blocks until the run ends; cancelling `ctx` is the only way to stop it early and is
// never an error.
base::Result<Outcome> Run(const base::Context& ctx, const Options& o);

}  // namespace corvantis::pair
