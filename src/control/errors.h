// The control channel's errors: a snake_case code and a sentence for people.
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvantis::control {

// Error codes (ErrorCode).
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kAlreadyPairedCode = "already_paired";
inline constexpr std::string_view kAlreadyPairingCode = "already_pairing";
inline constexpr std::string_view kNotPairingCode = "not_pairing";

// Raised by the server.
inline const base::Sentinel kErrNotObject{"bad_request", "Each line must be one JSON object"};
inline const base::Sentinel kErrMalformed{"bad_request", "Unknown or malformed request"};
inline const base::Sentinel kErrTokenMismatch{"unauthorized", "The control token does not match"};
inline const base::Sentinel kErrHelloFirst{"unauthorized", "Say hello with the control token first"};
inline const base::Sentinel kErrInternal{"internal", "Something went wrong in the host"};

// Raised by the client.
inline const base::Sentinel kErrFailed{"internal", "Failed"};
inline const base::Sentinel kErrUnreadable{"internal", "The host answered something unreadable"};
inline const base::Sentinel kErrHostGone{"unavailable", "The host went away"};

// Raised by the daemon's operations.
inline const base::Sentinel kErrBadServer{"bad_request", "The server must be an http or https address"};
inline const base::Sentinel kErrAlreadyPaired{"already_paired", "This computer is already paired. Unpair it first."};
inline const base::Sentinel kErrAlreadyPairing{"already_pairing", "This computer is already pairing."};
inline const base::Sentinel kErrNotPairing{"not_pairing", "This computer is not pairing."};

// Plain errors recognised by identity.
inline const base::Sentinel kNotRunning{"", "the Corvantis host is not running"};
inline const base::Sentinel kAlreadyRunning{"", "the Corvantis host is already running for this account"};
// The host's pipe exists, but the host took no new client or ended the connection before
// answering hello (all its connections are taken, or it is stuck).
inline const base::Sentinel kBusy{"unavailable", "the Corvantis host is busy"};

}  // namespace corvantis::control
