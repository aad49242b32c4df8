// Errors of the Studio bridge. Each carries a kind; its text is the message alone and its
// code is "studio_" followed by the kind, the diagnostic callers pass on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantis::studio {

using ErrKind = std::string_view;

inline constexpr ErrKind kUnavailable = "unavailable";  // cannot start, exited, not reading
inline constexpr ErrKind kTimeout = "timeout";
inline constexpr ErrKind kRPC = "rpc";      // the server answered with an error
inline constexpr ErrKind kStale = "stale";  // the server says its proxy is out of date
inline constexpr ErrKind kClosed = "closed";

// Recognised by identity: an error of a kind wraps the kind's sentinel.
inline const base::Sentinel kErrUnavailable{"studio_unavailable", "StudioMCP is unavailable"};
inline const base::Sentinel kErrTimeout{"studio_timeout", "StudioMCP did not answer in time"};
inline const base::Sentinel kErrRPC{"studio_rpc", "StudioMCP answered with an error"};
inline const base::Sentinel kErrStale{"studio_stale", "StudioMCP is out of date"};
inline const base::Sentinel kErrClosed{"studio_closed", "StudioMCP was closed"};

// A Studio bridge error of `kind` (one of the kinds above) whose text is `message`.
base::Error MakeError(ErrKind kind, std::string message);

// The kind of a Studio bridge error, found in `e` or what it wraps; empty for other errors.
ErrKind KindOf(const base::Error& e);

}  // namespace corvantis::studio
