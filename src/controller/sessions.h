// The Studio resources the service builds its way to Studio with, one after the other: a
// connection, an uploaded place, a workspace, and a session that binds one Studio editor for
// a limited time, with its writer lease and access grants. These are the operations the
// route groups share. Nothing runs on a timer: every change of a session happens while a
// request reads or changes it, by the controller's clock.
//
// Functions taking `records&` are for a caller that holds the controller lock (inside
// Inside::Locked). The others take the lock themselves, for short steps only, and talk to
// Studio and the view helper without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "contract/records.h"
#include "controller/controller.h"
#include "controller/state.h"
#include "studio/launch.h"
#include "studio/port.h"

namespace corvantis::controller {

// Every route group of this file's routes (profiles to operations) with their pruning and
// stop steps, and the work list.
void InstallSessions(Controller& c);

// Connections, uploads, workspaces and sessions: routes 1 to 10 (resources.cpp).
void InstallResources(Controller& c);
// How close-editor waits between two looks at Studio's editors (default: sleeps that long).
struct LifecycleOptions {
  std::function<void(std::chrono::milliseconds)> wait;
};
// Stop and close-editor, the pruning of sessions and the stop step (lifecycle.cpp).
void InstallLifecycle(Controller& c, LifecycleOptions opts = {});
// Writer leases and access, and the pruning of grants (leases.cpp).
void InstallLeases(Controller& c);
// The MCP endpoint, its operations and their receipts, their pruning, and the work list
// (mcp.cpp, operations.cpp, work.cpp).
void InstallOperations(Controller& c);

// sessions.cpp

// Nothing when the session exists, else the rejection 404 "not_found".
base::Status lookupSession(Inside in, std::string_view id);
// The session `id` for a caller holding the lock: 404 "not_found" when unknown; 409
// "stale_generation" when `expected` differs from its generation; 409 "session_not_ready"
// when it is not ready or has expired (both 409 with the session id).
base::Result<session*> readyAt(records& r, int64_t now, std::string_view id, int64_t expected);

// resources.cpp

// Refreshes the session, then answers 200 with its view.
base::Result<contract::TunnelResponse> resource(Inside in, const base::Context& ctx, std::string_view id);
// The session's view, without refreshing it.
base::Result<base::Json> describe(Inside in, const base::Context& ctx, std::string_view id);

// editors.cpp

// The identity of an editor, or none; fetched at most every 3 s, failures not kept.
base::Result<std::optional<studio::Identity>> identify(Inside in, const base::Context& ctx, std::string_view nativeID);
// The attestation of a bound editor, or none when Studio does not list it or cannot identify it.
base::Result<std::optional<base::Json>> attest(Inside in, const base::Context& ctx, std::string_view nativeID,
                                               int64_t sessionExpiresAt);
// The native id of the first of `open` that shows `t`, or empty.
base::Result<std::string> find(Inside in, const base::Context& ctx, const std::vector<studio::Open>& open,
                               const target& t);
// The title by which the view helper finds the editor of `t` bound to `nativeID`.
base::Result<std::string> windowTitle(Inside in, const base::Context& ctx, std::string_view nativeID, const target& t);
// The title of a listed editor's window: its file, else its name without a trailing
// " (placeId: ...)".
std::string closeTitle(const studio::Open& w);
// A place file's name for people: without its extension and the "-xxxxxxxx" the place
// writer adds.
std::string displayName(std::string_view file);

// lifecycle.cpp

// Binds a starting session to its editor, launches or reconnects Studio once when due,
// fails it when it cannot bind, and fails a ready one whose editor has gone.
base::Status refresh(Inside in, const base::Context& ctx, std::string_view id);
// Ends a session (kind failed or stopped): sets its state, drops its writer lease, its grants
// and its viewer peers (closed after the lock through `a`).
void end(records& r, session& s, stateKind kind, int64_t since, std::string nativeID, std::string diagnostic, after& a);
// The launch to close when the session is stopped with Studio: none when never launched or
// an open-window target.
std::optional<studio::Launch> launchOf(const session& s);

// leases.cpp

// The session the request's bearer token grants, or null; for a caller holding the lock.
session* granted(records& r, int64_t now, const ctx& c);
// The same for an "authorization" header's value and the session id of the request's path.
session* granted(records& r, int64_t now, std::string_view authorization, std::string_view sessionID);

}  // namespace corvantis::controller
