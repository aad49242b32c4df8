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
#include "base/record.h"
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
constexpr auto Fields(base::Tag<StudioReading>) {
  using T = StudioReading;
  return std::tuple{base::Field{"installed", &T::Installed}, base::Field{"open", &T::Open},
                    base::Field{"signIn", &T::SignIn, base::Rule::OmitEmpty},
                    base::Field{"mcpOff", &T::MCPOff, base::Rule::OmitEmpty},
                    base::Field{"outdated", &T::Outdated, base::Rule::OmitEmpty}};
}

// One active session of the agent.
struct Work {
  std::optional<std::string> Place;  // place: the place's display name
  std::string Phase;                 // phase: opening, idle or working
  std::optional<std::string> Tool;   // tool: the tool being run, or the last one run
  std::optional<std::string> Since;  // since: ISO time the phase or tool began or ended
  int64_t ExpiresAt = 0;             // expiresAtMs (left out when 0): ms since 1970

  bool operator==(const Work&) const = default;
};
constexpr auto Fields(base::Tag<Work>) {
  using T = Work;
  return std::tuple{base::Field{"place", &T::Place}, base::Field{"phase", &T::Phase}, base::Field{"tool", &T::Tool},
                    base::Field{"since", &T::Since}, base::Field{"expiresAtMs", &T::ExpiresAt, base::Rule::OmitEmpty}};
}

// The Studio pinned on the account, as the service described it.
struct PinnedStudio {
  std::string Name;                    // name
  std::optional<std::string> IconURL;  // iconUrl

  bool operator==(const PinnedStudio&) const = default;
};
constexpr auto Fields(base::Tag<PinnedStudio>) {
  using T = PinnedStudio;
  return std::tuple{base::Field{"name", &T::Name}, base::Field{"iconUrl", &T::IconURL}};
}

// The account this PC is paired to, as the service described it in its hello answer.
struct Account {
  std::optional<std::string> Handle;       // handle
  std::optional<std::string> DisplayName;  // displayName
  std::optional<std::string> AvatarURL;    // avatarUrl
  std::optional<std::string> RobloxName;   // robloxName
  std::optional<PinnedStudio> Studio;      // studio

  bool operator==(const Account&) const = default;
};
constexpr auto Fields(base::Tag<Account>) {
  using T = Account;
  return std::tuple{base::Field{"handle", &T::Handle}, base::Field{"displayName", &T::DisplayName},
                    base::Field{"avatarUrl", &T::AvatarURL}, base::Field{"robloxName", &T::RobloxName},
                    base::Field{"studio", &T::Studio}};
}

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
constexpr auto Fields(base::Tag<Status>) {
  using T = Status;
  return std::tuple{base::Field{"protocol", &T::Protocol}, base::Field{"version", &T::Version},
                    base::Field{"platform", &T::Platform}, base::Field{"pid", &T::PID},
                    base::Field{"computerName", &T::ComputerName},
                    base::Field{"state", &T::State, base::Rule::Required}, base::Field{"studio", &T::Studio},
                    base::Field{"liveView", &T::LiveView}, base::Field{"lastServedAt", &T::LastServedAt},
                    base::Field{"work", &T::Work}, base::Field{"account", &T::Account, base::Rule::OmitEmpty}};
}

// The JSON form of the status; decoding ignores unknown members and fails on a member of
// the wrong type or a missing state.
base::Json StatusToJson(const Status& s);
base::Result<Status> StatusFromJson(const base::Json& j);

}  // namespace corvantis::control
