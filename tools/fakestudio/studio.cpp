#include "studio.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "rnd/rnd.h"
#include "studio/install.h"
#include "win/registry.h"
#include "world.h"

namespace fakestudio {

namespace base = corvantis::base;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinkPrefix = "roblox-studio:";
constexpr const char* kDefaultVersion = "version-fake0001";

int fail(const std::string& what) {
  // Reports the problem on standard error and gives exit status 1.
  std::fprintf(stderr, "corvantis-fakestudio: %s\n", what.c_str());
  return 1;
}

std::vector<std::string> splitBlanks(const std::string& text) {
  std::vector<std::string> out;
  // Runs of blanks produce no empty parts: "a  b" gives {"a", "b"}; pos = end + 1 steps past the
  // blank.
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find_first_of(" \t\n", pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The folder of our own executable: the Studio version folder we run from.
std::string ownFolder() { return fs::path(base::SelfExecutable()).parent_path().string(); }

bool isLocalPlaceFileFlag(std::string_view arg) {
  // Needs at least one leading dash and compares case-insensitively: "-localPlaceFile" and
  // "--LOCALPLACEFILE" match, while "localplacefile" (no dash) and "---" (nothing after the
  // dashes) do not.
  const size_t dashes = arg.find_first_not_of('-');
  return dashes != 0 && dashes != std::string_view::npos &&
         base::ToLowerASCII(arg.substr(dashes)) == "localplacefile";
}

// Reads a roblox-studio: link's "+"-separated parts into the editor.
void readLink(std::string_view link, Editor& e) {
  for (std::string_view part : base::Split(link.substr(kLinkPrefix.size()), '+')) {
    // The offsets 8 and 11 are the lengths of the "placeId:" and "universeId:" prefixes; values
    // that fail IsID are ignored.
    if (part.starts_with("placeId:") && IsID(part.substr(8))) e.place = part.substr(8);
    if (part.starts_with("universeId:") && IsID(part.substr(11))) e.universe = part.substr(11);
    if (part == "launchmode:play") e.mode = "play";
  }
  e.placeName = "Place";
  // For example, "Place (placeId: 123)".
  e.name = e.placeName + " (placeId: " + e.place + ")";
}

// Copies `from` over `to` through a temporary beside it, so a running copy keeps its file.
base::Status copyExecutable(const std::string& from, const std::string& to) {
  // The process id in the temporary name keeps two installers running at once from sharing a file;
  // rename then replaces the target in one step.
  const std::string tmp = to + ".tmp" + std::to_string(::getpid());
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  // owner rwx plus group r-x, that is 0750.
  if (!ec) fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    // On any failure the temporary copy is removed and the target is left as it was.
    fs::remove(tmp);
    return base::Fail("cannot write " + to + ": " + ec.message());
  }
  return base::Ok();
}

}  // namespace

int RunStudio(const std::vector<std::string>& args) {
  bool ignoreClose = false;
  Editor e;
  const std::vector<std::string> flags = splitBlanks(base::GetEnv("FAKESTUDIO_STUDIO_ARGS"));
  for (size_t i = 0; i < flags.size(); ++i) {
    // Only SIGTERM is ignored with this flag; SIGINT and SIGHUP still close the editor.
    if (flags[i] == "--ignore-close") {
      ignoreClose = true;
    } else if (flags[i] == "--mode" && i + 1 < flags.size() && (flags[i + 1] == "edit" || flags[i + 1] == "play")) {
      // --mode takes only edit or play; any other value, or any other flag, stops the program.
      e.mode = flags[++i];
    } else {
      return fail("FAKESTUDIO_STUDIO_ARGS: unknown flag " + flags[i] + " (--ignore-close, --mode edit|play)");
    }
  }

  std::string file, link;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A link is taken from any position; -localPlaceFile takes the next argument, and a bare first
    // argument not starting with '-' is taken as the place file.
    if (a.starts_with(kLinkPrefix)) {
      link = a;
    } else if (isLocalPlaceFileFlag(a) && i + 1 < args.size()) {
      file = args[++i];
    } else if (i == 0 && !a.starts_with('-')) {
      file = a;
    }
  }

  // A place file wins over a link, and with neither the editor is named Place1.
  if (!file.empty()) {
    if (!LooksLikePlace(file)) return fail("not a place file: " + file);
    e.file = file;
    e.name = fs::path(file).filename().string();
    e.placeName = fs::path(file).stem().string();
  } else if (!link.empty()) {
    readLink(link, e);
  } else {
    e.name = e.placeName = "Place1";
  }

  // The close request is taken from the blocked set, so nothing runs in a signal handler.
  sigset_t events;
  // The signals are blocked before the editor is recorded, so a close request that arrives early
  // stays pending for sigtimedwait instead of ending the process and leaving the record behind.
  sigemptyset(&events);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&events, sig);
  ::pthread_sigmask(SIG_BLOCK, &events, nullptr);

  e.id = corvantis::rnd::UUID();
  e.pid = ::getpid();
  auto ticks = StartTicks(e.pid);
  if (!ticks) return fail("cannot read /proc/self/stat");
  e.startTicks = *ticks;
  if (auto s = WriteEditor(e); !s) return fail(s.error().message());
  // Whoever watches our output learns that the editor is recorded (nobody may be reading).
  ::signal(SIGPIPE, SIG_IGN);
  // Printed only once the record is written, so seeing the id means the editor can be found.
  std::printf("%s\n", e.id.c_str());
  std::fflush(stdout);

  // A stand-in: the version folder is looked at five times a second.
  const std::string folder = ownFolder();
  // 200 ms per wait, five times a second.
  const timespec interval{0, 200'000'000};
  for (;;) {
    siginfo_t info;
    // Returns the signal number, or -1 on timeout or interruption.
    const int sig = ::sigtimedwait(&events, &info, &interval);
    if (sig == SIGTERM && ignoreClose) continue;
    if (sig > 0) break;
    // An interruption retries at once; a timeout checks that the version folder still exists, and
    // its removal ends the editor.
    if (errno == EINTR) continue;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) break;
  }
  // Removing the record may fail; the exit status is still 0.
  [[maybe_unused]] auto removed = base::RemoveFile(EditorPath(e.pid));
  return 0;
}

