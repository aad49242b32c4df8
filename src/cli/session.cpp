#include "cli/session.h"

#include "controller/sessions.h"
#include "studio/port.h"

namespace corvantis::cli {

std::vector<control::Work> session::Work() {
  const base::Json list = c_->Work();
  std::vector<control::Work> out;
  out.reserve(list.size());
  for (const base::Json& entry : list) {
    control::Work w;
    // The router writes its entries with the same record, so each reads back whole.
    if (base::ReadRecord(entry, w)) out.push_back(std::move(w));
  }
  return out;
}

daemon::NewControllerFunc NewController(const paths::Paths& p, std::shared_ptr<controller::StudioPort> studio,
                                        logx::Log log) {
  return [p, studio, log](const credentials::Credentials& c,
                          std::function<void()> onWork) -> base::Result<std::shared_ptr<daemon::Controller>> {
    if (!c.Paired) return base::Fail("internal", "the credentials hold no pairing");
    controller::ControllerOptions opts;
    // The live-view helper and the wake relay plug in here (view and wake stay none).
    opts.onWork = std::move(onWork);
    opts.log = log;
    opts.mcpOff = [](std::string_view robloxUserID) { return studio::MCPServerOff(robloxUserID); };
    auto made = controller::Controller::New(c.Paired->ControlToken, "host_" + c.Paired->HostID, studio, true,
                                            p.Places(), p.Inputs(), std::move(opts));
    if (!made) return base::Fail(made.error());
    controller::InstallSessions(**made);
    return std::make_shared<session>(std::move(*made));
  };
}

}  // namespace corvantis::cli
