/*
 * Keeps the on-disk state shared by the Studio roles under the local application data Roblox
 * folder: the signed-in user id, one JSON record per running editor named after its process id,
 * and each account's MCP switch. Writers create the owner-only folder first and then write through
 * WriteFileAtomic. LiveEditors keeps a record only when its file name matches its pid and /proc
 * still shows that pid with the start ticks the record stored, so records left by killed processes
 * and reused pids drop out. SwitchOff prefers the AssistantSettings file and falls back to the
 * older plugin settings, and LooksLikePlace judges a file by its first 64 bytes.
 */
#include "world.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "paths/paths.h"

namespace fakestudio {

namespace base = corvantis::base;

// Every path below is derived from RobloxDir, so the whole tree follows the local application data
// folder.
std::string RobloxDir() { return base::JoinPath(corvantis::paths::LocalAppDataDir(), "Roblox"); }
std::string FakeDir() { return base::JoinPath(RobloxDir(), "fakestudio"); }
std::string EditorsDir() { return base::JoinPath(FakeDir(), "editors"); }
std::string SignedInPath() { return base::JoinPath(FakeDir(), "signed-in"); }

// Checks characters only and parses nothing: "007" passes, while "", "-1", "12a" and any 21-digit
// string fail.
bool IsID(std::string_view id) {
  return !id.empty() && id.size() <= 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing or unreadable file, or content that is not an id after trimming blanks, reads as "0",
// the signed-out value, so callers never get an empty or malformed id.
std::string SignedIn() {
  auto text = base::ReadFile(SignedInPath());
  if (!text) return "0";
  std::string id(base::TrimSpace(*text));
  return IsID(id) ? id : "0";
}

// A bad id is rejected before anything touches the disk; the file holds the id plus a newline,
// which SignedIn trims away.
base::Status SetSignedIn(std::string_view userID) {
  if (!IsID(userID)) return base::Fail("not a Roblox user id: " + std::string(userID));
  if (auto s = base::MakeDirsOwnerOnly(FakeDir()); !s) return s;
  return base::WriteFileAtomic(SignedInPath(), std::string(userID) + "\n");
}

// A pid with no /proc entry fails the read and gives nothing.
std::optional<uint64_t> StartTicks(int64_t pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses: the fields follow the last ')'.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // An ended process that nobody has reaped yet (a zombie) is gone all the same.
  const size_t state = rest.find_first_not_of(' ');
  if (state == std::string_view::npos || rest[state] == 'Z' || rest[state] == 'X' || rest[state] == 'x') {
    return std::nullopt;
  }
  // Field 3 (the state) comes first after the name; the start time is field 22.
  int field = 2;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    // Trailing blanks end the scan: when end equals pos, no token is left.
    if (end == pos) break;
    if (++field == 22) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data() + pos, rest.data() + end, v);
      // The whole token must be digits: "12x" gives nothing rather than 12.
      if (ec != std::errc() || p != rest.data() + end) return std::nullopt;
      return v;
    }
    pos = end;
  }
  // A line with fewer than 20 fields after the name gives nothing.
  return std::nullopt;
}

// The file name is the pid, so each process has one record, and a rewrite by the same process
// replaces it.
std::string EditorPath(int64_t pid) { return base::JoinPath(EditorsDir(), std::to_string(pid) + ".json"); }

// startTicks must be what StartTicks gives for e.pid, or LiveEditors will drop this record.
base::Status WriteEditor(const Editor& e) {
  if (auto s = base::MakeDirsOwnerOnly(EditorsDir()); !s) return s;
  base::Json j = {{"id", e.id},       {"mode", e.mode},         {"file", e.file},
                  {"name", e.name},   {"placeName", e.placeName}, {"place", e.place},
                  {"universe", e.universe}, {"pid", e.pid},     {"startTicks", e.startTicks}};
  return base::WriteFileAtomic(EditorPath(e.pid), base::DumpIndented(j) + "\n");
}

