/*
 * Runs the host daemon: the constructor fills in default pairing, link and Studio hooks, and Run
 * serves the control pipe, loads the saved credentials, starts a link when paired, and then runs
 * the Studio watch on the calling thread until cancelled. Pair, CancelPair, Unpair and the
 * run-ending steps hold `ops`, so no two of them change the pairing or the link at once, while
 * `mu` guards the fields that status readers and callbacks touch. Every pairing run and link
 * carries a generation number taken under `mu`; a callback whose generation is no longer current
 * changes nothing. Background runs go on jthreads through spawn, and joinTasks joins them, so the
 * destructor and the end of Run wait for every one.
 */
#include "daemon/daemon.h"

#include <chrono>
#include <utility>

#include "api/client.h"
#include "api/error.h"
#include "api/url.h"
#include "base/timefmt.h"
#include "control/errors.h"
#include "daemon/process_id.h"
#include "studio/install.h"

namespace corvantis::daemon {
namespace {

// Bounds the unpair request sent to the service, so Unpair cannot hang on an unreachable server
// for longer than this.
constexpr auto kRevokeLimit = std::chrono::seconds(15);

// An event of `type`; the caller sets the member that type uses.
state::Event event(std::string_view type) {
  state::Event e;
  e.Type = std::string(type);
  return e;
}

// The with* helpers take the event by value and return it, so they nest, as in
// withServer(event(kPairRequested), origin).
state::Event withServer(state::Event e, std::string server) {
  e.Server = std::move(server);
  return e;
}
state::Event withCode(state::Event e, state::PairCode code) {
  e.Code = std::move(code);
  return e;
}
state::Event withHostID(state::Event e, std::string id) {
  e.HostID = std::move(id);
  return e;
}
state::Event withWhy(state::Event e, std::string_view why) {
  e.Why = std::string(why);
  return e;
}
state::Event withHost(state::Event e, state::Host h) {
  e.Host = std::move(h);
  return e;
}

// Used with ParseRFC3339(...).value_or(0), so an expiry that does not parse becomes the zero point
// of state::Time.
state::Time fromMillis(int64_t ms) { return state::Time(std::chrono::milliseconds(ms)); }

// Copies the hello's account fields one to one; Studio is pinned only when the hello names one.
control::Account toAccount(const contract::HelloAccount& a) {
  control::Account out;
  out.Handle = a.handle;
  out.DisplayName = a.displayName;
  out.AvatarURL = a.avatarUrl;
  out.RobloxName = a.robloxName;
  if (a.studio) out.Studio = control::PinnedStudio{a.studio->name, a.studio->iconUrl};
  return out;
}

}  // namespace

// Empty when there is no paired user, Studio is unavailable, or the hello has no Studio user id.
// The match test comes first, so paired "42" with Studio "42" gives theirs, Studio "0" gives
// signed_out, and Studio "7" gives someone_else.
std::string SignIn(std::string_view pairedUserID, const contract::HelloStudio& studio) {
  if (pairedUserID.empty() || !studio.available || !studio.robloxUserId) return "";
  if (*studio.robloxUserId == pairedUserID) return std::string(control::kSignInTheirs);
  if (*studio.robloxUserId == "0") return std::string(control::kSignInSignedOut);
  return std::string(control::kSignInSomeoneElse);
}

base::Result<std::string> Origin(std::string_view server) {
  auto u = api::ParseURL(server);
  if (!u || u->scheme.empty() || u->host.empty()) return base::Fail(control::kErrBadServer);
  return u->scheme + "://" + u->host;
}

// ctx starts as Background, so the destructor has a context to cancel even when Run never ran; Run
// replaces it.
Daemon::Daemon(Options opts) : o(std::move(opts)), ctx(base::Context::Background()) {
  if (!o.Pair) o.Pair = pair::Run;
  if (!o.Host) o.Host = host::Run;
  // The shared pair of tests is installed only when neither was supplied, because the present test
  // relies on the installed test having just run.
  if (!o.StudioInstalled && !o.StudioPresent) {
    // A reading asks whether Studio is present right after the installed test found no
    // StudioMCP. Both come from one look at this PC, because looking through the running
    // processes is most of an idle host's work: the installed test leaves what it saw for
    // the present test that follows it, which takes it once.
    // The process list is kept between readings, so a reading reads little of it.
    auto seen = std::make_shared<std::optional<bool>>();
    auto running = std::make_shared<studio::ProcessNames>();
    o.StudioInstalled = [seen, running] {
      const studio::Installation found = studio::LookForStudio(*running);
      *seen = !found.Executable.empty();
      return found.MCP.has_value();
    };
    o.StudioPresent = [seen] {
      // std::exchange clears the cached answer, so it is used once; a present test with no
      // installed test just before it looks for the executable afresh.
      if (auto present = std::exchange(*seen, std::nullopt)) return *present;
      return !studio::Executable().empty();
    };
  }
  // Reached when only StudioPresent was supplied; LocateMCP yields a result holding an optional,
  // and both must be set to count as installed.
  if (!o.StudioInstalled) {
    o.StudioInstalled = [] {
      auto found = studio::LocateMCP();
      return found && found->has_value();
    };
  }
  if (!o.StudioPresent) o.StudioPresent = [] { return !studio::Executable().empty(); };
  if (!o.MCPServerOff) o.MCPServerOff = [](std::string_view id) { return studio::MCPServerOff(id); };
  if (!o.StudioVersion) o.StudioVersion = [] { return studio::Version(); };
  nudge = std::make_shared<host::Nudge>(1);
  // A fresh daemon is unpaired with kWhyNew until Run finds paired credentials.
  st = state::NewUnpaired(state::kWhyNew);
}

// Cancelling first makes every pairing run, link and task see an ended context; without it the
// join below could wait forever on a link.
Daemon::~Daemon() {
  ctx.Cancel();
  joinTasks();
}

// The thread starts at once; finished threads stay in `tasks` until joinTasks joins them.
void Daemon::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu);
  tasks.emplace_back([f = std::move(fn)] { f(); });
}

