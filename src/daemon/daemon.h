// The host daemon: owns the host state, serves the control pipe, holds the credentials,
// runs at most one pairing and at most one service link at a time, and assembles the
// status the tray and the command line see. Pairing runs and links are started and
// stopped by generation numbers, so a superseded run can finish without touching the state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "contract/records.h"
#include "control/server.h"
#include "control/status.h"
#include "controller/ports.h"
#include "credentials/credentials.h"
#include "host/link.h"
#include "logx/logx.h"
#include "pair/pair.h"
#include "paths/paths.h"
#include "state/state.h"
#include "studio/port.h"

namespace corvantis::daemon {

// What the daemon needs of the per-link request handler: the link's view of it plus the
// work list for the status.
class Controller : public host::Controller {
 public:
  // The current work list; never nothing, possibly empty.
  virtual std::vector<control::Work> Work() = 0;
};

using PairFunc = std::function<base::Result<pair::Outcome>(const base::Context&, const pair::Options&)>;
using HostFunc = std::function<base::Result<host::End>(const base::Context&, const host::Options&)>;
// Builds the controller for one link from the credentials and a callback for changes of
// the work list. An error leaves the link unstarted.
using NewControllerFunc = std::function<base::Result<std::shared_ptr<Controller>>(
    const credentials::Credentials&, std::function<void()> onWork)>;

struct Options {
  paths::Paths Paths;
  std::string Version;
  std::string DefaultServer;  // the service origin used when "pair" names none
  std::string ComputerName;   // this PC's name, the default pairing name
  logx::Log Log;
  // The local Studio port; none: no Studio is watched and the status never reads it.
  std::shared_ptr<studio::Port> Studio;
  // Studio tests used by the Studio watch. Defaults: StudioMCP can be located; Roblox
  // Studio's executable can be found; Studio's own setting for that account; the name of
  // Studio's version folder.
  std::function<bool()> StudioInstalled;
  std::function<bool()> StudioPresent;
  std::function<bool(std::string_view robloxUserID)> MCPServerOff;
  std::function<std::string()> StudioVersion;
  // The Studio watch's pace: the pause between readings while no editor is open and while
  // one is, and how long a reading waits for Studio's answer.
  std::chrono::milliseconds StudioPauseClosed{2000};
  std::chrono::milliseconds StudioPauseOpen{10000};
  std::chrono::milliseconds StudioAnswerLimit{3000};
  NewControllerFunc NewController;  // required to start links
  bool LiveView = false;
  PairFunc Pair;  // default: pair::Run
  HostFunc Host;  // default: host::Run
  // Called once start-up is done (serving, credentials read, link started when paired).
  std::function<void()> OnStarted;
};

class Daemon final : public control::Handler {
 public:
  explicit Daemon(Options o);
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Runs until `ctx` ends or Shutdown is called; an error only when serving failed.
  base::Status Run(const base::Context& ctx);

  // control::Handler
  base::Status CancelPair(const base::Context& ctx) override;
  base::Status Pair(const base::Context& ctx, const control::PairArgs& args) override;
  void Shutdown() override;
  control::Status Status() override;
  base::Status Unpair(const base::Context& ctx) override;

  // A copy of the current state.
  state::State State();

  // The short code of the Studio problem sent in the link's hello: "outdated",
  // "not_installed", "mcp_off", or empty.
  std::string StudioIssue();

 private:
  friend struct DaemonProbe;  // tests set the Studio reading

  using Guard = std::function<bool()>;
  // Applies `e` through Transition; `current` (checked under mu) must hold for it to be tried.
  bool dispatch(const state::Event& e, const Guard& current = {});
  void changed();
  void spawn(std::function<void()> fn);
  void joinTasks();

  void pairTask(uint64_t gen, base::Context pctx, pair::Options po, std::shared_ptr<base::Signal> run,
                std::shared_ptr<base::Signal> done, std::shared_ptr<base::Signal> answered);
  void finishPair(uint64_t gen, const base::Result<pair::Outcome>& r);
  bool abortPair();  // under ops
  void connect();    // under ops
  void stopHost();   // under ops
  void endHost(uint64_t gen, const base::Result<host::End>& r);
  void onHello(uint64_t gen, const contract::HelloStudio& studio, const std::optional<contract::HelloAccount>& acct);
  base::Status revoke(const base::Context& ctx, const credentials::Credentials& c);
  // The Studio watch (studio_watch.cpp).
  struct StudioQuery;
  std::shared_ptr<StudioQuery> refreshStudio(const base::Context& wctx, std::shared_ptr<StudioQuery> outstanding);
  // Takes readings until `wctx` ends or Shutdown is called; then ends `wctx`.
  void watchStudio(const base::Context& wctx, std::shared_ptr<StudioQuery> outstanding);
  void noteStudioProblem(const std::string& problem);
  bool mcpOff();

  bool pairCurrent(uint64_t gen) const;  // under mu
  bool hostCurrent(uint64_t gen) const;  // under mu

  Options o;
  base::Context ctx;  // the run's context
  base::Signal shutdown;
  std::once_flag once;
  std::mutex ops;

  mutable std::mutex mu;
  control::Server* server = nullptr;
  std::unique_ptr<control::Server> serverOwned;
  state::State st;
  credentials::Credentials creds;
  std::optional<state::Time> lastServed;
  std::shared_ptr<Controller> ctrl;
  control::StudioReading reading;
  bool studioRead = false;
  std::string studioErr;
  bool studioNoted = false;  // a Studio problem (or none) has been logged
  std::string saidHost;
  std::string saidSignIn;
  std::optional<control::Account> saidAccount;
  std::shared_ptr<host::Nudge> nudge;
  uint64_t pairGen = 0;
  std::optional<base::Context> pairCancel;
  std::shared_ptr<base::Signal> pairRun;
  std::shared_ptr<base::Signal> pairDone;
  uint64_t hostGen = 0;
  std::optional<base::Context> hostCancel;
  std::shared_ptr<base::Signal> hostDone;

  std::mutex tasksMu;
  std::list<std::jthread> tasks;
};

// Runs a daemon with `o` (see Daemon::Run).
base::Status Run(const base::Context& ctx, Options o);

// The sign-in from the pairing's Roblox user id and the Studio block of a hello:
// "theirs", "signed_out", "someone_else" or empty.
std::string SignIn(std::string_view pairedUserID, const contract::HelloStudio& studio);

// The origin (scheme "://" host) of a server address; kErrBadServer without scheme or host.
base::Result<std::string> Origin(std::string_view server);

}  // namespace corvantis::daemon
