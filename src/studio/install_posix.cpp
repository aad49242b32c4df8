// Studio's platform parts on Linux: mcp.bat runs with /bin/sh, and roblox-studio: links go to
// the command the registry store holds for them.
#include "base/process.h"
#include "studio/install.h"
#include "studio/launch.h"
#include "win/registry.h"

namespace corvantis::studio::detail {

Command BatchCommand(const std::string& batch) { return Command{"/bin/sh", {batch}, false}; }

base::Status OpenLink(const std::string& link) {
  const auto command = win::ReadString(kLinkCommandKey, "");
  if (!command || command->empty()) return base::Fail(std::string(kNoLinkProgram));
  std::string line = *command;
  for (size_t at = line.find("%1"); at != std::string::npos; at = line.find("%1", at + link.size())) {
    line.replace(at, 2, link);
  }
  std::vector<std::string> argv = SplitCommandLine(line);
  if (argv.empty() || argv[0].empty()) return base::Fail(std::string(kNoLinkProgram));
  const std::string program = argv[0];
  argv.erase(argv.begin());
  return base::StartDetached(program, argv, base::Detach::Outside);
}

}  // namespace corvantis::studio::detail