// Loops because a joined task may have spawned another (a link task spawns endHost). The list is
// swapped out under tasksMu and cleared outside it, so tasks spawned meanwhile can still take the
// lock; destroying each jthread joins it.
void Daemon::joinTasks() {
  for (;;) {
    std::list<std::jthread> batch;
    {
      std::lock_guard lock(tasksMu);
      if (tasks.empty()) return;
      batch.swap(tasks);
    }
    batch.clear();  // joins
  }
}

base::Status Daemon::Run(const base::Context& parent) {
  // A child of `parent`, so cancelling ctx here ends this run's work without touching the caller's
  // context.
  ctx = parent.WithCancel();
  auto served = control::Serve(o.Paths.Pipe, o.Paths.ControlToken(), *this);
  // Serving fails, for instance, when another daemon already holds the pipe; nothing else has
  // started yet, so cancelling and returning is enough.
  if (!served) {
    ctx.Cancel();
    return base::Fail(served.error());
  }
  {
    std::lock_guard lock(mu);
    // serverOwned keeps the server alive, and `server` is the pointer dispatch and changed read
    // under mu; until it is set they skip notifying.
    serverOwned = std::move(*served);
    server = serverOwned.get();
  }

  // A host killed while saving its credentials left a temporary copy of them: not kept.
  if (auto left = credentials::RemoveLeftTemporaries(o.Paths.Credentials()); !left) {
    o.Log.Warn("could not remove left temporary credentials", {{"error", left.error()}});
  }
  bool paired = false;
  auto loaded = credentials::Load(o.Paths.Credentials());
  // Only credentials with a pairing start paired, in Connecting(0); loaded credentials without a
  // pairing, or no file at all, start unpaired quietly.
  if (loaded && loaded->Paired) {
    std::string server_ = loaded->Server, hostID = loaded->Paired->HostID;
    {
      std::lock_guard lock(mu);
      creds = std::move(*loaded);
      st = state::NewPaired(server_, hostID, state::Connecting(0));
    }
    paired = true;
    o.Log.Info("starting paired", {{"server", server_}, {"hostId", hostID}});
  } else if (loaded || loaded.error().Is(credentials::kNoCredentials)) {
    o.Log.Info("starting unpaired");
  } else {
    o.Log.Warn("credentials unreadable; starting unpaired", {{"error", loaded.error()}});
  }

  // The first Studio reading, waited for.
  base::Context watch = ctx.WithCancel();
  std::shared_ptr<StudioQuery> query;
  // The first reading starts a query (no outstanding one is passed in), and watchStudio carries
  // that query on.
  if (o.Studio) query = refreshStudio(watch, nullptr);

  // connect must be called under ops.
  if (paired) {
    std::lock_guard lock(ops);
    connect();
  }
  // Comes after the first Studio reading and after the link is started, so whoever waits on
  // OnStarted sees both.
  if (o.OnStarted) o.OnStarted();

  // The Studio watch runs on this thread until the end, so that starting it needs no thread
  // of its own, which a host short of threads might not get.
  if (o.Studio) {
    watchStudio(watch, std::move(query));
  } else {
    // Without Studio nothing else keeps this thread, so it waits for Shutdown or for ctx to end.
    shutdown.Wait(ctx);
  }

  o.Log.Info("stopping");
  // Pairing runs and links started from here on see an ended context and return at once.
  ctx.Cancel();  // ends the Studio watch too
  {
    // Both run under ops, so no Pair or Unpair request can start a run between them.
    std::lock_guard lock(ops);
    abortPair();
    stopHost();
  }
  control::Server* srv;
  {
    std::lock_guard lock(mu);
    srv = server;
  }
  // Closed outside mu, because closing may wait on request handlers that call back into Status.
  if (srv) srv->Close();
  // Last, after every run has been cancelled, so each join returns.
  joinTasks();
  return base::Ok();
}

