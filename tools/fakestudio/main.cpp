// corvantis-fakestudio: a stand-in for Roblox Studio and its MCP server, for tests and demos.
// The program's name picks its role: RobloxStudioBeta.exe is Studio, RobloxStudioInstaller.exe
// and RobloxStudioLauncherBeta.exe start the Studio beside them, any other name is the MCP
// server (which also takes the commands install, sign-in and mcp-switch).
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "server.h"
#include "studio.h"

namespace {

constexpr const char* kUsage = R"(usage: corvantis-fakestudio [flags]
       corvantis-fakestudio install [--version NAME] [--without-mcp]
       corvantis-fakestudio sign-in ID
       corvantis-fakestudio mcp-switch ID on|off|legacy-on|legacy-off|none

Speaks MCP (JSON-RPC 2.0, one object per line) on standard input and output like
Roblox Studio's MCP server. Flags may also be given in FAKESTUDIO_ARGS (split at blanks).

  --state PATH        the scene: open editors and their identities (default: $FAKESTUDIO_STATE)
  --exit-after N      exit with code 3 on reading the Nth request, without answering it
  --hang-after N      leave the Nth request and every later one unanswered
  --late NAME=MS      answer NAME (a method, or a tool of tools/call) MS milliseconds late;
                      answers stay in order, so everything behind it waits too (repeatable)
  --stale N           answer the first N tool calls with "Proxy is out of date"
  --huge-line BYTES   pad every tool call's answer to a line of exactly BYTES bytes
  --announce PATH     write this process's id to PATH (a FIFO, say) and keep it open
  --record PATH       append every line received to PATH
)";

// Accepts only a whole run of decimal digits that fits int64_t: "12" passes, while "", "-1", "+1"
// and "12ms" fail.
bool parseInt(std::string_view text, int64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out >= 0;
}

// Exit status 2 marks a bad command line; the usage text follows the problem on standard error.
int usage(const std::string& problem) {
  std::fprintf(stderr, "corvantis-fakestudio: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

std::string baseName(std::string_view path) {
  // Everything after the last '/' is kept, or the whole text when there is no slash.
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> given(argv + 1, argv + argc);
  // Windows names programs ignoring case.
  const std::string role = argc > 0 ? corvantis::base::ToLowerASCII(baseName(argv[0])) : "";
  if (role == "robloxstudiobeta.exe") return fakestudio::RunStudio(given);
  if (role == "robloxstudioinstaller.exe" || role == "robloxstudiolauncherbeta.exe") {
    return fakestudio::RunStarter(given);
  }
  // Subcommands are looked for only as the first command-line word, never in FAKESTUDIO_ARGS, and
  // they get the remaining words unparsed.
  if (!given.empty()) {
    const std::vector<std::string> rest(given.begin() + 1, given.end());
    if (given[0] == "install") return fakestudio::Install(rest);
    if (given[0] == "sign-in") return fakestudio::SignIn(rest);
    if (given[0] == "mcp-switch") return fakestudio::MCPSwitch(rest);
  }

  std::vector<std::string> args;
  const std::string fromEnv = corvantis::base::GetEnv("FAKESTUDIO_ARGS");
  // Splits at space, tab and line feed. Runs of blanks give no empty words, so " --stale  2 "
  // yields two words.
  for (size_t pos = 0; pos < fromEnv.size();) {
    size_t end = fromEnv.find_first_of(" \t\n", pos);
    if (end == std::string::npos) end = fromEnv.size();
    if (end > pos) args.push_back(fromEnv.substr(pos, end - pos));
    pos = end + 1;
  }
  // Words from the environment come first, so a flag given again on the command line overrides the
  // same flag from the environment.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  fakestudio::Options o;
  // The environment gives the default scene, which --state replaces.
  o.state_path = corvantis::base::GetEnv("FAKESTUDIO_STATE");
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Help is recognised only where a flag is expected; after a flag that takes a value, "--help"
    // is taken as that value.
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every flag takes exactly one value, so a flag in last place is refused before its name is
    // checked.
    if (i + 1 >= args.size()) return usage("missing value for " + flag);
    const std::string& value = args[++i];
    int64_t n = 0;
    if (flag == "--state") {
      o.state_path = value;
    } else if (flag == "--announce") {
      o.announce = value;
    } else if (flag == "--record") {
      o.record = value;
    } else if (flag == "--late") {
      // The split is at the last '=', so a name may itself hold '=': "a=b=100" delays a=b by 100
      // ms. An empty name or a delay that is not a count is refused.
      const size_t eq = value.rfind('=');
      if (eq == std::string::npos || eq == 0 || !parseInt(std::string_view(value).substr(eq + 1), n)) {
        return usage("--late wants NAME=MS, not " + value);
      }
      // Repeating --late for the same name keeps the last delay.
      o.late_ms[value.substr(0, eq)] = n;
    } else if (!parseInt(value, n)) {
      return usage("not a count: " + value);
    } else if (flag == "--exit-after") {
      o.exit_after = n;
    } else if (flag == "--hang-after") {
      o.hang_after = n;
    } else if (flag == "--stale") {
      o.stale = n;
    } else if (flag == "--huge-line") {
      o.huge_line = n;
    } else {
      return usage("unknown flag " + flag);
    }
  }
  // main then returns 0 by falling off its end.
  fakestudio::Server(o).Run();
}
