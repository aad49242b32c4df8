// Roblox Studio on this PC: which version folder is in use, which StudioMCP to run, and
// starting Studio plain, on a place file or on a cloud place. Nothing is remembered between
// calls: Studio moves into new version folders whenever it updates itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "studio/launch.h"
#include "studio/mcp.h"

namespace corvantis::studio {

inline constexpr std::string_view kStudioExe = "RobloxStudioBeta.exe";
inline constexpr std::string_view kMCPExe = "StudioMCP.exe";
inline constexpr std::string_view kInstallerExe = "RobloxStudioInstaller.exe";
inline constexpr std::string_view kLauncherExe = "RobloxStudioLauncherBeta.exe";
inline constexpr std::string_view kMCPBatch = "mcp.bat";
// Where Studio's settings live under the local application data folder.
inline constexpr std::string_view kRobloxFolder = "Roblox";
// The registry key that names Studio's content folder, and the one that holds the command
// for roblox-studio: links.
inline constexpr std::string_view kStudioKey = R"(Software\Roblox\RobloxStudio)";
inline constexpr std::string_view kContentFolderValue = "ContentFolder";
inline constexpr std::string_view kLinkCommandKey = R"(Software\Classes\roblox-studio\shell\open\command)";
// Names a StudioMCP to run instead of the installed one.
inline constexpr const char* kMCPEnv = "CORVANTIS_STUDIO_MCP";

inline constexpr std::string_view kNotInstalledHere = "Roblox Studio is not installed here";
inline constexpr std::string_view kInvalidPlace = "invalid place";
inline constexpr std::string_view kNoLinkProgram = "no program is registered for roblox-studio: links";

// The Studio version folder in use, or empty.
std::string Folder();
// RobloxStudioBeta.exe in Folder() when it exists, or empty.
std::string Executable();
// The last element of Folder() (a "version-..." name), or empty.
std::string Version();
// How to start StudioMCP; nothing (and no error) when none is found.
base::Result<std::optional<Command>> LocateMCP();
// What one look at this PC finds: Folder(), Executable() and LocateMCP() together, the
// folder looked up once.
struct Installation {
  std::string Folder;
  std::string Executable;
  std::optional<Command> MCP;
};
Installation LookForStudio();
// The same, looking through the running processes with `running`.
Installation LookForStudio(ProcessNames& running);

// The first of RobloxStudioInstaller.exe and RobloxStudioLauncherBeta.exe in Folder(), or empty.
std::string Launcher();

// Start Studio without arguments.
base::Status Start();
// Start the launcher when there is one, else Start().
base::Status Update();
// Start Studio with the place file `path` as its only argument.
base::Status OpenFile(const std::string& path);
// Open a cloud place in Studio through a roblox-studio: link; both ids are 1-20 digits.
base::Status OpenPlace(std::string_view placeID, std::string_view universeID);
// The roblox-studio: link that opens a cloud place.
std::string PlaceLink(std::string_view placeID, std::string_view universeID);

// This PC's name as shown to the service: COMPUTERNAME, else the host name; at most 64 bytes
// cut at a character boundary; "Computer" when empty.
std::string ComputerName();

namespace detail {
// Folder() with the running Studio processes given (Folder() lists them).
std::string FolderAmong(const std::vector<Running>& running);
// The platform's way to run StudioMCP through mcp.bat: cmd.exe /d /s /c with the batch path
// in doubled quotes (the quotes /s strips are the outer pair, so a path with blanks holds),
// or /bin/sh with the path.
Command BatchCommand(const std::string& batch);
// Hands a roblox-studio: link to the program registered for it, detached.
base::Status OpenLink(const std::string& link);
}  // namespace detail

}  // namespace corvantis::studio
