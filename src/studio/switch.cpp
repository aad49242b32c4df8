// Whether Studio's MCP server is switched off for a Roblox account, from Studio's settings
// files under the local application data folder.
#include "studio/switch.h"

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/fs.h"
#include "base/process.h"
#include "paths/paths.h"
#include "studio/install.h"
#include "studio/port.h"

namespace corvantis::studio {
namespace {

using nlohmann::json;

// Walks the JSON text without building it, keeping only the last "mcp-server" member of
// the top-level object and the last "enabled" member inside it (as a parsed document
// would), so a settings file of any size costs no more than its text.
class AssistantReader {
 public:
  // Missing until the member's value has been seen; Other when that value has the wrong type. For
  // server, True means the value was an object.
  enum class Member { Missing, True, False, Other };
  Member server = Member::Missing;   // True: an object
  Member enabled = Member::Missing;  // of the last "mcp-server" object

  bool null() { return scalar(); }
  // A boolean directly inside mcp-server sets enabled. Any other boolean goes through scalar, so
  // "mcp-server":true marks server as Other.
  bool boolean(bool b) {
    if (enabledNext()) {
      enabled = b ? Member::True : Member::False;
      return true;
    }
    return scalar();
  }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool string(json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  // A new mcp-server object resets enabled to Missing, because the last member wins:
  // {"mcp-server":{"enabled":true},"mcp-server":{}} ends Silent. Any other object goes through
  // scalar, which marks an object given as enabled as Other. depth_ rises only after the check, so
  // the check sees the key's depth.
  bool start_object(std::size_t) {
    if (serverNext()) {
      server = Member::True;
      enabled = Member::Missing;
      inServer_ = true;
    } else {
      scalar();
    }
    ++depth_;
    return true;
  }
  // Falling back to depth 1 closes a value of the top-level object, which ends any mcp-server
  // object, so later keys are not taken as its members.
  bool end_object() {
    if (--depth_ == 1) inServer_ = false;
    return true;
  }
  // An array is never an mcp-server object or a boolean enabled, so it counts as Other when it
  // follows either key.
  bool start_array(std::size_t) {
    scalar();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  // Each key overwrites the flag, so only the key right before a value counts. Only keys of the
  // top-level object and of the open mcp-server object are examined, so
  // {"x":{"mcp-server":{"enabled":true}}} reads as Silent.
  bool key(json::string_t& k) {
    if (depth_ == 1) serverKey_ = k == "mcp-server";
    if (depth_ == 2 && inServer_) enabledKey_ = k == "enabled";
    return true;
  }
  // Returning false makes sax_parse return false, which ReadAssistantSettings turns into Absent.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Whether the value now starting is that of "mcp-server" / of its "enabled".
  bool serverNext() {
    const bool yes = depth_ == 1 && serverKey_;
    if (yes) serverKey_ = false;
    return yes;
  }
  bool enabledNext() {
    const bool yes = depth_ == 2 && inServer_ && enabledKey_;
    if (yes) enabledKey_ = false;
    return yes;
  }
  // A value that is neither an "mcp-server" object nor a boolean "enabled".
  bool scalar() {
    if (serverNext()) {
      server = Member::Other;
      inServer_ = false;
    } else if (enabledNext()) {
      enabled = Member::Other;
    }
    return true;
  }

  // 0 outside every container, 1 among the top-level object's members, 2 among the mcp-server
  // object's members.
  int64_t depth_ = 0;
  bool serverKey_ = false;
  bool enabledKey_ = false;
  bool inServer_ = false;
};

bool validJSON(std::string_view text) {
  try {
    return json::accept(text.begin(), text.end());
  } catch (const std::exception&) {
    return false;
  }
}

bool jsonSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A file that cannot be read within kMaxSettingsFile bytes, including a folder in its place,
// counts as Absent without calling reader.
FileSwitch readSettingsFile(const std::string& path, FileSwitch (*reader)(std::string_view)) {
  auto text = base::ReadFile(path, kMaxSettingsFile);
  if (!text) return FileSwitch::Absent;
  return reader(*text);
}

// The folder of Studio's settings, or empty when LOCALAPPDATA is not set.
std::string settingsDir() {
  if (base::GetEnv("LOCALAPPDATA").empty()) return "";
  return base::JoinPath(paths::LocalAppDataDir(), kRobloxFolder);
}

bool accountIDOK(std::string_view id) { return DecimalID(id) && id != "0"; }

}  // namespace

// Parser exceptions are treated like a parse error. Example:
// {"mcp-server":1,"mcp-server":{"enabled":true}} first sets server to Other, then the object
// resets it to True and enabled becomes True, giving On.
FileSwitch ReadAssistantSettings(std::string_view text) {
  AssistantReader r;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &r);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return FileSwitch::Absent;
  using M = AssistantReader::Member;
  if (r.server == M::Other) return FileSwitch::Absent;
  if (r.server == M::Missing) return FileSwitch::Silent;
  switch (r.enabled) {
    case M::True: return FileSwitch::On;
    case M::False: return FileSwitch::Off;
    case M::Other: return FileSwitch::Absent;
    case M::Missing: break;
  }
  return FileSwitch::Silent;
}

// Tries each occurrence of the quoted key, skipping blanks around a colon that must be there. The
// value only has to begin with true or false, so falsehood gives Off. A key escaped inside a
// string is followed by a backslash, not a colon, and is skipped.
FileSwitch ReadPluginSettings(std::string_view text) {
  constexpr std::string_view kKey = "\"Assistant-ExternalMCPEnabled\"";
  for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    while (i < text.size() && jsonSpace(text[i])) ++i;
    if (i == text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && jsonSpace(text[i])) ++i;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("true")) return FileSwitch::On;
    if (rest.starts_with("false")) return FileSwitch::Off;
  }
  return validJSON(text) ? FileSwitch::Silent : FileSwitch::Absent;
}

