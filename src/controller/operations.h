// The agent's tool calls as operations: each is keyed by the caller's operation key, bound to
// the session's editor, run on a task of its own, kept with its receipt for an hour after it
// ends, and joined by any repeat of its key. The MCP endpoint (mcp.cpp) dispatches them; the
// receipt routes and the pruning live in operations.cpp, the save-draft tool in
// save_draft.cpp and the work list they feed in work.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "controller/controller.h"
#include "controller/state.h"
#include "studio/tool_result.h"

namespace corvantis::controller {

// The member of `_meta` that carries the agent's operation key, and the one that answers the
// operation's id.
inline constexpr std::string_view kOperationKeyMember = "remote_roblox_studio.operation_key";
inline constexpr std::string_view kOperationIDMember = "remote_roblox_studio.operation_id";
inline constexpr std::string_view kListStudios = "list_roblox_studios";
inline constexpr std::string_view kSaveDraft = "remote_roblox_studio_save_draft";
// How long an ended operation is kept.
inline constexpr int64_t kKeepOperationMs = 3600000;
// The least time Studio is given for a call, however close the request's deadline.
inline constexpr int64_t kLeastStudioLimitMs = 5000;

// One tool call as its task performs it.
struct call {
  std::string opID;
  std::string sessionID;
  std::string nativeID;            // the session's editor
  std::string authorization;       // the request's "authorization" header
  std::string name;                // the tool
  base::Value::Object arguments;   // as the agent sent them
  base::Value::Object withEditor;  // the same with the editor's studio_id (unless listing editors)
  std::chrono::milliseconds limit{kLeastStudioLimitMs};
  std::shared_ptr<base::Signal> done;
  std::set<std::string> origins;  // the allowed input origins at dispatch
};

// What dispatch gives the request: the operation to wait on, and the call to start when it is new.
struct dispatched {
  std::string id;
  std::shared_ptr<base::Signal> done;
  std::optional<call> start;  // none when the key joined an existing operation
};

// What the request expects of the session, read before dispatch.
struct expected {
  std::string sessionID;
  std::string nativeID;
  std::string authorization;
};

// The MCP endpoint of a session: one JSON-RPC 2.0 request, "tools/list" or "tools/call" (mcp.cpp).
base::Result<contract::TunnelResponse> mcp(Inside in, ctx& c);

// Under the lock: the operation of the session's key, existing or new; nothing when the
// session can no longer take it (not granted, closing its editor, not ready, another editor,
// expired). `deadline` is the request's (Unix ms); Studio gets until then, but at least 5 s.
std::optional<dispatched> dispatch(records& r, int64_t now, const expected& e, std::string_view key,
                                   std::string_view name, const base::Value::Object& arguments, int64_t deadline);
// Runs the call and completes its operation: its result or diagnostic, its end time, then
// the work list reported and `done` fired.
void complete(Inside in, const call& c);
// Under the lock: ends a dispatched operation with its result or the diagnostic of its
// error, at `now`.
void settle(records& r, std::string_view opID, base::Result<studio::ToolResult> result, int64_t now);
// The operation's result as the tool call answers it, with the operation's id in `_meta`;
// a failure without a result is answered as an error result with the diagnostic.
base::Value answerOf(Inside in, std::string_view opID);

// Under the lock: drops the operations that ended more than an hour before `now`, with their keys.
void pruneOperations(records& r, int64_t now);

// The code of a failed operation: "studio_" and the kind of a Studio error, a view helper
// error's own code, else "studio_call_failed".
std::string diagnosticOf(const base::Error& e);
// The receipt of an operation, as the receipt routes answer it.
base::Value receiptOf(const operation& op);

// The host's save-draft tool (save_draft.cpp).
base::Result<studio::ToolResult> saveDraft(Inside in, const call& c);

// The work list of the records at `now`, as a JSON list of work entries (work.cpp).
base::Json workList(const records& r, int64_t now);
// Keeps the work list's pick of an ended operation (work.cpp); under the lock.
void noteEnded(records& r, const operation& op);
// Forgets an operation about to be removed (work.cpp); under the lock.
void noteRemoved(records& r, const operation& op);

}  // namespace corvantis::controller
