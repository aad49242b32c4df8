// Roles whose parts are not in this build yet. Each says so plainly and fails.
#include <ostream>

#include "cli/commands.h"

namespace corvantis::cli {
namespace {

int notYet(IO io, std::string_view what) {
  io.err << what << " is not available in this build of Corvantis yet.\n";
  return kExitFailure;
}

}  // namespace

int Tray(const std::vector<std::string>&, IO io) { return notYet(io, "The tray app"); }
int View(const std::vector<std::string>&, IO io) { return notYet(io, "The live-view helper"); }
int Install(const std::vector<std::string>&, IO io) { return notYet(io, "Installing"); }
int Uninstall(const std::vector<std::string>&, IO io) { return notYet(io, "Uninstalling"); }
int ReleaseSign(const std::vector<std::string>&, IO io) { return notYet(io, "Signing a release"); }
int HostDoctor(const paths::Paths&, IO io) { return notYet(io, "host doctor"); }

}  // namespace corvantis::cli