void Daemon::Shutdown() {
  // call_once fires the signal only once, however many Shutdown requests arrive.
  std::call_once(once, [&] { shutdown.Fire(); });
}

state::State Daemon::State() {
  std::lock_guard lock(mu);
  return st;
}

// The guard and Transition run in one locked section, so a superseded run cannot pass its
// generation check and then change the state after a newer run has begun. Transition returns
// nothing for an event the current state refuses; that is logged and the state is kept.
bool Daemon::dispatch(const state::Event& e, const Guard& current) {
  std::optional<state::State> old, next;
  std::string kind;
  control::Server* srv = nullptr;
  {
    std::lock_guard lock(mu);
    if (current && !current()) return false;
    next = state::Transition(st, e);
    kind = st.Kind;
    if (next) {
      old = st;
      st = *next;
      srv = server;
    }
  }
  if (!next) {
    o.Log.Warn("event refused", {{"event", e.Type}, {"state", kind}});
    return false;
  }
  // Logs only a change of kind, or of the host's kind while paired, so routine host updates do not
  // fill the log.
  if (old->Kind != next->Kind || (next->Kind == state::kPaired && old->Host.Kind != next->Host.Kind)) {
    o.Log.Info("state", {{"state", state::Describe(std::chrono::system_clock::now(), *next)}});
  }
  // Clients are told outside mu, because Changed may lead straight back into Status.
  if (srv) srv->Changed();
  return true;
}

void Daemon::changed() {
  control::Server* srv;
  {
    std::lock_guard lock(mu);
    srv = server;
  }
  if (srv) srv->Changed();
}

// The locked part only copies; Work runs outside mu on a controller held by this shared_ptr, so
// stopHost dropping ctrl at the same time cannot destroy it mid-call.
control::Status Daemon::Status() {
  control::Status s;
  std::shared_ptr<Controller> c;
  {
    std::lock_guard lock(mu);
    s.State = st;
    c = ctrl;
    s.Studio = reading;
    // The account and sign-in from a hello are shown only when that hello came for the current
    // pairing's host id, and the sign-in only while at least one editor is open; Open of nothing
    // (unknown) or 0 hides it.
    if (creds.Paired && !saidHost.empty() && creds.Paired->HostID == saidHost) {
      s.Account = saidAccount;
      if (reading.Open && *reading.Open > 0) s.Studio.SignIn = saidSignIn;
    }
    if (lastServed) s.LastServedAt = base::ISO(*lastServed);
  }
  if (c) s.Work = c->Work();
  s.Protocol = control::kProtocol;
  s.Version = o.Version;
  s.Platform = std::string(control::kPlatform);
  s.PID = ProcessID();
  s.ComputerName = o.ComputerName;
  s.LiveView = o.LiveView;
  return s;
}

// finishPair and abortPair clear pairCancel, so after either a run's callbacks fail this check
// even when its generation still matches.
bool Daemon::pairCurrent(uint64_t gen) const { return pairGen == gen && pairCancel.has_value(); }
bool Daemon::hostCurrent(uint64_t gen) const { return hostGen == gen; }

