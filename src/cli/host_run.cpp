// `host run`: the host daemon in the foreground, logging to the host log and the console.
#include <memory>
#include <ostream>

#include "app/app.h"
#include "base/context.h"
#include "base/memory.h"
#include "base/process.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/session.h"
#include "control/errors.h"
#include "daemon/daemon.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "studio/install.h"
#include "studio/mcp.h"

namespace corvantis::cli {

int HostRun(const paths::Paths& p, IO io) {
  // The host idles for long stretches between large answers: their memory goes back.
  base::ReturnLargeBlocksAtOnce();
  logx::Log log = logx::Open(p.Logs(), "host", &io.err);
  base::Context ctx = base::Context::Background().WithCancel();
  int result = kExitOK;
  {
    Interrupts interrupts([ctx] { ctx.Cancel(); });
    // Locating StudioMCP.exe plugs in here; until then no Studio is found.
    // Each StudioMCP runs under a guard of ours, so that whatever it starts ends with it
    // and with us.
    studio::MCP::Options mcpOptions;
    if (const std::string self = base::SelfExecutable(); !self.empty()) {
      mcpOptions.tree_guard = {self, std::string(base::kTreeGuardRole)};
    }
    auto mcp = std::make_shared<studio::MCP>(
        [] { return base::Result<std::optional<studio::Command>>(std::nullopt); }, "corvantis",
        std::string(app::Version()), std::move(mcpOptions));
    // The Studio port over `mcp` plugs in here; until then there is none.
    std::shared_ptr<controller::StudioPort> studioPort;

    daemon::Options o;
    o.Paths = p;
    o.Version = std::string(app::Version());
    o.DefaultServer = paths::Server();
    o.ComputerName = studio::ComputerName();
    o.Log = log;
    o.Studio = studioPort;
    // The live-view helper plugs in here; until there is one the host cannot stream.
    o.LiveView = false;
    o.NewController = NewController(p, studioPort, log);

    auto r = daemon::Run(ctx, std::move(o));
    if (!r) {
      if (r.error().Is(control::kAlreadyRunning)) {
        log.Info("another host already serves this account");
        result = kExitAnotherHost;
      } else {
        log.Error("the host stopped", {{"error", r.error()}});
        result = kExitFailure;
      }
    }
    mcp->Close();
  }
  log.Close();
  return result;
}

}  // namespace corvantis::cli
