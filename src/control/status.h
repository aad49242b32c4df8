// What the host reports to its local clients: the Status record with its Studio reading,
// work entries and account, and their JSON forms (members in a fixed order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "state/state.h"

namespace corvantis::control {

inline constexpr int64_t kProtocol = 1;
inline constexpr std::string_view kPlatform = "windows";

// StudioReading.SignIn values.
inline constexpr std::string_view kSignInTheirs = "theirs";
inline constexpr std::string_view kSignInSomeoneElse = "someone_else";
inline constexpr std::string_view kSignInSignedOut = "signed_out";

// Work.Phase values.
inline constexpr std::string_view kPhaseOpening = "opening";
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseWorking = "working";

// The last reading of Roblox Studio.
struct StudioReading {
  bool Installed = false;          // installed: Studio's MCP server can be found for this user
  std::optional<int64_t> Open;     // open: editors open; null when it could not be read
  std::string SignIn;              // signIn (left out when empty): theirs, someone_else, signed_out
  bool MCPOff = false;             // mcpOff (left out when false)
  bool Outdated = false;           // outdated (left out when false)

  bool operator==(const StudioReading&) const = default;
};

// One active session of the agent.
struct Work {
  std::optional<std::string> Place;  // place: the place's display name
  std::string Phase;                 // phase: opening, idle or working
  std::optional<std::string> Tool;   // tool: the tool being run, or the last one run
  std::optional<std::string> Since;  // since: ISO time the phase or tool began or ended
  int64_t ExpiresAt = 0;             // expiresAtMs (left out when 0): ms since 1970

  bool operator==(const Work&) const = default;
};

// The Studio pinned on the account, as the service described it.
struct PinnedStudio {
  std::string Name;                    // name
  std::optional<std::string> IconURL;  // iconUrl

  bool operator==(const PinnedStudio&) const = default;
};

// The account this PC is paired to, as the service described it in its hello answer.
struct Account {
  std::optional<std::string> Handle;       // handle
  std::optional<std::string> DisplayName;  // displayName
  std::optional<std::string> AvatarURL;    // avatarUrl
  std::optional<std::string> RobloxName;   // robloxName
  std::optional<PinnedStudio> Studio;      // studio

  bool operator==(const Account&) const = default;
};

// The daemon's whole public state.
struct Status {
  int64_t Protocol = kProtocol;               // protocol
  std::string Version;                        // version: the host's app version
  std::string Platform{kPlatform};            // platform
  int64_t PID = 0;                            // pid
  std::string ComputerName;                   // computerName
  state::State State;                         // state
  StudioReading Studio;                       // studio
  bool LiveView = false;                      // liveView
  std::optional<std::string> LastServedAt;    // lastServedAt: ISO time, null before the first
  std::vector<control::Work> Work;            // work: never null
  std::optional<control::Account> Account;    // account (left out when absent)

  bool operator==(const Status&) const = default;
};

base::Json StudioReadingToJson(const StudioReading& r);
base::Json WorkToJson(const Work& w);
base::Json AccountToJson(const Account& a);
base::Json StatusToJson(const Status& s);

// Decoders take what they know and ignore unknown members; a member of the wrong type fails.
base::Result<StudioReading> StudioReadingFromJson(const base::Json& j);
base::Result<Work> WorkFromJson(const base::Json& j);
base::Result<Account> AccountFromJson(const base::Json& j);
base::Result<Status> StatusFromJson(const base::Json& j);

}  // namespace corvantis::control