// Returns once a code has been shown, the run has ended, or rctx ends; in each case the result is
// Ok, and the state tells which.
base::Status Daemon::Pair(const base::Context& rctx, const control::PairArgs& args) {
  std::shared_ptr<base::Signal> answered;
  {
    std::lock_guard opsLock(ops);
    std::string kind = State().Kind;
    if (kind == state::kPaired) return base::Fail(control::kErrAlreadyPaired);
    if (kind == state::kPairing) return base::Fail(control::kErrAlreadyPairing);
    // The default server applies only when the request names none; Origin rejects an address
    // without a scheme or host.
    auto origin = Origin(args.Server.empty() ? o.DefaultServer : args.Server);
    if (!origin) return base::Fail(origin.error());
    std::string name = args.Name.empty() ? o.ComputerName : args.Name;

    base::Context pctx = ctx.WithCancel();
    // `run` fires when the pairing function returns, `done` once its outcome has been applied, and
    // `answered` when the code is shown or the run ends.
    auto run = std::make_shared<base::Signal>();
    auto done = std::make_shared<base::Signal>();
    answered = std::make_shared<base::Signal>();
    uint64_t gen;
    {
      std::lock_guard lock(mu);
      // Raising the generation makes callbacks from any earlier run stale.
      gen = ++pairGen;
      pairCancel = pctx;
      pairRun = run;
      pairDone = done;
    }
    state::Event e = withServer(event(state::kPairRequested), *origin);
    // Dispatched before the run is spawned, so the state is Pairing by the time the run reports
    // its code.
    dispatch(e);
    o.Log.Info("pairing", {{"server", *origin}});

    pair::Options po;
    po.Server = *origin;
    po.Version = o.Version;
    po.CredentialsPath = o.Paths.Credentials();
    po.Name = name;
    po.OnCode = [this, gen, answered](const contract::PairStartOutput& out) {
      state::PairCode code;
      code.UserCode = out.userCode;
      code.VerificationURL = out.verificationUrl;
      code.ExpiresAt = fromMillis(base::ParseRFC3339(out.expiresAt).value_or(0));
      state::Event ev = withCode(event(state::kPairCode), code);
      dispatch(ev, [this, gen] { return pairCurrent(gen); });
      // Fired after the code's event has been applied, so a status read after Pair returns shows
      // the code.
      answered->Fire();
    };
    spawn([this, gen, pctx, po = std::move(po), run, done, answered]() mutable {
      pairTask(gen, pctx, std::move(po), run, done, answered);
    });
  }
  // Waits outside ops, so CancelPair and Unpair can run while the request waits.
  answered->Wait(rctx);
  return base::Ok();
}

void Daemon::pairTask(uint64_t gen, base::Context pctx, pair::Options po, std::shared_ptr<base::Signal> run,
                      std::shared_ptr<base::Signal> done, std::shared_ptr<base::Signal> answered) {
  auto r = o.Pair(pctx, po);
  // `run` fires before finishPair because abortPair waits on it while holding ops, and finishPair
  // needs ops; waiting on `done` there would deadlock. `answered` fires here too for a run that
  // never showed a code.
  pctx.Cancel();
  run->Fire();
  answered->Fire();
  finishPair(gen, r);
  // Fires only after the outcome has been applied, so CancelPair returns with the cancelled state
  // already in place.
  done->Fire();
}

void Daemon::finishPair(uint64_t gen, const base::Result<pair::Outcome>& r) {
  std::lock_guard opsLock(ops);
  {
    std::lock_guard lock(mu);
    // A run aborted by Unpair or at shutdown already had its generation raised, so its outcome is
    // dropped.
    if (!pairCurrent(gen)) return;
    pairCancel.reset();
  }
  state::Event e = event(state::kPairEnded);
  if (!r) {
    o.Log.Warn("pairing failed", {{"error", r.error()}});
    e.Why = std::string(state::kWhyFailed);
    dispatch(e);
    return;
  }
  switch (r->Kind) {
    case pair::OutcomeKind::CodeGone:
      e.Why = std::string(state::kWhyCodeGone);
      dispatch(e);
      return;
    case pair::OutcomeKind::Cancelled:
      e.Why = std::string(state::kWhyCancelled);
      dispatch(e);
      return;
    case pair::OutcomeKind::Paired:
      break;
  }
  // Credentials are stored before the success event and connect comes after it, so the link starts
  // from the new credentials while ops is still held.
  std::string hostID = r->Credentials.Paired ? r->Credentials.Paired->HostID : "";
  {
    std::lock_guard lock(mu);
    creds = r->Credentials;
  }
  o.Log.Info("paired", {{"hostId", hostID}});
  dispatch(withHostID(event(state::kPairSucceeded), hostID));
  connect();
}

