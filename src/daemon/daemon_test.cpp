#include "daemon/daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <streambuf>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "control/client.h"
#include "control/test_util.h"
#include "base/fs.h"
#include "testing/devservice.h"
#include "testing/env.h"
#include "testing/gone_process.h"
#include "testing/locations.h"
#include "testing/temp_dir.h"

namespace corvantis::daemon {

// Sets what the Studio watch would have read, and counts the nudges it gave the link.
struct DaemonProbe {
  // Also sets studioRead, so the status treats the reading as one the watch took.
  static void SetReading(Daemon& d, control::StudioReading r) {
    std::lock_guard lock(d.mu);
    d.reading = std::move(r);
    d.studioRead = true;
  }
  // TryRecv does not block, so this is true only when a nudge was waiting, and it takes that
  // nudge.
  static bool TakeNudge(Daemon& d) { return d.nudge->TryRecv().has_value(); }
};

namespace {

using namespace std::chrono_literals;
// The longest any test waits for a signal or a log line before it fails.
constexpr auto kBound = 10s;

// A request handler standing in for the tunnel router, with one work entry.
class FakeController final : public Controller {
 public:
  void AllowInputs(const std::vector<std::string>&) override {}
  std::vector<std::string> Capabilities() override { return {}; }
  contract::TunnelResponse Handle(const contract::TunnelRequest&) override { return {}; }
  void StopAll() override {}
  std::string WakeTarget() override { return ""; }
  // One idle entry, so a status with one work item shows the link's controller is in place and an
  // empty list shows it was dropped.
  std::vector<control::Work> Work() override {
    control::Work w;
    w.Place = "Obby";
    w.Phase = std::string(control::kPhaseIdle);
    return {w};
  }
};

// The link runs a test sees: the options of each, and a way to end the current one.
struct Links {
  std::mutex mu;
  std::vector<host::Options> seen;
  base::Signal started;
  std::optional<host::End> endWith;  // the next End once `end` fires
  base::Signal end;

  // Each call records its options and fires `started`. When `end` fires before the link's context
  // ends, the run returns endWith, or a default End when none is set; when the context ends first
  // it returns a default End.
  HostFunc Func() {
    return [this](const base::Context& ctx, const host::Options& o) -> base::Result<host::End> {
      {
        std::lock_guard lock(mu);
        seen.push_back(o);
      }
      started.Fire();
      if (end.Wait(ctx)) {
        std::lock_guard lock(mu);
        return endWith.value_or(host::End{});
      }
      return host::End{};
    };
  }
  // Copies under mu; called only after `started` has fired, so at least one run has been recorded.
  host::Options First() {
    std::lock_guard lock(mu);
    return seen.front();
  }
};

// The log's echo, kept so a test can wait for a line.
class LogEcho : public std::streambuf {
 public:
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return seen_.find(text) != std::string::npos; });
  }

 protected:
  // Appends under the lock and notifies after releasing it, so a waiter in WaitFor wakes to text
  // already in place.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mu_);
      seen_.append(s, static_cast<size_t>(n));
    }
    cv_.notify_all();
    return n;
  }
  // Single characters go through xsputn too; EOF is passed through as not-EOF, so the stream stays
  // good.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
};

struct Fixture {
  control::testing::PipeEnv env;
  LogEcho echo;
  std::ostream echoStream{&echo};
  Options o;
  std::unique_ptr<Daemon> d;
  // A cancellable child of Background; Stop cancels it, which ends Run.
  base::Context ctx = base::Context::Background().WithCancel();
  base::Signal started;
  std::optional<base::Status> result;
  std::jthread runner;
  std::unique_ptr<control::Client> client;

  Fixture() {
    o.Paths.Home = env.dir() + "/home";
    o.Paths.Local = env.dir() + "/local";
    o.Paths.Pipe = env.name();
    o.Version = "0.4.11";
    o.ComputerName = "Test PC";
    o.DefaultServer = "http://127.0.0.1:9";
    // Writes host.log under the logs path and echoes every line into `echo`, where WaitFor can see
    // it before the file is read.
    o.Log = logx::Open(o.Paths.Logs(), "host", &echoStream);
    o.NewController = [](const credentials::Credentials&, std::function<void()>)
        -> base::Result<std::shared_ptr<Controller>> { return std::make_shared<FakeController>(); };
    // By default pairing fails at once and the link simply waits for its context to end; tests
    // that need more replace these before Start.
    o.Pair = [](const base::Context&, const pair::Options&) -> base::Result<pair::Outcome> {
      return base::Fail("internal", "no pairing in this test");
    };
    o.Host = [](const base::Context& c, const host::Options&) -> base::Result<host::End> {
      c.Wait();
      return host::End{};
    };
  }

