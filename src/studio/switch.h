// Reading Studio's per-account settings files for the MCP server switch. The file readers
// take the file's text, so that they can be checked on any bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvantis::studio {

// What one settings file says of the switch.
enum class FileSwitch {
  Absent,  // missing, unreadable, too large, or not understood
  Silent,  // present but saying nothing
  On,
  Off,
};

// The largest settings file read; a larger one counts as absent.
inline constexpr size_t kMaxSettingsFile = 67'108'864;

// AssistantSettings/<account id>.json: a boolean "enabled" inside the object "mcp-server".
// Valid JSON without it is silent; invalid JSON, or either member of another type, absent.
FileSwitch ReadAssistantSettings(std::string_view text);

// The older <account id>/InstalledPlugins/0/settings.json, searched as text for
// "Assistant-ExternalMCPEnabled" : true|false; without a match silent when the text is
// valid JSON, else absent.
FileSwitch ReadPluginSettings(std::string_view text);

}  // namespace corvantis::studio