// Waits outside both locks, because finishPair needs ops to apply the outcome this waits for.
base::Status Daemon::CancelPair(const base::Context& rctx) {
  std::optional<base::Context> cancel;
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard opsLock(ops);
    std::lock_guard lock(mu);
    cancel = pairCancel;
    done = pairDone;
  }
  if (!cancel) return base::Fail(control::kErrNotPairing);
  cancel->Cancel();
  if (done) done->Wait(rctx);
  return base::Ok();
}

// Raises pairGen whether or not a run exists, and waits on `run` rather than `done` because the
// caller holds ops, which finishPair needs.
bool Daemon::abortPair() {
  std::optional<base::Context> cancel;
  std::shared_ptr<base::Signal> run;
  {
    std::lock_guard lock(mu);
    cancel = std::exchange(pairCancel, std::nullopt);
    ++pairGen;
    run = pairRun;
  }
  if (!cancel) return false;
  cancel->Cancel();
  if (run) run->Wait();
  return true;
}

base::Status Daemon::revoke(const base::Context& rctx, const credentials::Credentials& c) {
  auto client = api::Client::New(c.Server, o.Version);
  if (!client) return base::Fail(client.error());
  auto r = (*client)->Unpair(rctx.WithTimeout(kRevokeLimit), c);
  if (r) return base::Ok();
  // The service answering that the host is revoked or the assertion invalid means it no longer
  // holds this pairing, so unpairing counts as done.
  if (auto se = api::AsError(r.error());
      se && (se->Code == api::kCodeHostRevoked || se->Code == api::kCodeInvalidAssertion)) {
    return base::Ok();
  }
  return r;
}

// Aborts any pairing and stops the link before taking the credentials, so no run can store or use
// them afterwards. Failing to tell the service or to remove the file only warns; the local
// unpairing still succeeds.
base::Status Daemon::Unpair(const base::Context& rctx) {
  std::lock_guard opsLock(ops);
  bool aborted = abortPair();
  stopHost();
  credentials::Credentials c;
  {
    std::lock_guard lock(mu);
    c = std::exchange(creds, credentials::Credentials{});
  }
  if (c.Paired) {
    if (auto r = revoke(rctx, c); !r) o.Log.Warn("could not tell Corvantis about unpairing", {{"error", r.error()}});
  }
  if (auto r = credentials::Forget(o.Paths.Credentials()); !r) {
    o.Log.Warn("could not remove credentials", {{"error", r.error()}});
  }
  // When a pairing was aborted the state is still Pairing, so the event that applies there is
  // PairEnded with kWhyCancelled rather than Unpaired.
  if (aborted) {
    dispatch(withWhy(event(state::kPairEnded), state::kWhyCancelled));
  } else {
    dispatch(event(state::kEventUnpaired));
  }
  o.Log.Info("unpaired");
  return base::Ok();
}

