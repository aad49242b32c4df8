// The command-line clients of a running host: `host status` and `host unpair`.
#include <chrono>
#include <memory>
#include <ostream>

#include "base/context.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/host_clients.h"
#include "control/client.h"
#include "control/status.h"
#include "summary/wording.h"

namespace corvantis::cli {
// Dials the host's pipe with this account's control token, naming itself "cli" and using the
// command line's dial limit.
base::Result<std::unique_ptr<control::Client>> DialHost(const paths::Paths& p) {
  return control::Dial(p.Pipe, p.ControlToken(), "cli", control::kDialLimitCLI);
}

// Only a busy host gets its own text; every other dial failure, whatever its cause, reads as the
// host not running.
std::string_view DialFailureText(const base::Error& err) {
  return err.Is(control::kBusy) ? kBusyText : kNotRunningText;
}

int HostStatus(const paths::Paths& p, const std::vector<std::string>& rest, IO io) {
  bool json = false;
  // --json may appear anywhere among the arguments; every other argument is ignored.
  for (const auto& a : rest) json = json || a == "--json";
  auto c = DialHost(p);
  if (!c) {
    // In JSON mode an absent host is an answer, not a failure: scripts get running false and a
    // success exit code.
    if (json) {
      io.out << R"({"running":false})" << "\n";
      return kExitOK;
    }
    io.err << DialFailureText(c.error()) << "\n";
    return kExitFailure;
  }
  // The connection is closed right after the one request, before its result is looked at, so both
  // outcomes leave it closed.
  auto s = (*c)->Status(base::Context::Background());
  (*c)->Close();
  if (!s) {
    io.err << summary::Sentence(s.error().message()) << "\n";
    return kExitFailure;
  }
  if (json) {
    io.out << base::DumpIndented(control::StatusToJson(*s)) << "\n";
    return kExitOK;
  }
  auto w = summary::Of(std::chrono::system_clock::now(), summary::View{summary::View::Running, *s});
  io.out << w.Title << "\n";
  if (!w.Body.empty()) io.out << w.Body << "\n";
  if (!w.Code.empty()) io.out << "Code: " << w.Code << "\n";
  // Each work entry is indented two spaces under the status, as its place and then what it is
  // doing.
  for (const auto& line : w.Work) io.out << "  " << line.Place << ": " << line.Doing << "\n";
  io.out << "\nHost " << s->Version << " on " << s->ComputerName << "\n";
  return kExitOK;
}

int HostUnpair(const paths::Paths& p, IO io) {
  auto c = DialHost(p);
  if (!c) {
    io.err << DialFailureText(c.error()) << "\n";
    return kExitFailure;
  }
  auto r = (*c)->Unpair(base::Context::Background());
  (*c)->Close();
  if (!r) {
    io.err << summary::Sentence(r.error().message()) << "\n";
    return kExitFailure;
  }
  io.out << "This PC is disconnected.\n";
  return kExitOK;
}

}  // namespace corvantis::cli
