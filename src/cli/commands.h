// The roles behind the command line, one function each.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.h"
#include "paths/paths.h"

namespace corvantis::cli {

// These roles take the full argument list with the role name still first. View receives only what
// follows its own name, and ReleaseKeygen takes no arguments.
int Tray(const std::vector<std::string>& args, IO io);
int View(const std::vector<std::string>& helperArgs, IO io);
int Install(const std::vector<std::string>& args, IO io);
int Uninstall(const std::vector<std::string>& args, IO io);
int ReleaseSign(const std::vector<std::string>& args, IO io);
int ReleaseKeygen(IO io);

// Host sub-commands receive the per-user paths already resolved. Only HostStatus also gets the
// arguments after the sub-command.
int HostRun(const paths::Paths& p, IO io);
int HostStatus(const paths::Paths& p, const std::vector<std::string>& rest, IO io);
int HostPair(const paths::Paths& p, IO io);
int HostUnpair(const paths::Paths& p, IO io);
int HostLogs(const paths::Paths& p, IO io);
int HostDoctor(const paths::Paths& p, IO io);

}  // namespace corvantis::cli
