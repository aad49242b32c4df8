// What the controller keeps of the service's Studio resources: connections, uploaded places,
// workspaces, sessions with their writer leases, access grants, the cached identities of
// Studio's editors and the viewer peers. All of it is guarded by the controller's lock and
// reached only through Inside::Locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/signal.h"
#include "controller/ordered.h"
#include "studio/port.h"
#include "studio/tool_result.h"

namespace corvantis::controller {

// What a workspace or session opens.
enum class targetKind : int { cloud = 0, file = 1, window = 2 };

struct target {
  targetKind kind = targetKind::cloud;
  std::string placeID, universeID;      // cloud
  std::string creatorType, creatorID;   // cloud: "user" or "group", and the creator's id
  std::string file;                     // file: the place file's name
  std::string path;                     // file: its full path
  std::string nativeID;                 // window: the editor's native id

  // "cloud:<place>:<universe>", "file:<path>" or "window:<native id>".
  std::string key() const;
  bool operator==(const target&) const = default;
};

// An uploaded place file, until a workspace takes it or it expires.
struct upload {
  std::string file;  // its name
  std::string path;  // its full path
  int64_t expiresAt = 0;
};

// How long a fetched identity is trusted.
inline constexpr int64_t kIdentityTrustMs = 3000;

// A cached identity of an editor: fetched at `at`; none when Studio could not identify it.
struct identity {
  int64_t at = 0;
  std::optional<studio::Identity> id;
};

// How far a session has come.
enum class stateKind : int { starting = 0, ready = 1, failed = 2, stopped = 3 };
// "starting", "ready", "failed" or "stopped".
std::string_view stateName(stateKind k);

struct sessionState {
  stateKind kind = stateKind::starting;
  int64_t since = 0;        // when starting began; 0 otherwise
  std::string nativeID;     // the bound editor while ready
  std::string diagnostic;   // the code of a failure

  bool operator==(const sessionState&) const = default;
};

// The one writer a full-Studio session may have.
struct writer {
  std::string id;
  int64_t fence = 0;
  int64_t expiresAt = 0;
};

inline constexpr std::string_view kFullStudio = "full_studio";
inline constexpr std::string_view kManagedInspection = "managed_inspection";

struct session {
  std::string id;
  int64_t generation = 1;
  controller::target target;
  std::string authorityMode;  // kFullStudio or kManagedInspection
  int64_t expiresAt = 0;
  sessionState state;
  std::optional<controller::writer> writer;
  int64_t fence = 0;  // the last fence handed out
  std::optional<int64_t> launchedAt;  // when the controller asked Studio to open the target
  int64_t openedAt = 0;
  std::string robloxUserID;  // the account the connection expects
  // Close-editor bookkeeping.
  bool closeBusy = false;
  std::string editorSent;  // the editor a close was asked of
  std::string editorKey;   // the view helper's key of that editor
  bool editorClosed = false;
  bool reconnected = false;  // StudioMCP was started again once for this session

  // Starting or ready, and not yet expired at `now`.
  bool live(int64_t now) const {
    return (state.kind == stateKind::starting || state.kind == stateKind::ready) && now < expiresAt;
  }
};

// What an access token grants: a session, bound to a lease's fence or (managed inspection)
// to none.
struct grant {
  std::string sessionID;
  std::optional<int64_t> fence;
  int64_t expiresAt = 0;
};

// How far an operation has come: dispatched until its task ends, then succeeded or failed
// for good.
enum class opState : int { dispatched = 0, succeeded = 1, failed = 2 };
// "dispatched", "succeeded" or "failed".
std::string_view opStateName(opState s);

// One tool call of a session, kept with its receipt for an hour after it ends.
struct operation {
  std::string id;
  std::string sessionID;
  int64_t generation = 0;  // the session's at dispatch
  std::string key;         // the agent's operation key
  std::string name;        // the tool
  base::Value::Object arguments;  // as sent to Studio (with the session's studio_id)
  opState state = opState::dispatched;
  std::optional<studio::ToolResult> result;
  std::string diagnostic;  // a failure's code; empty when none
  int64_t startedAt = 0, finishedAt = 0;
  uint64_t seq = 0;  // its place in dispatch order
  // Fired when the operation ends; the request that started it and any repeat of its key wait on it.
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
};

// What the work list shows of one session's operations, kept as they start and end so that
// the list is built without looking at every operation.
struct sessionWork {
  std::vector<std::string> running;  // dispatched operations, in dispatch order
  std::string last;                  // the ended operation with the latest start
  size_t count = 0;                  // how many of its operations are kept
};

// Everything above, as the controller keeps it.
struct records {
  std::unordered_map<std::string, std::string> connections;  // id -> expected Roblox user id
  std::unordered_map<std::string, upload> uploads;
  std::unordered_map<std::string, target> workspaces;
  ordered<session> sessions;
  std::unordered_map<std::string, grant> grants;         // by access token
  std::unordered_map<std::string, identity> identities;  // by native id
  std::unordered_map<std::string, std::string> peers;    // viewer peer id -> session id
  ordered<operation> operations;                          // by id, in dispatch order
  std::unordered_map<std::string, std::string> byKey;     // session id + ":" + operation key -> operation id
  uint64_t dispatches = 0;                                // operations made so far
  // Ended operations by end time, earliest first, so that pruning touches only what is due.
  std::priority_queue<std::pair<int64_t, std::string>, std::vector<std::pair<int64_t, std::string>>, std::greater<>>
      ended;
  std::unordered_map<std::string, sessionWork> work;  // by session id
  std::set<std::string> origins;  // where remote inputs may be fetched from ("https://host[:port]")
};

}  // namespace corvantis::controller