  ~Fixture() { Stop(); }

  void Start() {
    // Set in Start, so it overrides any OnStarted a test put in `o`.
    o.OnStarted = [this] { started.Fire(); };
    d = std::make_unique<Daemon>(o);
    // `result` is written on the runner thread and read only after the runner has been joined.
    runner = std::jthread([this] { result = d->Run(ctx); });
    ASSERT_TRUE(started.WaitFor(kBound));
    auto c = control::Dial(env.name(), o.Paths.ControlToken(), "test", 5s);
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);
  }

  // The client closes before ctx is cancelled, so the server is not closed under a connection the
  // test still holds.
  void Stop() {
    if (client) client->Close();
    client.reset();
    ctx.Cancel();
    if (runner.joinable()) runner.join();
  }

  control::Status Status() {
    auto s = client->Status(base::Context::Background());
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : control::Status{};
  }

  std::string LogText() {
    std::ifstream f(o.Paths.Logs() + "/host.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Writes paired credentials for `server` with Roblox user "42".
  void SavePaired(const std::string& server, const std::string& hostID = "h_1") {
    auto c = credentials::New(server);
    ASSERT_TRUE(c);
    c->Paired = credentials::Paired{hostID, std::string(40, 'k'), "42", "2025-03-01T09:30:05.123Z"};
    ASSERT_TRUE(credentials::Save(o.Paths.Credentials(), *c));
  }
};

// The expiry lies far ahead, so the code shown by a test run is never expired.
contract::PairStartOutput codeOut() {
  return contract::PairStartOutput{"p1", "ABCDEFGH", "https://example.test/verify", "2030-01-01T00:00:00Z", 5};
}

// A pairing run that shows a code and then waits to be cancelled.
PairFunc showCodeThenWait(std::atomic<int>* calls = nullptr, std::string* server = nullptr) {
  // OnCode is called inside the run, so the Pair request returns with the code shown; the run then
  // holds until its context is cancelled and reports Cancelled.
  return [calls, server](const base::Context& c, const pair::Options& po) -> base::Result<pair::Outcome> {
    if (calls) ++*calls;
    if (server) *server = po.Server;
    po.OnCode(codeOut());
    c.Wait();
    return pair::Outcome{pair::OutcomeKind::Cancelled, {}};
  };
}

// The second request is refused before any run starts, which is why calls stays at 1; the state
// keeps the first run's code and the default server's origin.
TEST(Daemon, SecondPairWhilePairingIsRefused) {
  Fixture f;
  std::atomic<int> calls = 0;
  f.o.Pair = showCodeThenWait(&calls);
  f.Start();
  ASSERT_TRUE(f.client->Pair(base::Context::Background(), {}));
  auto second = f.client->Pair(base::Context::Background(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "already_pairing");
  auto s = f.Status();
  EXPECT_EQ(s.State.Kind, state::kPairing);
  ASSERT_TRUE(s.State.Code);
  EXPECT_EQ(s.State.Code->UserCode, "ABCDEFGH");
  EXPECT_EQ(s.State.Server, "http://127.0.0.1:9");
  EXPECT_EQ(calls.load(), 1);
}

// With no run, CancelPair fails with not_pairing. After Pair, CancelPair returns only once `done`
// has fired, so the state read at once is already unpaired with kWhyCancelled.
TEST(Daemon, CancelPairReturnsAfterCancelledIsApplied) {
  Fixture f;
  f.o.Pair = showCodeThenWait();
  f.Start();
  auto none = f.client->CancelPair(base::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "not_pairing");

  ASSERT_TRUE(f.client->Pair(base::Context::Background(), {}));
  ASSERT_TRUE(f.client->CancelPair(base::Context::Background()));
  auto st = f.d->State();
  EXPECT_EQ(st.Kind, state::kUnpaired);
  EXPECT_EQ(st.Why, state::kWhyCancelled);
}

TEST(Daemon, PairingOutcomesEndTheirWay) {
  struct Case {
    const char* name;
    base::Result<pair::Outcome> outcome;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"failed", base::Fail("network", "no route"), std::string(state::kWhyFailed)},
      {"code gone", pair::Outcome{pair::OutcomeKind::CodeGone, {}}, std::string(state::kWhyCodeGone)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // This run never shows a code, so the Pair request is answered by pairTask after the run
    // returns.
    f.o.Pair = [&c](const base::Context&, const pair::Options&) { return c.outcome; };
    f.Start();
    // Without a code the request returns once the run has returned.
    ASSERT_TRUE(f.client->Pair(base::Context::Background(), {}));
    base::Signal seen;
    std::atomic<bool> ok = false;
    ASSERT_TRUE(f.client->Watch(base::Context::Background(), [&](const control::Status& s) {
      if (s.State.Kind == state::kUnpaired && s.State.Why == c.why) {
        ok = true;
        seen.Fire();
      }
    }));
    // The ended state is watched for rather than read once, because it is applied on the pairing
    // task after Pair has returned.
    EXPECT_TRUE(seen.WaitFor(kBound));
    EXPECT_TRUE(ok.load());
    f.Stop();  // before the watch's captures go
  }
}

TEST(Daemon, UnpairDuringPairingCancelsAndALateCodeChangesNothing) {
  Fixture f;
  base::Signal entered, lateDone;
  f.o.Pair = [&](const base::Context& c, const pair::Options& po) -> base::Result<pair::Outcome> {
    entered.Fire();
    c.Wait();
    po.OnCode(codeOut());  // too late: the run was aborted
    lateDone.Fire();
    return pair::Outcome{pair::OutcomeKind::Cancelled, {}};
  };
  f.Start();
  std::optional<base::Result<control::Status>> pairAnswer;
  // Pair runs on its own thread because this run shows no code until it is cancelled, so the
  // request stays open until Unpair aborts the run.
  std::jthread pairing([&] { pairAnswer = f.client->Pair(base::Context::Background(), {}); });
  ASSERT_TRUE(entered.WaitFor(kBound));
  ASSERT_TRUE(f.client->Unpair(base::Context::Background()));
  ASSERT_TRUE(lateDone.WaitFor(kBound));
  pairing.join();
  // Pair still answers Ok once the aborted run ends, and the late code is dropped because
  // abortPair cleared pairCancel and raised the generation.
  ASSERT_TRUE(pairAnswer && *pairAnswer);
  auto s = f.Status();
  EXPECT_EQ(s.State.Kind, state::kUnpaired);
  EXPECT_EQ(s.State.Why, state::kWhyCancelled);
  // No credentials were held, so Unpair had no service to tell and nothing to warn about.
  EXPECT_EQ(f.LogText().find("could not tell Corvantis"), std::string::npos);
}

TEST(Daemon, UnpairWhenNotPairedSucceeds) {
  Fixture f;
  f.Start();
  // Before any pairing the state still has the constructor's kWhyNew; Unpair then moves it to
  // kWhyUnpaired with no credentials involved.
  EXPECT_EQ(f.Status().State.Why, state::kWhyNew);
  ASSERT_TRUE(f.client->Unpair(base::Context::Background()));
  auto s = f.Status();
  EXPECT_EQ(s.State.Kind, state::kUnpaired);
  EXPECT_EQ(s.State.Why, state::kWhyUnpaired);
}

// A host killed while saving its credentials left a copy of them beside the file: the
// next start removes it, and so does unpairing; a writer at work keeps its temporary.
TEST(Daemon, TemporaryCredentialsOfGoneWritersGoAtStartAndWithUnpair) {
  Fixture f;
  f.SavePaired("http://127.0.0.1:9");
  const std::string creds = f.o.Paths.Credentials();
  auto leave = [&] {
    // Names the temporary after a process id that is gone, copying the real credentials, as a
    // writer killed mid-save would leave it.
    const std::string t = creds + "." + std::to_string(testing::GoneProcessID()) + ".tmp";
    EXPECT_TRUE(base::WriteFileAtomic(t, *base::ReadFile(creds)));
    return t;
  };
  const std::string atStart = leave();
  // Our own writer at work: its temporary is not the daemon's to remove.
  const std::string working = creds + "." + std::to_string(::getppid()) + ".tmp";
  ASSERT_TRUE(base::WriteFileAtomic(working, "writing"));
  f.Start();
  EXPECT_FALSE(std::filesystem::exists(atStart));
  const std::string later = leave();
  ASSERT_TRUE(f.client->Unpair(base::Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(later));
  EXPECT_FALSE(std::filesystem::exists(creds));
  EXPECT_TRUE(std::filesystem::exists(working));
}

TEST(Daemon, PairsAgainstTheOriginOfTheServer) {
  std::string server;
  Fixture f;
  f.o.Pair = showCodeThenWait(nullptr, &server);
  f.Start();
  // An address without scheme or host fails with bad_request before any run starts.
  auto bad = f.client->Pair(base::Context::Background(), {"not an address", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "bad_request");
  ASSERT_TRUE(f.client->Pair(base::Context::Background(), {"http://127.0.0.1:8123/some/path", ""}));
  // The path is dropped: the run and the state both get only the origin.
  EXPECT_EQ(server, "http://127.0.0.1:8123");
  EXPECT_EQ(f.Status().State.Server, "http://127.0.0.1:8123");
}

TEST(Daemon, SuccessfulPairingStartsTheLink) {
  Links links;  // outlives the daemon's link tasks
  Fixture f;
  f.o.Host = links.Func();
  // Returns paired credentials at once without a code, so the daemon stores them, dispatches
  // success and connects the link within finishPair.
  f.o.Pair = [](const base::Context&, const pair::Options& po) -> base::Result<pair::Outcome> {
    auto c = credentials::New(po.Server);
    if (!c) return base::Fail(c.error());
    c->Paired = credentials::Paired{"h_9", std::string(40, 'k'), "42", "2025-03-01T09:30:05.123Z"};
    return pair::Outcome{pair::OutcomeKind::Paired, *c};
  };
  f.Start();
  ASSERT_TRUE(f.client->Pair(base::Context::Background(), {}));
  ASSERT_TRUE(links.started.WaitFor(kBound));
  EXPECT_EQ(links.First().Credentials.Paired->HostID, "h_9");
  auto s = f.Status();
  EXPECT_EQ(s.State.Kind, state::kPaired);
  EXPECT_EQ(s.State.HostID, "h_9");
  // Once paired, a new pairing is refused with already_paired.
  auto again = f.client->Pair(base::Context::Background(), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "already_paired");
}

TEST(Daemon, RevokedLinkForgetsTheCredentials) {
  Links links;  // outlives the daemon's link tasks
  Fixture f;
  f.SavePaired("http://127.0.0.1:9");
  // Revoked with protocol 0: the link ends as removed from the service once `end` fires.
  links.endWith = host::End{host::EndKind::Revoked, 0};
  f.o.Host = links.Func();
  f.Start();
  ASSERT_TRUE(links.started.WaitFor(kBound));
  auto before = f.Status();
  EXPECT_EQ(before.State.Kind, state::kPaired);
  EXPECT_EQ(before.State.HostID, "h_1");
  // The one work entry comes from FakeController, showing the link's controller is in place before
  // the revocation.
  EXPECT_EQ(before.Work.size(), 1u);

  base::Signal removed;
  ASSERT_TRUE(f.client->Watch(base::Context::Background(), [&](const control::Status& s) {
    // An empty work list shows endHost dropped the controller along with the credentials.
    if (s.State.Kind == state::kUnpaired && s.State.Why == state::kWhyRemoved && s.Work.empty()) removed.Fire();
  }));
  links.end.Fire();
  ASSERT_TRUE(removed.WaitFor(kBound));
  EXPECT_FALSE(std::filesystem::exists(f.o.Paths.Credentials()));
  EXPECT_NE(f.LogText().find("this computer was removed from Corvantis"), std::string::npos);
  f.Stop();  // before the watch's captures go
}

TEST(Daemon, OtherLinkEndsKeepTheStateAndTheCredentials) {
  struct Case {
    const char* name;
    base::Result<host::End> end;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"outdated", host::End{host::EndKind::Outdated, 3}, "Corvantis needs a newer app"},
      {"error", base::Fail("internal", "cannot start"), "host stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Signal ended;
    Fixture f;
    f.SavePaired("http://127.0.0.1:9");
    // Returns at once, so endHost runs right after start; the End case first reports Outdated
    // through OnChange, so the host's kind can be checked afterwards.
    f.o.Host = [&](const base::Context&, const host::Options& o) -> base::Result<host::End> {
      if (c.end) o.OnChange(state::Outdated(c.end->ServerProtocol));
      ended.Fire();
      return c.end;
    };
    f.Start();
    ASSERT_TRUE(ended.WaitFor(kBound));
    // The log line is awaited because endHost runs on a spawned task after the link has returned.
    ASSERT_TRUE(f.echo.WaitFor(c.logged));
    auto st = f.d->State();
    EXPECT_EQ(st.Kind, state::kPaired);
    if (c.end) {
      EXPECT_EQ(st.Host.Kind, state::kOutdated);
    }
    EXPECT_TRUE(std::filesystem::exists(f.o.Paths.Credentials()));
  }
}

TEST(Daemon, StaleLinkCallbacksChangeNothing) {
  Links links;  // outlives the daemon's link tasks
  Fixture f;
  f.SavePaired("http://127.0.0.1:9");
  f.o.Host = links.Func();
  f.Start();
  ASSERT_TRUE(links.started.WaitFor(kBound));
  // A copy of the first link's options, whose callbacks still carry that link's generation.
  auto stale = links.First();
  // Unpair stops the link, raising hostGen, so every callback below is stale.
  ASSERT_TRUE(f.client->Unpair(base::Context::Background()));
  auto s = f.Status();
  EXPECT_EQ(s.State.Kind, state::kUnpaired);
  EXPECT_EQ(s.State.Why, state::kWhyUnpaired);
  EXPECT_FALSE(std::filesystem::exists(f.o.Paths.Credentials()));

  // None of these may change the state, the last-served time, the account or the work list.
  stale.OnChange(state::Online(std::chrono::system_clock::now()));
  stale.OnServed(std::chrono::system_clock::now());
  stale.OnHello(contract::HelloStudio{true, "42", ""}, contract::HelloAccount{"ann", {}, {}, {}, {}});
  auto after = f.Status();
  EXPECT_EQ(after.State, s.State);
  EXPECT_FALSE(after.LastServedAt);
  EXPECT_FALSE(after.Account);
  EXPECT_TRUE(after.Work.empty());
}

TEST(Daemon, CurrentLinkCallbacksShowInTheStatus) {
  Links links;  // outlives the daemon's link tasks
  Fixture f;
  f.SavePaired("http://127.0.0.1:9");
  f.o.Host = links.Func();
  f.Start();
  ASSERT_TRUE(links.started.WaitFor(kBound));
  auto link = links.First();
  auto now = std::chrono::system_clock::now();
  // These come from the running link, so its generation is current and both show in the next
  // status.
  link.OnChange(state::Online(now));
  link.OnServed(now);
  auto s = f.Status();
  EXPECT_EQ(s.State.Host.Kind, state::kOnline);
  EXPECT_EQ(s.LastServedAt, base::ISO(now));
}

TEST(Daemon, SignInShowsAfterAHelloWithEditorsOpen) {
  Links links;  // outlives the daemon's link tasks
  Fixture f;
  f.SavePaired("http://127.0.0.1:9");
  f.o.Host = links.Func();
  f.Start();
  ASSERT_TRUE(links.started.WaitFor(kBound));
  auto link = links.First();
  control::StudioReading open2;
  open2.Installed = true;
  open2.Open = 2;
  // Two editors open, so a sign-in from a hello may show.
  DaemonProbe::SetReading(*f.d, open2);

  auto s = f.Status();
  EXPECT_EQ(s.Studio.SignIn, "");  // no hello yet
  EXPECT_FALSE(s.Account);

  struct Case {
    const char* studioUser;
    bool available;
    std::string want;
  };
  // Paired user "42" against Studio users "42", "0" and "7", and finally Studio unavailable, which
  // gives no sign-in even though the account is shown.
  const std::vector<Case> cases = {
      {"42", true, "theirs"},
      {"0", true, "signed_out"},
      {"7", true, "someone_else"},
      {"42", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.studioUser);
    link.OnHello(contract::HelloStudio{c.available, std::string(c.studioUser), ""},
                 contract::HelloAccount{"ann", {}, {}, {}, {}});
    auto got = f.Status();
    EXPECT_EQ(got.Studio.SignIn, c.want);
    ASSERT_TRUE(got.Account);
    EXPECT_EQ(got.Account->Handle, "ann");
  }

  // A hello without an account leaves the account unset; the checks below concern only the sign-in
  // hidden when no editor is open or the count is unknown.
  link.OnHello(contract::HelloStudio{true, "42", ""}, std::nullopt);
  control::StudioReading closed = open2;
  closed.Open = 0;
  DaemonProbe::SetReading(*f.d, closed);
  EXPECT_EQ(f.Status().Studio.SignIn, "");  // no editor open
  closed.Open = std::nullopt;
  DaemonProbe::SetReading(*f.d, closed);
  EXPECT_EQ(f.Status().Studio.SignIn, "");  // unknown
}

TEST(Daemon, UnpairTellsTheServiceAndToleratesAGonePairing) {
  testing::DevService svc;
  ASSERT_TRUE(svc.ok());
  struct Case {
    std::string server;
    bool warns;
  };
  // The service does not know this host: its pairing is gone there, which is no failure.
  // Nothing listens on port 9: the service could not be told.
  const std::vector<Case> cases = {{svc.Origin(), false}, {"http://127.0.0.1:9", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Fixture f;
    f.SavePaired(c.server, "h_unknown");
    f.Start();
    ASSERT_TRUE(f.client->Unpair(base::Context::Background()));
    EXPECT_EQ(f.Status().State.Why, state::kWhyUnpaired);
    EXPECT_FALSE(std::filesystem::exists(f.o.Paths.Credentials()));
    // Stopped before the log is read, so every line of the run has been written.
    f.Stop();
    EXPECT_EQ(f.LogText().find("could not tell Corvantis about unpairing") != std::string::npos, c.warns)
        << f.LogText();
  }
}

TEST(Daemon, SecondDaemonCannotServe) {
  Fixture f;
  f.Start();
  // Same pipe and paths as the running daemon, so serving fails and Run returns at once with
  // kAlreadyRunning.
  Options o2 = f.o;
  o2.OnStarted = {};
  auto r = daemon::Run(base::Context::Background(), o2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(control::kAlreadyRunning));
}

TEST(Daemon, ShutdownStopsTheRunAndRemovesTheToken) {
  Fixture f;
  f.Start();
  ASSERT_TRUE(std::filesystem::exists(f.o.Paths.ControlToken()));
  ASSERT_TRUE(f.client->Shutdown(base::Context::Background()));
  // A Shutdown request ends Run with Ok, and the control token is gone once Run has returned.
  f.runner.join();
  ASSERT_TRUE(f.result);
  EXPECT_TRUE(*f.result);
  EXPECT_FALSE(std::filesystem::exists(f.o.Paths.ControlToken()));
}

// The Studio watch against a Studio that answers from a script.

// A Studio port whose editor list answers come from a script, one per call; past its end
// the last answer repeats. Every other operation is out of the watch's reach.
class ScriptedStudio final : public studio::Port {
 public:
  explicit ScriptedStudio(std::vector<base::Result<std::vector<studio::Open>>> script) : script_(std::move(script)) {}
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  base::Result<std::vector<studio::Open>> Studios(const base::Context&) override {
    std::lock_guard lock(mu_);
    // Past the last entry the index stays on it: with a script of five answers, the seventh call
    // returns the fifth. An empty script is not supported.
    const size_t i = std::min<size_t>(static_cast<size_t>(calls_++), script_.size() - 1);
    return script_[i];
  }
  base::Result<studio::ToolResult> Call(const base::Context&, std::string_view, base::Value::Object,
                                        std::chrono::milliseconds) override {
    return base::Fail("internal", "not called by the watch");
  }
  int Close(const studio::Launch&) override { return 0; }
  base::Result<std::optional<studio::Identity>> Identify(const base::Context&, std::string_view) override {
    return std::nullopt;
  }
  base::Status OpenFile(const std::string&) override { return base::Ok(); }
  base::Status OpenPlace(std::string_view, std::string_view) override { return base::Ok(); }
  void Reconnect() override {}
  base::Result<std::vector<base::Value>> Tools(const base::Context&) override { return std::vector<base::Value>{}; }

 private:
  std::mutex mu_;
  int calls_ = 0;
  std::vector<base::Result<std::vector<studio::Open>>> script_;
};

// Counts the watch's readings (each starts with the installed test) and fixes what the
// Studio tests answer. A gated reading waits at its start for the test's permission, so a
// test can check the daemon between two readings.
struct Readings {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int permits = 0;
  bool gated = false;
  std::atomic<bool> installed{true};
  std::atomic<bool> present{false};
  std::atomic<int> offAsked{0};

  void Hook(Options& o) {
    // Each reading starts with this test, so `started` counts readings; while gated, a reading
    // waits here until a permit is available and uses one up.
    o.StudioInstalled = [this] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return !gated || permits > 0; });
      if (gated) --permits;
      return installed.load();
    };
    o.StudioPresent = [this] { return present.load(); };
    // True only for user "42", the Roblox user of the credentials SavePaired writes, so the switch
    // reads as off for the paired user only.
    o.MCPServerOff = [this](std::string_view user) {
      ++offAsked;
      return user == "42";
    };
    o.StudioVersion = [] { return std::string("version-test"); };
    // Near-zero pauses so readings follow each other quickly.
    o.StudioPauseClosed = 1ms;
    o.StudioPauseOpen = 1ms;
  }
  void Gate() {
    std::lock_guard lock(mu);
    gated = true;
  }
  void Allow(int n) {
    {
      std::lock_guard lock(mu);
      permits += n;
    }
    cv.notify_all();
  }
  void Ungate() {
    {
      std::lock_guard lock(mu);
      gated = false;
    }
    cv.notify_all();
  }
  // Waits until `n` readings have been finished (the next one has begun).
  bool WaitFinished(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kBound, [&] { return started > n; });
  }
};

// Lets every gated reading go when a test ends, before its daemon stops.
struct Ungated {
  // Declared after the Fixture, so it is destroyed first and lets a held reading go before the
  // Fixture stops the daemon, which could not finish Run while the watch is held.
  Readings& r;
  ~Ungated() { r.Ungate(); }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searches again from one past each match, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<studio::Open> editors(int n) {
  return std::vector<studio::Open>(static_cast<size_t>(n), studio::Open{"e", "edit", "", ""});
}

TEST(StudioWatch, WithoutTheMCPServerTheReadingSaysWhyAndWarnsOnce) {
  struct Case {
    bool present;
    const char* issue;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {false, "not_installed", "Roblox Studio is not installed for this user"},
      {true, "outdated", "Roblox Studio is too old to have its MCP server; it updates when opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issue);
    Readings r;
    r.installed = false;
    r.present = c.present;
    // The script says no editors, but Studios must never be called, because without the MCP server
    // there is nothing to ask.
    auto studio = std::make_shared<ScriptedStudio>(std::vector<base::Result<std::vector<studio::Open>>>{editors(0)});
    Fixture f;
    r.Hook(f.o);
    f.o.Studio = studio;
    f.Start();
    // After five readings the problem must have been logged just once: a reading that keeps the
    // same problem does not log it again.
    ASSERT_TRUE(r.WaitFinished(5));
    auto s = f.Status();
    EXPECT_FALSE(s.Studio.Installed);
    EXPECT_EQ(s.Studio.Outdated, c.present);
    EXPECT_FALSE(s.Studio.Open);
    EXPECT_EQ(f.d->StudioIssue(), c.issue);
    EXPECT_EQ(studio->Calls(), 0);  // nothing to ask without the MCP server
    f.Stop();
    const std::string log = f.LogText();
    EXPECT_EQ(count(log, "studio unreachable"), 1u) << log;
    EXPECT_EQ(count(log, c.reason), 1u) << log;
  }
}

TEST(StudioWatch, TheMCPSwitchCountsOnlyForThePairedUserWithNoEditorOpen) {
  struct Case {
    const char* name;
    bool paired;
    int open;
    bool mcpOff;
  };
  const std::vector<Case> cases = {
      {"paired, nothing open", true, 0, true},
      {"paired, an editor open", true, 1, false},
      {"not paired", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Readings r;
    auto studio = std::make_shared<ScriptedStudio>(std::vector<base::Result<std::vector<studio::Open>>>{editors(c.open)});
    Fixture f;
    r.Hook(f.o);
    f.o.Studio = studio;
    // Pairing is what makes the MCP switch count; with an editor open or no pairing, the switch is
    // never asked about.
    if (c.paired) f.SavePaired("http://127.0.0.1:9");  // Roblox user 42, whose switch is off
    f.Start();
    ASSERT_TRUE(r.WaitFinished(2));
    auto s = f.Status();
    EXPECT_TRUE(s.Studio.Installed);
    EXPECT_EQ(s.Studio.Open, c.open);
    EXPECT_EQ(s.Studio.MCPOff, c.mcpOff);
    EXPECT_EQ(f.d->StudioIssue(), c.mcpOff ? "mcp_off" : "");
    if (c.open > 0 || !c.paired) {
      EXPECT_EQ(r.offAsked, 0);
    }
    f.Stop();
    // The Studio version from the hook appears in the log, as it was logged with a reading.
    EXPECT_NE(f.LogText().find(R"("version":"version-test")"), std::string::npos) << f.LogText();
  }
}

TEST(StudioWatch, OnlyAChangedReadingTellsTheLinkButEveryNewProblemIsLogged) {
  Readings r;
  auto studio = std::make_shared<ScriptedStudio>(std::vector<base::Result<std::vector<studio::Open>>>{
      base::Fail("studio_rpc", "first problem"), base::Fail("studio_rpc", "second problem"), editors(2), editors(2),
      editors(0)});
  Fixture f;
  Ungated ungated{r};
  r.Hook(f.o);
  r.Gate();
  f.o.Studio = studio;
  // One permit before Start lets the first reading, which Run waits for before OnStarted, go
  // through.
  r.Allow(1);
  f.Start();
  // Each step lets one reading go and waits until it is done. The first reading differs
  // from none; the second only in its problem text; then two editors open, the same again,
  // and none.
  const std::vector<bool> nudged = {true, false, true, false, true};
  for (size_t i = 0; i < nudged.size(); ++i) {
    SCOPED_TRACE(i + 1);
    if (i > 0) r.Allow(1);
    ASSERT_TRUE(r.WaitFinished(static_cast<int>(i) + 1));
    EXPECT_EQ(DaemonProbe::TakeNudge(*f.d), nudged[i]);
  }
  r.Ungate();
  f.Stop();
  const std::string log = f.LogText();
  EXPECT_EQ(count(log, "first problem"), 1u) << log;
  EXPECT_EQ(count(log, "second problem"), 1u) << log;
  // Both problem texts are logged although only the first nudged the link, and reaching Studio is
  // logged once for the two identical open readings.
  EXPECT_EQ(count(log, "studio reachable"), 1u) << log;
}

TEST(StudioWatch, AHangingStudioIsWaitedOnBrieflyAndAskedOnlyOnce) {
  // The stand-in MCP server answers the editor list 5 s late; a reading waits 200 ms.
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.Set("LOCALAPPDATA", tmp.path());  // no stand-in Studio runs from here
  const std::string record = tmp.path() + "/received";
  // Starts the fake Studio tool, which answers the editor list five seconds late and records every
  // request it receives in `record`.
  auto mcp = std::make_shared<studio::MCP>(
      [&]() -> base::Result<std::optional<studio::Command>> {
        return studio::Command{testing::ToolsDir() + "/fakestudio/corvantis-fakestudio",
                               {"--late", "list_roblox_studios=5000", "--record", record}};
      },
      "test", "1");
  Readings r;
  Fixture f;
  Ungated ungated{r};
  r.Hook(f.o);
  r.Gate();
  f.o.Studio = std::make_shared<studio::Local>(mcp);
  // Each reading waits 200 ms for an answer, so the first reading ends before Studio answers and
  // shows no open count.
  f.o.StudioAnswerLimit = 200ms;
  r.Allow(1);
  f.Start();  // the first reading is over
  auto s = f.Status();
  EXPECT_TRUE(s.Studio.Installed);
  EXPECT_FALSE(s.Studio.Open);
  EXPECT_EQ(f.d->StudioIssue(), "");

  // Later readings wait on the same query until it answers; its answer is used.
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Each pass lets one more reading go until the late answer arrives; the 60-second limit ends the
  // loop if it never does.
  for (int done = 1; !s.Studio.Open && std::chrono::steady_clock::now() < until; ++done) {
    r.Allow(1);
    ASSERT_TRUE(r.WaitFinished(done + 1));
    s = f.Status();
  }
  EXPECT_EQ(s.Studio.Open, 0);
  std::ifstream in(record);
  std::stringstream received;
  received << in.rdbuf();
  // Only one editor-list request was sent: every later reading waited on the query the first
  // reading started.
  EXPECT_EQ(count(received.str(), "list_roblox_studios"), 1u) << received.str();
  r.Ungate();
  f.Stop();
  mcp->Close();
  const std::string log = f.LogText();
  // The slow answer is logged once, and reaching Studio once when the answer comes.
  EXPECT_EQ(count(log, "Studio took too long to answer"), 1u) << log;
  EXPECT_EQ(count(log, "studio reachable"), 1u) << log;
}

}  // namespace
}  // namespace corvantis::daemon
