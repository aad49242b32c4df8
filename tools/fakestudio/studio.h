// The stand-in Studio's program roles besides the MCP server: Studio itself, its updaters
// (which start the Studio beside them), and the commands that set up its world.
#pragma once

#include <string>
#include <vector>

namespace fakestudio {

// RobloxStudioBeta.exe: opens one editor on nothing, a place file or a roblox-studio: link,
// records it, and runs until asked to close or until its version folder is gone.
int RunStudio(const std::vector<std::string>& args);

// RobloxStudioInstaller.exe, RobloxStudioLauncherBeta.exe: start the Studio beside them,
// detached, with the same arguments, and exit.
int RunStarter(const std::vector<std::string>& args);

// corvantis-fakestudio install [--version NAME] [--without-mcp]
int Install(const std::vector<std::string>& args);
// corvantis-fakestudio sign-in ID
int SignIn(const std::vector<std::string>& args);
// corvantis-fakestudio mcp-switch ID on|off|legacy-on|legacy-off|none
int MCPSwitch(const std::vector<std::string>& args);

}  // namespace fakestudio