// A non-decimal id gives Unknown before any file is read. The current file decides when it says On
// or Off; otherwise the older file does. When neither decides, either file being Silent gives Off,
// and two Absent files give Unknown.
Switch AccountSwitch(const std::string& robloxDir, std::string_view accountID) {
  if (!DecimalID(accountID)) return Switch::Unknown;
  const std::string id(accountID);
  const FileSwitch current =
      readSettingsFile(base::JoinPath(base::JoinPath(robloxDir, "AssistantSettings"), id + ".json"),
                       ReadAssistantSettings);
  if (current == FileSwitch::On) return Switch::On;
  if (current == FileSwitch::Off) return Switch::Off;
  std::string older = base::JoinPath(robloxDir, id);
  for (std::string_view part : {"InstalledPlugins", "0", "settings.json"}) older = base::JoinPath(older, part);
  const FileSwitch legacy = readSettingsFile(older, ReadPluginSettings);
  if (legacy == FileSwitch::On) return Switch::On;
  if (legacy == FileSwitch::Off) return Switch::Off;
  if (current == FileSwitch::Silent || legacy == FileSwitch::Silent) return Switch::Off;
  return Switch::Unknown;
}

// False when LOCALAPPDATA is unset, when the id is rejected or is "0", or when the switch is On or
// Unknown.
bool MCPServerOff(std::string_view robloxUserID) {
  const std::string dir = settingsDir();
  if (dir.empty() || !accountIDOK(robloxUserID)) return false;
  return AccountSwitch(dir, robloxUserID) == Switch::Off;
}

// Ids come from AssistantSettings/<id>.json files and from top-level folders. The set counts an
// account found both ways only once, and Unknown accounts add to neither field.
MCPAccounts MCPServerAccounts() {
  MCPAccounts out;
  const std::string dir = settingsDir();
  if (dir.empty()) return out;
  std::set<std::string> ids;
  constexpr std::string_view kJSON = ".json";
  for (const base::DirEntry& e : base::ListDir(base::JoinPath(dir, "AssistantSettings"))) {
    if (e.dir || !e.name.ends_with(kJSON)) continue;
    std::string id = e.name.substr(0, e.name.size() - kJSON.size());
    if (accountIDOK(id)) ids.insert(std::move(id));
  }
  for (const base::DirEntry& e : base::ListDir(dir)) {
    if (e.dir && accountIDOK(e.name)) ids.insert(e.name);
  }
  for (const std::string& id : ids) {
    switch (AccountSwitch(dir, id)) {
      case Switch::On: ++out.On; break;
      case Switch::Off: ++out.Off; break;
      case Switch::Unknown: break;
    }
  }
  return out;
}

}  // namespace corvantis::studio
