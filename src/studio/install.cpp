/*
 * Finds the Studio folder by trying the registry's content folder, then running Studio processes,
 * then the newest version folder under local application data; every public call repeats this
 * search. The folder yields the executable, launcher, version name and StudioMCP command, where an
 * environment variable overrides the folder and a batch file comes last. Start, Update and
 * OpenFile start detached processes. OpenPlace checks the ids and hands a link to
 * detail::OpenLink.
 */
#include "studio/install.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "paths/paths.h"
#include "studio/launch.h"
#include "win/registry.h"

namespace corvantis::studio {

namespace fs = std::filesystem;

namespace {

// A path exists only when it can be examined and is not a folder.
bool present(const fs::path& p) {
  // Any error from status counts as absent, and so does a folder with the expected name.
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool isFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

// The folder named by the registry's ContentFolder: its parent, when Studio is there.
std::optional<fs::path> fromRegistry() {
  const auto content = win::ReadString(kStudioKey, kContentFolderValue);
  if (!content || content->empty()) return std::nullopt;
  // With a trailing separator, as in S/content/, the filename is empty. Stepping up once gives
  // S/content, so the parent taken below is S and not S/content.
  fs::path p = fs::path(*content).lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();  // a trailing separator
  const fs::path folder = p.parent_path();
  if (folder.empty() || !present(folder / kStudioExe)) return std::nullopt;
  return folder;
}

// The folder of a running Studio, preferring one that holds StudioMCP.exe.
std::optional<fs::path> fromRunning(const std::vector<Running>& running) {
  std::optional<fs::path> first;
  for (const Running& r : running) {
    if (r.image.empty()) continue;
    const fs::path folder = fs::path(r.image).parent_path();
    // A folder holding StudioMCP.exe ends the search at once. Otherwise the first non-empty
    // image's folder is kept, without checking that Studio is still there.
    if (present(folder / kMCPExe)) return folder;
    if (!first) first = folder;
  }
  return first;
}

// The installed version folder whose Studio executable changed last; the first by name wins
// a tie.
std::optional<fs::path> fromVersions() {
  const std::string local = paths::LocalAppDataDir();
  if (local.empty()) return std::nullopt;
  std::vector<fs::path> folders;
  std::error_code ec;
  // If the Versions folder cannot be opened, ec is set, the loop never runs and no folder is
  // found.
  for (fs::directory_iterator it(fs::path(local) / kRobloxFolder / "Versions", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with("version-")) folders.push_back(it->path());
  }
  // Sorting by name before the strict comparison below keeps the earliest name when times are
  // equal.
  std::sort(folders.begin(), folders.end());
  std::optional<fs::path> best;
  fs::file_time_type bestTime;
  for (const fs::path& f : folders) {
    // Entries named version-... that are not folders, lack the executable or have an unreadable
    // time are skipped.
    if (!isFolder(f)) continue;
    const fs::path exe = f / kStudioExe;
    if (!present(exe)) continue;
    const fs::file_time_type t = fs::last_write_time(exe, ec);
    if (ec) continue;
    if (!best || t > bestTime) {
      best = f;
      bestTime = t;
    }
  }
  return best;
}

bool validID(std::string_view id) {
  return !id.empty() && id.size() <= 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The folder when the registry names none: a running Studio's, else the newest version.
std::string folderAfterRegistry(const std::vector<Running>& running) {
  if (auto f = fromRunning(running)) return f->string();
  if (auto f = fromVersions()) return f->string();
  return "";
}

}  // namespace

namespace detail {

std::string FolderAmong(const std::vector<Running>& running) {
  if (auto f = fromRegistry()) return f->string();
  return folderAfterRegistry(running);
}

}  // namespace detail

// Lists Studio processes only when the registry gives no folder, whereas FolderAmong receives its
// list before the call.
std::string Folder() {
  if (auto f = fromRegistry()) return f->string();
  return folderAfterRegistry(ListProcesses(kStudioExe));
}

std::string Version() {
  const std::string folder = Folder();
  // The last path element: version-a for a version folder, or whatever the registry's folder is
  // called.
  return folder.empty() ? "" : fs::path(folder).filename().string();
}

namespace {

// StudioMCP named by the environment: set gives that path when it exists, else none.
std::optional<std::optional<Command>> fromEnvironment() {
  // An unset or empty variable gives no answer, so the caller looks in the Studio folder. A set
  // variable gives the named file when present, else an empty command, which ends the search
  // instead of falling back.
  const std::string env = base::GetEnv(kMCPEnv);
  if (env.empty()) return std::nullopt;
  if (present(env)) return std::optional<Command>(Command{env, {}, false});
  return std::optional<Command>();
}

// StudioMCP beside Studio in `folder`, else the batch file under the local data folder.
std::optional<Command> mcpFor(const std::string& folder) {
  if (!folder.empty()) {
    const fs::path mcp = fs::path(folder) / kMCPExe;
    if (present(mcp)) return Command{mcp.string(), {}, false};
  }
  // The batch file is tried even when no Studio folder was found.
  if (const std::string local = paths::LocalAppDataDir(); !local.empty()) {
    const fs::path batch = fs::path(local) / kRobloxFolder / kMCPBatch;
    if (present(batch)) return detail::BatchCommand(batch.string());
  }
  return std::nullopt;
}

std::string executableIn(const std::string& folder) {
  if (folder.empty()) return "";
  const fs::path exe = fs::path(folder) / kStudioExe;
  return present(exe) ? exe.string() : "";
}

}  // namespace

base::Result<std::optional<Command>> LocateMCP() {
  // Both branches succeed; a missing StudioMCP is an empty optional, not an error.
  if (auto named = fromEnvironment()) return *named;
  return mcpFor(Folder());
}

std::string Executable() { return executableIn(Folder()); }

namespace {

// Takes the folder once, so Executable and MCP agree with Folder even if Studio moves between
// lookups.
Installation lookIn(std::string folder) {
  Installation found;
  found.Folder = std::move(folder);
  found.Executable = executableIn(found.Folder);
  if (auto named = fromEnvironment()) {
    found.MCP = *named;
  } else {
    found.MCP = mcpFor(found.Folder);
  }
  return found;
}

}  // namespace

Installation LookForStudio() { return lookIn(Folder()); }

Installation LookForStudio(ProcessNames& running) {
  if (auto f = fromRegistry()) return lookIn(f->string());
  return lookIn(folderAfterRegistry(running.List(kStudioExe)));
}

std::string Launcher() {
  const std::string folder = Folder();
  if (folder.empty()) return "";
  // The installer is tried first, so it wins when both files exist.
  for (std::string_view name : {kInstallerExe, kLauncherExe}) {
    const fs::path p = fs::path(folder) / name;
    if (present(p)) return p.string();
  }
  return "";
}

base::Status Start() {
  const std::string exe = Executable();
  if (exe.empty()) return base::Fail(std::string(kNotInstalledHere));
  return base::StartDetached(exe, {}, base::Detach::Outside);
}

base::Status Update() {
  if (const std::string launcher = Launcher(); !launcher.empty()) {
    return base::StartDetached(launcher, {}, base::Detach::Outside);
  }
  return Start();
}

base::Status OpenFile(const std::string& path) {
  const std::string exe = Executable();
  if (exe.empty()) return base::Fail(std::string(kNotInstalledHere));
  return base::StartDetached(exe, {path}, base::Detach::Outside);
}

// PlaceLink("1818", "13058") gives
// roblox-studio:1+launchmode:edit+task:EditPlace+placeId:1818+universeId:13058. The ids are not
// checked here.
std::string PlaceLink(std::string_view placeID, std::string_view universeID) {
  return "roblox-studio:1+launchmode:edit+task:EditPlace+placeId:" + std::string(placeID) + "+universeId:" +
         std::string(universeID);
}

base::Status OpenPlace(std::string_view placeID, std::string_view universeID) {
  // Checking both ids first means only digits are placed into the link.
  if (!validID(placeID) || !validID(universeID)) return base::Fail(std::string(kInvalidPlace));
  return detail::OpenLink(PlaceLink(placeID, universeID));
}

std::string ComputerName() {
  std::string name = base::GetEnv("COMPUTERNAME");
  if (name.empty()) name = base::HostName();
  // A cut that would split a character drops that character, so 63 a's followed by é (65 bytes)
  // become the 63 a's.
  name = base::CutUTF8(name, 64);
  return name.empty() ? "Computer" : name;
}

}  // namespace corvantis::studio