int RunStarter(const std::vector<std::string>& args) {
  // The Studio executable must sit in the same folder as this launcher; the arguments are passed
  // to it unchanged.
  const std::string studio = base::JoinPath(ownFolder(), corvantis::studio::kStudioExe);
  if (!base::FileExists(studio)) return fail("no Studio beside the launcher: " + studio);
  if (auto s = base::StartDetached(studio, args); !s) return fail(s.error().message());
  return 0;
}

int Install(const std::vector<std::string>& args) {
  std::string version = kDefaultVersion;
  bool withMCP = true;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--without-mcp") {
      withMCP = false;
    } else if (args[i] == "--version" && i + 1 < args.size()) {
      version = args[++i];
    } else {
      return fail("usage: install [--version NAME] [--without-mcp]");
    }
  }
  // The version must be a single folder name, since it is joined under Versions.
  if (version.empty() || version == "." || version == ".." || version.find('/') != std::string::npos) {
    return fail("not a folder name: " + version);
  }
  const std::string self = base::SelfExecutable();
  if (self.empty()) return fail("cannot tell where this program is");
  const std::string dir = base::JoinPath(base::JoinPath(RobloxDir(), "Versions"), version);
  const std::string content = base::JoinPath(dir, "content");
  std::error_code ec;
  fs::create_directories(content, ec);
  if (ec) return fail("cannot create " + content + ": " + ec.message());

  namespace studio = corvantis::studio;
  // The same executable is copied under the Studio and installer names.
  for (std::string_view name : {studio::kStudioExe, studio::kInstallerExe}) {
    if (auto s = copyExecutable(self, base::JoinPath(dir, name)); !s) return fail(s.error().message());
  }
  const std::string mcp = base::JoinPath(dir, studio::kMCPExe);
  // With --without-mcp, any MCP executable already in that folder is removed.
  if (withMCP) {
    if (auto s = copyExecutable(self, mcp); !s) return fail(s.error().message());
  } else if (auto s = base::RemoveFile(mcp); !s) {
    return fail(s.error().message());
  }

  const std::string exe = base::JoinPath(dir, studio::kStudioExe);
  if (auto s = corvantis::win::WriteString(studio::kStudioKey, studio::kContentFolderValue, content); !s) {
    return fail(s.error().message());
  }
  // The link command opens roblox-studio: links with the copied Studio, the link passed as %1.
  if (auto s = corvantis::win::WriteString(studio::kLinkCommandKey, "", "\"" + exe + "\" %1"); !s) {
    return fail(s.error().message());
  }
  // Prints the version folder that was installed.
  std::printf("%s\n", dir.c_str());
  return 0;
}

int SignIn(const std::vector<std::string>& args) {
  // Takes exactly one account id, where 0 means signed out.
  if (args.size() != 1) return fail("usage: sign-in ID (0: signed out)");
  if (auto s = SetSignedIn(args[0]); !s) return fail(s.error().message());
  return 0;
}

int MCPSwitch(const std::vector<std::string>& args) {
  if (args.size() != 2 || !IsID(args[0])) return fail("usage: mcp-switch ID on|off|legacy-on|legacy-off|none");
  const std::string& id = args[0];
  const std::string& state = args[1];
  const std::string settingsDir = base::JoinPath(RobloxDir(), "AssistantSettings");
  const std::string settings = base::JoinPath(settingsDir, id + ".json");
  const std::string legacyDir =
      base::JoinPath(base::JoinPath(base::JoinPath(RobloxDir(), id), "InstalledPlugins"), "0");
  const std::string legacy = base::JoinPath(legacyDir, "settings.json");

  base::Status s;
  // on/off writes AssistantSettings/ID.json with mcp-server.enabled; legacy-on/legacy-off writes
  // ID/InstalledPlugins/0/settings.json; both directories are created owner-only and both files
  // are written atomically.
  if (state == "on" || state == "off") {
    s = base::MakeDirsOwnerOnly(settingsDir);
    if (s) {
      base::Json j = {{"mcp-server", {{"enabled", state == "on"}}}};
      s = base::WriteFileAtomic(settings, base::DumpIndented(j) + "\n");
    }
  } else if (state == "legacy-on" || state == "legacy-off") {
    s = base::MakeDirsOwnerOnly(legacyDir);
    if (s) {
      base::Json j = {{"Assistant-ExternalMCPEnabled", state == "legacy-on"}};
      s = base::WriteFileAtomic(legacy, base::DumpIndented(j) + "\n");
    }
  } else if (state == "none") {
    // Removes both settings files, stopping at the first failure.
    s = base::RemoveFile(settings);
    if (s) s = base::RemoveFile(legacy);
  } else {
    return fail("usage: mcp-switch ID on|off|legacy-on|legacy-off|none");
  }
  if (!s) return fail(s.error().message());
  return 0;
}

}  // namespace fakestudio
