// Per-user folders, files, the control pipe's name and the service origin.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::paths {

struct Paths {
  std::string Home;   // roaming per-user data: credentials, control token, places, wake grant
  std::string Local;  // local per-user data: logs, inputs, update staging
  std::string Pipe;   // full name of the control pipe, \\.\pipe\corvantis-studio-host-...
  bool Overridden = false;  // Home and Local come from CORVANTIS_STUDIO_HOST_HOME

  std::string ControlToken() const;  // Home/control.token
  std::string Credentials() const;   // Home/credentials.json
  std::string WakeGrant() const;     // Home/wake-helper.json
  std::string Places() const;        // Home/places
  std::string Inputs() const;        // Local/inputs
  std::string Logs() const;          // Local/logs
  std::string Updates() const;       // Local/update
};

inline constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
inline constexpr std::string_view kPipeBaseName = "corvantis-studio-host-";

// The paths of the current user. Never fails; creates nothing.
Paths Resolve();

// The service origin: CORVANTIS_SERVER trimmed and without trailing "/", else the built-in one.
std::string Server();

// A text usable inside a pipe name: [A-Za-z0-9_.-] kept, anything else one "_", at most
// 64 bytes, "user" when empty.
std::string SafeName(std::string_view s);

// The per-user program folder: the local application data folder + Programs/Corvantis.
std::string InstallDir();

// The operating system's facts behind Resolve (platform files).
std::string UserName();             // USERNAME, else the account name after its last backslash, else ""
std::string RoamingAppDataDir();    // APPDATA, else the platform's roaming folder
std::string LocalAppDataDir();      // LOCALAPPDATA, else the platform's local folder

}  // namespace corvantis::paths
