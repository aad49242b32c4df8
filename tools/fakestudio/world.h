// The stand-in Studio's world on disk, shared by its roles: who is signed in, the records of
// the running Studio editors, and each account's MCP switch. Everything lives under the
// local application data folder (<local>), as Studio keeps it:
//   <local>/Roblox/fakestudio/signed-in          the signed-in Roblox user id ("0": signed out)
//   <local>/Roblox/fakestudio/editors/<pid>.json the editor of one running stand-in Studio
//   <local>/Roblox/AssistantSettings/<id>.json   {"mcp-server":{"enabled":true|false}}
//   <local>/Roblox/<id>/InstalledPlugins/0/settings.json  the older "Assistant-ExternalMCPEnabled"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fakestudio {

std::string RobloxDir();     // <local>/Roblox
std::string FakeDir();       // <local>/Roblox/fakestudio
std::string EditorsDir();    // <local>/Roblox/fakestudio/editors
std::string SignedInPath();  // <local>/Roblox/fakestudio/signed-in

// The Roblox user id signed in now; "0" when signed out or never signed in.
std::string SignedIn();
corvantis::base::Status SetSignedIn(std::string_view userID);

// Whether `id` is a Roblox id: 1 to 20 decimal digits.
bool IsID(std::string_view id);

// The start time of a process as the system counts it (clock ticks since boot, field 22 of
// /proc/<pid>/stat); nothing when the process is gone, ended but not yet reaped, or unreadable.
std::optional<uint64_t> StartTicks(int64_t pid);

// One open editor of a running stand-in Studio.
struct Editor {
  std::string id;
  std::string mode = "edit";  // "edit" or "play"
  std::string file;           // the place file, empty for a cloud place or none
  std::string name;           // the editor's name as Studio shows it
  std::string placeName;      // the place's own name (game.Name)
  std::string place = "0";
  std::string universe = "0";
  int64_t pid = 0;
  uint64_t startTicks = 0;
};

std::string EditorPath(int64_t pid);
corvantis::base::Status WriteEditor(const Editor& e);
// The editors of the stand-in Studios that run now, oldest first: records whose process is
// gone, or whose id now names another process (other start ticks), are left out.
std::vector<Editor> LiveEditors();

// Whether Studio's MCP server is switched off for this account, read the stand-in's own
// simple way: AssistantSettings says enabled false, or it says nothing and the older
// settings say "Assistant-ExternalMCPEnabled": false.
bool SwitchOff(std::string_view accountID);

// Whether a file begins like a place file (binary or XML).
bool LooksLikePlace(const std::string& path);

}  // namespace fakestudio
