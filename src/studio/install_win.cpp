// Studio's platform parts on Windows: mcp.bat runs under cmd.exe, and roblox-studio: links go
// to the URL protocol handler.
#include "base/process.h"
#include "studio/install.h"

namespace corvantis::studio::detail {

namespace {

std::string system32(std::string_view program) {
  std::string root = base::GetEnv("SystemRoot");
  if (root.empty()) root = R"(C:\Windows)";
  return root + R"(\System32\)" + std::string(program);
}

}  // namespace

Command BatchCommand(const std::string& batch) {
  // cmd.exe reads its own command line: /s drops the first and the last quote of what follows
  // /c, so the path goes in two pairs of quotes and as written.
  return Command{system32("cmd.exe"), {"/d", "/s", "/c", "\"\"" + batch + "\"\""}, true};
}

base::Status OpenLink(const std::string& link) {
  return base::StartDetached(system32("rundll32.exe"), {"url.dll,FileProtocolHandler", link}, base::Detach::Outside);
}

}  // namespace corvantis::studio::detail