// Sets hostCancel and hostDone before the controller is built, so a stopHost that follows always
// has something to cancel and wait on.
void Daemon::connect() {
  credentials::Credentials c;
  uint64_t gen;
  base::Context hctx = ctx.WithCancel();
  auto done = std::make_shared<base::Signal>();
  {
    std::lock_guard lock(mu);
    c = creds;
    gen = ++hostGen;
    hostCancel = hctx;
    hostDone = done;
  }
  base::Result<std::shared_ptr<Controller>> made =
      o.NewController ? o.NewController(c, [this] { changed(); })
                      : base::Result<std::shared_ptr<Controller>>(base::Fail("internal", "no controller"));
  // A missing NewController or a null controller is treated as an error; `done` still fires so a
  // later stopHost does not wait forever, and hostCancel is cleared only if no newer link has
  // begun.
  if (!made || !*made) {
    o.Log.Error("host stopped", {{"error", made ? base::Error("internal", "no controller") : made.error()}});
    std::lock_guard lock(mu);
    if (hostCurrent(gen)) hostCancel.reset();
    done->Fire();
    return;
  }
  {
    std::lock_guard lock(mu);
    if (hostCurrent(gen)) ctrl = *made;
  }

  host::Options ho;
  ho.Credentials = c;
  ho.Version = o.Version;
  ho.Studio = o.Studio;
  ho.Controller = *made;
  // Each callback is bound to this link's generation, so after stopHost or another connect its
  // calls change nothing.
  ho.OnChange = [this, gen](const state::Host& h) {
    dispatch(withHost(event(state::kHostChanged), h), [this, gen] { return hostCurrent(gen); });
  };
  ho.OnServed = [this, gen](state::Time t) {
    {
      std::lock_guard lock(mu);
      if (!hostCurrent(gen)) return;
      lastServed = t;
    }
    changed();
  };
  ho.OnHello = [this, gen](const contract::HelloStudio& s, const std::optional<contract::HelloAccount>& a) {
    onHello(gen, s, a);
  };
  ho.Issue = [this] { return StudioIssue(); };
  ho.Nudge = nudge;
  spawn([this, gen, hctx, ho = std::move(ho), done] {
    auto r = o.Host(hctx, ho);
    hctx.Cancel();
    done->Fire();
    // endHost runs as a separate task only after `done` has fired, so a stopHost waiting on `done`
    // while holding ops is not blocked by endHost, which needs ops.
    spawn([this, gen, r] { endHost(gen, r); });
  });
}

void Daemon::onHello(uint64_t gen, const contract::HelloStudio& studio,
                     const std::optional<contract::HelloAccount>& acct) {
  std::optional<control::Account> account;
  if (acct) account = toAccount(*acct);
  bool differed = false;
  {
    std::lock_guard lock(mu);
    if (!hostCurrent(gen) || !creds.Paired) return;
    std::string signIn = SignIn(creds.Paired->RobloxUserID, studio);
    // Only a change of host, sign-in or account tells clients, so repeated identical hellos cause
    // no updates.
    differed = saidHost != creds.Paired->HostID || saidSignIn != signIn || saidAccount != account;
    saidHost = creds.Paired->HostID;
    saidSignIn = signIn;
    saidAccount = account;
  }
  if (differed) changed();
}

void Daemon::stopHost() {
  std::optional<base::Context> cancel;
  std::shared_ptr<base::Signal> done;
  std::shared_ptr<Controller> dropped;
  {
    std::lock_guard lock(mu);
    cancel = std::exchange(hostCancel, std::nullopt);
    done = hostDone;
    // Raising the generation makes the stopped link's callbacks and its endHost change nothing.
    ++hostGen;
    // The controller is released when `dropped` goes out of scope, after mu is unlocked.
    dropped = std::exchange(ctrl, nullptr);
  }
  if (!cancel) return;
  cancel->Cancel();
  if (done) done->Wait();
}

void Daemon::endHost(uint64_t gen, const base::Result<host::End>& r) {
  std::lock_guard opsLock(ops);
  {
    std::lock_guard lock(mu);
    // A link stopped by stopHost or replaced by connect has already been handled, so its end is
    // ignored.
    if (!hostCurrent(gen)) return;
    hostCancel.reset();
  }
  if (!r) {
    o.Log.Error("host stopped", {{"error", r.error()}});
    return;
  }
  switch (r->Kind) {
    // Only a revocation forgets the credentials and leaves the paired state; an outdated protocol,
    // a plain stop or an error keeps both, with the state left as the link last reported it.
    case host::EndKind::Revoked: {
      o.Log.Warn("this computer was removed from Corvantis");
      if (auto f = credentials::Forget(o.Paths.Credentials()); !f) {
        o.Log.Warn("could not remove credentials", {{"error", f.error()}});
      }
      std::shared_ptr<Controller> dropped;
      {
        std::lock_guard lock(mu);
        creds = credentials::Credentials{};
        dropped = std::exchange(ctrl, nullptr);
      }
      dispatch(event(state::kHostRevoked));
      return;
    }
    case host::EndKind::Outdated:
      o.Log.Warn("Corvantis needs a newer app", {{"serverProtocol", r->ServerProtocol}});
      return;
    case host::EndKind::Stopped:
      return;
  }
}

base::Status Run(const base::Context& ctx, Options o) {
  Daemon d(std::move(o));
  return d.Run(ctx);
}

}  // namespace corvantis::daemon
