/*
 * Maps the first argument to a role and returns that role's exit code. The tray, view and
 * tree-guard roles are chosen before AttachConsole, so they run without a console. Every other
 * role attaches first and writes through the IO streams. An unmatched name prints an error with
 * the quoted name, then the usage text, and returns kExitUsage.
 */
#include "cli/cli.h"

#include <iostream>

#include "app/app.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/commands.h"
#include "paths/paths.h"

namespace corvantis::cli {

std::string_view Usage() {
  return "Corvantis connects Roblox Studio on this PC to Corvantis.\n"
         "\n"
         "  corvantis                 start the app in the system tray\n"
         "  corvantis install         install for this user (no administrator needed)\n"
         "  corvantis uninstall       remove the app; --keep-data keeps the pairing\n"
         "  corvantis host status     where this PC stands\n"
         "  corvantis host pair       connect this PC to your Corvantis account\n"
         "  corvantis host unpair     disconnect this PC\n"
         "  corvantis host doctor     check everything the app needs\n"
         "  corvantis host logs       print the end of the host's log\n"
         "  corvantis version         print the version\n";
}

namespace {

int host(const std::vector<std::string>& args, IO io) {
  // The per-user paths are resolved before the sub-command is chosen.
  const paths::Paths p = paths::Resolve();
  // args[0] is "host", and no sub-command means status. The min keeps rest empty, rather than out
  // of range, when only "host" was given.
  const std::string sub = args.size() > 1 ? args[1] : "status";
  const std::vector<std::string> rest(args.begin() + std::min<size_t>(args.size(), 2), args.end());
  // run is accepted here although the usage text does not list it.
  if (sub == "run") return HostRun(p, io);
  if (sub == "status") return HostStatus(p, rest, io);
  if (sub == "pair") return HostPair(p, io);
  if (sub == "unpair") return HostUnpair(p, io);
  if (sub == "logs") return HostLogs(p, io);
  if (sub == "doctor") return HostDoctor(p, io);
  // Quote escapes quotes and odd bytes and shows an empty name as "", so it stays visible.
  io.err << "Unknown host command " << base::Quote(sub) << ".\n\n" << Usage();
  return kExitUsage;
}

}  // namespace

int Run(const std::vector<std::string>& args, IO io) {
  // No arguments starts the tray, the same as the launch flags below.
  if (args.empty()) return Tray(args, io);
  const std::string& first = args[0];
  if (first == "open" || first == "--autostart" || first == "--installed" || first == "--after-update") {
    return Tray(args, io);
  }
  // The view role receives only the arguments that follow its own name.
  if (first == "view") return View(std::vector<std::string>(args.begin() + 1, args.end()), io);
  // The host's own helper that keeps a child's whole process tree: hidden, without a console.
  if (first == base::kTreeGuardRole) return base::RunTreeGuard(std::vector<std::string>(args.begin() + 1, args.end()));

  // Every role below writes to a console.
  AttachConsole();
  if (first == "-h" || first == "/?" || first == "help" || first == "--help") {
    io.out << Usage();
    return kExitOK;
  }
  if (first == "-v" || first == "version" || first == "--version") {
    io.out << app::Version() << '\n';
    return kExitOK;
  }
  if (first == "host") return host(args, io);
  if (first == "install") return Install(args, io);
  if (first == "uninstall") return Uninstall(args, io);
  if (first == "release-sign") return ReleaseSign(args, io);
  if (first == "release-keygen") return ReleaseKeygen(io);
  io.err << "Unknown command " << base::Quote(first) << ".\n\n" << Usage();
  return kExitUsage;
}

int Main(const std::vector<std::string>& args) {
  std::ios::sync_with_stdio(true);
  int code = Run(args, IO{std::cout, std::cerr, std::cin});
  // Both streams are flushed before the exit code is returned.
  std::cout.flush();
  std::cerr.flush();
  return code;
}

}  // namespace corvantis::cli