namespace {

// Missing keys, or keys of the wrong JSON type, keep the Editor defaults (mode "edit", place and
// universe "0"); only an empty id or a non-positive pid rejects the whole record.
std::optional<Editor> readEditor(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Editor e;
  auto str = [&](const char* key, std::string& out) {
    if (auto it = j->find(key); it != j->end() && it->is_string()) out = it->get<std::string>();
  };
  str("id", e.id);
  str("mode", e.mode);
  str("file", e.file);
  str("name", e.name);
  str("placeName", e.placeName);
  str("place", e.place);
  str("universe", e.universe);
  if (auto it = j->find("pid"); it != j->end() && it->is_number_integer()) e.pid = it->get<int64_t>();
  // Only a non-negative integer is taken; any other value leaves startTicks at 0.
  if (auto it = j->find("startTicks"); it != j->end() && it->is_number_unsigned()) e.startTicks = it->get<uint64_t>();
  if (e.id.empty() || e.pid <= 0) return std::nullopt;
  return e;
}

// A whole settings file of at most 1 MiB, or nothing.
std::optional<std::string> readSettings(const std::string& path) {
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// A missing editors folder sets ec at once, so the loop never runs and the result is empty; an
// error partway through ends the scan with what was gathered so far.
std::vector<Editor> LiveEditors() {
  std::vector<Editor> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(EditorsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    auto e = readEditor(it->path().string());
    // A record whose own pid does not match its file name, such as 12.json holding pid 34, is
    // skipped, so each live pid counts once.
    if (!e || name != std::to_string(e->pid) + ".json") continue;
    // A record outlives a killed Studio; its process id may since name another process.
    auto ticks = StartTicks(e->pid);
    if (!ticks || *ticks != e->startTicks) continue;
    out.push_back(std::move(*e));
  }
  // Ordering by start ticks, with the pid breaking ties between processes started in the same
  // tick, puts the oldest editor first.
  std::sort(out.begin(), out.end(),
            [](const Editor& a, const Editor& b) { return std::tie(a.startTicks, a.pid) < std::tie(b.startTicks, b.pid); });
  return out;
}

// An invalid id counts as switched on, and so does an account with neither file nor a recognisable
// setting.
bool SwitchOff(std::string_view accountID) {
  if (!IsID(accountID)) return false;
  const std::string id(accountID);
  // AssistantSettings decides only when mcp-server.enabled is a real boolean; a missing file, bad
  // JSON or another type falls through to the older settings.
  if (auto text = readSettings(base::JoinPath(base::JoinPath(RobloxDir(), "AssistantSettings"), id + ".json"))) {
    auto j = base::ParseJson(*text);
    if (j && j->is_object()) {
      auto server = j->find("mcp-server");
      if (server != j->end() && server->is_object()) {
        auto enabled = server->find("enabled");
        if (enabled != server->end() && enabled->is_boolean()) return !enabled->get<bool>();
      }
    }
  }
  const std::string legacy =
      base::JoinPath(base::JoinPath(base::JoinPath(base::JoinPath(RobloxDir(), id), "InstalledPlugins"), "0"),
                     "settings.json");
  if (auto text = readSettings(legacy)) {
    // The older file is matched as text, not parsed: the first "Assistant-ExternalMCPEnabled"
    // followed by true or false decides, wherever it sits.
    static const std::regex kSwitch(R"re("Assistant-ExternalMCPEnabled"\s*:\s*(true|false))re");
    std::smatch m;
    if (std::regex_search(*text, m, kSwitch)) return m[1] == "false";
  }
  return false;
}

// Only the first 64 bytes are read; a file that cannot be opened, or is shorter than the marker,
// gives false.
bool LooksLikePlace(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[64];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::string_view head(buf, n);
  // The binary form must start with "<roblox!" at the very first byte.
  if (head.starts_with("<roblox!")) return true;
  // The XML form may have a UTF-8 byte order mark and leading blanks before its root tag,
  // including the byte 0xA0 (Latin-1 no-break space).
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  auto blank = [](char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == '\xA0';
  };
  while (!head.empty() && blank(head.front())) head.remove_prefix(1);
  // The character after "<roblox" must end the tag name: "<roblox>" and "<roblox version=..."
  // pass, while "<robloxian" fails, and so does a head that stops right after "<roblox".
  return head.starts_with("<roblox") && head.size() > 7 && (blank(head[7]) || head[7] == '>');
}

}  // namespace fakestudio
