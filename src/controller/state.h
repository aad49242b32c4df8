// What the controller keeps of the service's Studio resources: connections, uploaded places,
// workspaces, sessions with their writer leases, access grants, the cached identities of
// Studio's editors and the viewer peers. All of it is guarded by the controller's lock and
// reached only through Inside::Locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "controller/ordered.h"
#include "studio/port.h"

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

// Everything above, as the controller keeps it.
struct records {
  std::unordered_map<std::string, std::string> connections;  // id -> expected Roblox user id
  std::unordered_map<std::string, upload> uploads;
  std::unordered_map<std::string, target> workspaces;
  ordered<session> sessions;
  std::unordered_map<std::string, grant> grants;         // by access token
  std::unordered_map<std::string, identity> identities;  // by native id
  std::unordered_map<std::string, std::string> peers;    // viewer peer id -> session id
};

}  // namespace corvantis::controller
