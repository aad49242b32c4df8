// The current user's registry (HKEY_CURRENT_USER): string and DWORD values, and keys.
// Key paths use backslashes ("Software\\Roblox\\RobloxStudio"); the default value of a key is
// the value named "". Key paths and value names match ignoring ASCII case, as on Windows.
//
// On Windows this is the registry itself. Elsewhere it is one file per user,
// <roaming>/Corvantis/registry.json, <roaming> being paths::RoamingAppDataDir():
//   {"version":1,"keys":{"Software\\Roblox\\RobloxStudio":{"ContentFolder":{"type":"sz","data":"..."}}}}
// with the types "sz" (data a string) and "dword" (data a number). Every ancestor of a listed
// key exists. Writers hold an exclusive lock on registry.json.lock, read, change and replace
// the file at once (0600, its folder 0700). A file that does not parse reads as empty and is
// never replaced: writes then fail, naming it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvantis::win {

// A string value (REG_SZ, or REG_EXPAND_SZ read as written); nothing when the key or the
// value is missing, unreadable, or of another type.
std::optional<std::string> ReadString(std::string_view key, std::string_view name);

// A DWORD value; nothing when missing, unreadable or of another type.
std::optional<uint32_t> ReadDWord(std::string_view key, std::string_view name);

// Whether the key exists.
bool KeyExists(std::string_view key);

// The names of the key's direct subkeys, as stored; empty when the key is missing.
std::vector<std::string> SubKeys(std::string_view key);

// Sets a value, creating the key and its ancestors.
base::Status WriteString(std::string_view key, std::string_view name, std::string_view data);
base::Status WriteDWord(std::string_view key, std::string_view name, uint32_t data);

// Removes a value; a missing key or value is not an error.
base::Status DeleteValue(std::string_view key, std::string_view name);

// Removes a key with its values; a missing key is not an error, a key with subkeys is.
base::Status DeleteKey(std::string_view key);

}  // namespace corvantis::win
