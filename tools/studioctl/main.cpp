// corvantis-studioctl: runs the product's own Studio functions (installation, launch, close,
// the open editors, the MCP switch, place files) for people and scripts. Answers are JSON on
// standard output; a failure is one line on standard error and exit code 1.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "places/places.h"
#include "studio/install.h"
#include "studio/launch.h"
#include "studio/mcp.h"
#include "studio/port.h"

namespace {

namespace base = corvantis::base;
namespace studio = corvantis::studio;
namespace places = corvantis::places;
using base::Json;

// Printed to standard error on misuse, and to standard output for -h or --help.
constexpr const char* kUsage = R"(usage: corvantis-studioctl COMMAND

  where                         the installation: {folder, executable, version, launcher, mcp}
  start                         start Studio
  update                        start Studio's launcher (Studio itself when there is none)
  open-file PATH                start Studio on a place file; prints the launch {placeId, path, at}
  open-place PLACE UNIVERSE     open a cloud place by link; prints the launch
  close (--place ID | --path PATH) --at TIME
                                close the Studio of that launch: prints 1, or 0 when none was
  editors                       the open editors and their identities (through StudioMCP)
  mcp-off USER                  whether Studio's MCP server is off for a Roblox account
  mcp-accounts                  how many accounts have it {on, off}
  template DIR                  write the baseplate template into DIR: {name, path}
  format FILE                   the place format of a file ("rbxl", "rbxlx", or an empty line)
)";

// Returns 1 so that callers can write return fail(...).
int fail(const std::string& message) {
  std::fprintf(stderr, "corvantis-studioctl: %s\n", message.c_str());
  return 1;
}

int usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

int print(const Json& j) {
  std::printf("%s\n", base::DumpCompact(j).c_str());
  return 0;
}

// Success prints {}, so scripts always get JSON on standard output.
int printStatus(const base::Status& s) { return s ? print(Json::object()) : fail(s.error().message()); }

// The same three fields (place, path, time) are what close takes back as --place/--path and --at.
Json launchJSON(const studio::Launch& l) {
  return {{"placeId", l.PlaceID}, {"path", l.Path}, {"at", base::ISO(l.At)}};
}

int where() {
  // mcp stays null when LocateMCP finds nothing, but an error while locating it fails the whole
  // command.
  Json mcp = nullptr;
  auto located = studio::LocateMCP();
  if (!located) return fail(located.error().message());
  if (*located) mcp = {{"path", (*located)->Path}, {"args", (*located)->Args}};
  return print({{"folder", studio::Folder()},
                {"executable", studio::Executable()},
                {"version", studio::Version()},
                {"launcher", studio::Launcher()},
                {"mcp", mcp}});
}

int close(const std::vector<std::string>& args) {
  studio::Launch l;
  std::optional<int64_t> at;
  bool target = false;
  // Arguments are read in pairs. A second --place or --path falls to the usage branch; --at may
  // repeat, and the last one wins. A trailing odd argument is caught by the check after the loop.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--place" && !target) {
      l.PlaceID = args[i + 1];
      target = true;
    } else if (args[i] == "--path" && !target) {
      l.Path = args[i + 1];
      target = true;
    } else if (args[i] == "--at") {
      at = base::ParseRFC3339(args[i + 1]);
      if (!at) return fail("not an RFC 3339 time: " + args[i + 1]);
    } else {
      return usage();
    }
  }
  if (args.size() % 2 != 0 || !target || !at) return usage();
  // The parsed time is taken as milliseconds since the epoch.
  l.At = std::chrono::system_clock::time_point(std::chrono::milliseconds(*at));
  std::printf("%d\n", studio::CloseLaunched(l));
  return 0;
}

int editors() {
  // The MCP object gets the LocateMCP function itself, a client name and the app's version.
  auto mcp = std::make_shared<studio::MCP>(studio::LocateMCP, "corvantis-studioctl", std::string(corvantis::app::Version()));
  studio::Local port(mcp);
  const base::Context ctx = base::Context::Background();
  auto list = port.Studios(ctx);
  if (!list) {
    // The MCP client is closed on every way out, failure included.
    mcp->Close();
    return fail(list.error().message());
  }
  Json out = Json::array();
  for (const studio::Open& o : *list) {
    Json identity = nullptr;
    // An error identifying any one editor fails the whole list; an empty result just leaves
    // identity null.
    auto id = port.Identify(ctx, o.NativeID);
    if (!id) {
      mcp->Close();
      return fail(id.error().message());
    }
    if (*id) {
      const studio::Identity& i = **id;
      identity = {{"userId", i.UserID},       {"placeId", i.PlaceID},         {"universeId", i.UniverseID},
                  {"creatorId", i.CreatorID}, {"creatorType", i.CreatorType}, {"name", i.Name}};
    }
    out.push_back({{"nativeId", o.NativeID}, {"mode", o.Mode}, {"file", o.File}, {"name", o.Name}, {"identity", identity}});
  }
  mcp->Close();
  return print({{"editors", out}});
}

int writeTemplate(const std::string& dir) {
  auto t = places::TemplateNamed("baseplate");
  if (!t) return fail(t.error().message());
  auto w = places::Write(dir, t->Base, t->Format, t->Bytes);
  if (!w) return fail(w.error().message());
  return print({{"name", w->Name}, {"path", w->Path}});
}

int format(const std::string& path) {
  // Only the first 64 bytes are read. A shorter file gives a smaller n, and an empty file gives an
  // empty view for FormatOf to judge.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail("cannot read " + path);
  char head[64];
  const size_t n = std::fread(head, 1, sizeof head, f);
  // The error flag is read before fclose, since the stream cannot be queried afterwards.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return fail("cannot read " + path);
  std::printf("%s\n", places::FormatOf(std::string_view(head, n)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  // n counts the arguments after the command; a known command with the wrong count falls through
  // to usage.
  const size_t n = args.size() - 1;
  if (cmd == "-h" || cmd == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "where" && n == 0) return where();
  if (cmd == "start" && n == 0) return printStatus(studio::Start());
  if (cmd == "update" && n == 0) return printStatus(studio::Update());
  if (cmd == "open-file" && n == 1) {
    // The path Studio gets is the one the launch records, so it is made absolute first.
    studio::Launch l{.PlaceID = "", .Path = base::AbsolutePath(args[1]), .At = std::chrono::system_clock::now()};
    if (auto s = studio::OpenFile(l.Path); !s) return fail(s.error().message());
    return print(launchJSON(l));
  }
  if (cmd == "open-place" && n == 2) {
    // Only the place is recorded; the universe goes to OpenPlace alone.
    studio::Launch l{.PlaceID = args[1], .Path = "", .At = std::chrono::system_clock::now()};
    if (auto s = studio::OpenPlace(args[1], args[2]); !s) return fail(s.error().message());
    return print(launchJSON(l));
  }
  // close accepts any argument count and checks the arguments itself.
  if (cmd == "close") return close({args.begin() + 1, args.end()});
  if (cmd == "editors" && n == 0) return editors();
  if (cmd == "mcp-off" && n == 1) {
    // Prints a bare true or false rather than a JSON object.
    std::printf("%s\n", studio::MCPServerOff(args[1]) ? "true" : "false");
    return 0;
  }
  if (cmd == "mcp-accounts" && n == 0) {
    const studio::MCPAccounts a = studio::MCPServerAccounts();
    return print({{"on", a.On}, {"off", a.Off}});
  }
  if (cmd == "template" && n == 1) return writeTemplate(args[1]);
  if (cmd == "format" && n == 1) return format(args[1]);
  return usage();
}
