#include "host/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/signal.h"
#include "contract/tunnel_signature.h"
#include "controller/controller.h"
#include "pair/pair.h"
#include "studio/port.h"
#include "testing/devservice.h"
#include "testing/locations.h"
#include "testing/raw_http_server.h"
#include "testing/temp_dir.h"

namespace corvantis::host {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpServer;
using Action = RawHttpServer::Action;
using Request = RawHttpServer::Request;

const std::string kToken = R"({"access_token":"tok","token_type":"Bearer","expires_in":3600})";
const std::string kHello = R"({"hostId":"host_abcdefgh","protocol":1})";

credentials::Credentials paired(const std::string& server) {
  auto c = credentials::New(server);
  EXPECT_TRUE(c);
  c->Paired = credentials::Paired{"host_abcdefgh", std::string(40, 't'), "42", "2025-03-01T09:30:05.123Z"};
  return *c;
}

std::string pollBody(int first, int n) {
  base::Json list = base::Json::array();
  for (int i = first; i < first + n; ++i) {
    contract::TunnelRequest r;
    r.id = "r" + std::to_string(i);
    r.method = "GET";
    r.path = "/v1/windows";
    r.deadline = "2030-03-01T09:30:05.123Z";
    list.push_back(contract::ToJson(r));
  }
  return base::DumpCompact(base::Json{{"requests", list}});
}

size_t count(const RawHttpServer& srv, std::string_view part) {
  size_t n = 0;
  for (const auto& r : srv.Seen()) n += r.target.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// A controller whose Handle waits until the test opens the gate.
class GatedController : public Controller {
 public:
  void AllowInputs(const std::vector<std::string>& origins) override {
    std::lock_guard lock(mu_);
    inputs = origins;
    ++allowed;
    cv_.notify_all();
  }
  std::vector<std::string> Capabilities() override { return {"studio"}; }
  contract::TunnelResponse Handle(const contract::TunnelRequest& req) override {
    std::unique_lock lock(mu_);
    ++entered;
    handled.push_back(req.id);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open > 0; });
    if (open < 1000) --open;
    return contract::TunnelResponse{200, {}, std::string("ok")};
  }
  void StopAll() override {
    std::lock_guard lock(mu_);
    ++stopped;
  }
  std::string WakeTarget() override { return ""; }

  void Release(int n) {
    std::lock_guard lock(mu_);
    open += n;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered >= n; });
  }
  // Waits until the origins were passed on `n` times (after every successful hello).
  bool WaitAllowed(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return allowed >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered;
  }

  std::vector<std::string> inputs;
  std::vector<std::string> handled;
  int stopped = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered = 0;
  int open = 0;
  int allowed = 0;
};

// A service that accepts every hello and notes when each arrived; polls stay open.
class HelloServer {
 public:
  HelloServer() : srv_([this](const Request& r) { return answer(r); }) {}

  std::string Origin() const { return srv_.Origin(); }
  // Waits until `n` hellos have arrived; false when 20 s pass first.
  bool WaitHellos(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return times_.size() >= n; });
  }
  std::vector<base::Clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  Action answer(const Request& r) {
    if (r.target.ends_with("/token")) return Action{RawHttpServer::JSON(200, kToken)};
    if (r.target.ends_with("/hello")) {
      {
        std::lock_guard lock(mu_);
        times_.push_back(base::Clock::now());
      }
      cv_.notify_all();
      return Action{RawHttpServer::JSON(200, kHello)};
    }
    return Action{"", false, true};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Clock::time_point> times_;
  RawHttpServer srv_;  // last: stops before what its handler uses goes
};

Options helloOptions(const HelloServer& srv, std::shared_ptr<GatedController> ctrl) {
  Options o;
  o.Credentials = paired(srv.Origin());
  o.Version = "1.2.3";
  o.Controller = std::move(ctrl);
  o.Nudge = std::make_shared<Nudge>(1);
  return o;
}

// A closed nudge channel (closed before the run, or while the hello task waits on it)
// leaves the timer in charge: hellos keep coming at its pace, never in a tight loop. Each
// hello is sent at least HelloEvery after the answer to the previous one arrived, so the
// service sees them at least that far apart.
TEST(HostLink, AClosedNudgeChannelLeavesTheTimerInCharge) {
  constexpr auto kEvery = 200ms;
  constexpr size_t kHellos = 5;
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "closed before the run" : "closed while the task waits");
    HelloServer srv;
    auto ctrl = std::make_shared<GatedController>();
    Options o = helloOptions(srv, ctrl);
    o.HelloEvery = kEvery;
    if (before) o.Nudge->Close();
    const base::Context ctx = base::Context::Background().WithCancel();
    auto run = std::async(std::launch::async, [&] { return host::Run(ctx, o); });
    if (!before && ctrl->WaitAllowed(2)) {
      // The first periodic hello has been handled and the task waits on the channel again:
      // close it halfway through that wait (on a slow machine the close may come later,
      // which must not bring a hello early either).
      (void)base::Context::Background().WaitFor(kEvery / 2);
      o.Nudge->Close();
    }
    const bool arrived = srv.WaitHellos(kHellos);
    ctx.Cancel();
    auto r = run.get();
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Kind, EndKind::Stopped);
    const auto t = srv.Times();
    for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], kEvery) << "hello " << i;
  }
}

// Nudges sent one after another as fast as the channel takes them: every hello they bring
// comes at least NudgeSpacing after the one before.
TEST(HostLink, NudgesSentQuicklyKeepHellosApart) {
  constexpr auto kSpacing = 150ms;
  HelloServer srv;
  Options o = helloOptions(srv, std::make_shared<GatedController>());
  o.NudgeSpacing = kSpacing;  // the timer (30 s) plays no part
  const base::Context ctx = base::Context::Background().WithCancel();
  auto run = std::async(std::launch::async, [&] { return host::Run(ctx, o); });
  std::thread sender([&] {
    for (int i = 0; i < 8 && o.Nudge->Send(true, ctx); ++i) {
    }
  });
  // Each nudged hello uses up at most two of the eight nudges (the one it answers and one
  // that came while it waited): at least four more hellos follow the first.
  const bool arrived = srv.WaitHellos(5);
  ctx.Cancel();
  sender.join();
  auto r = run.get();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(r) << r.error().message();
  const auto t = srv.Times();
  for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], kSpacing) << "hello " << i;
}

// A nudge that arrives while a nudged hello waits out its spacing is answered by that
// hello, which gathers its input afterwards: two nudges in a row give one extra hello, a
// spacing after the previous one, and the next hello is the timer's.
TEST(HostLink, NudgesWhileAHelloWaitsGiveOneHello) {
  constexpr auto kSpacing = 500ms;
  constexpr auto kEvery = 1500ms;
  HelloServer srv;
  Options o = helloOptions(srv, std::make_shared<GatedController>());
  o.NudgeSpacing = kSpacing;
  o.HelloEvery = kEvery;
  const base::Context ctx = base::Context::Background().WithCancel();
  auto run = std::async(std::launch::async, [&] { return host::Run(ctx, o); });
  const bool first = srv.WaitHellos(1);
  // The second nudge finds room once the hello task has taken the first.
  const bool sent = first && o.Nudge->TrySend(true) && o.Nudge->Send(true, ctx);
  const auto queued = base::Clock::now();
  const bool arrived = sent && srv.WaitHellos(3);
  ctx.Cancel();
  auto r = run.get();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(r) << r.error().message();
  const auto t = srv.Times();
  EXPECT_GE(t[1] - t[0], kSpacing);
  // The hello task waits out the spacing until at least t[0] + kSpacing: a nudge queued
  // before then came while it waited.
  if (queued >= t[0] + kSpacing) GTEST_SKIP() << "the second nudge came too late to test coalescing";
  EXPECT_GE(t[2] - t[1], kEvery);
}

// A serving task's count handed over late must not overwrite what the loop published
// meanwhile: the last state OnChange sees is the loop's, not "online" with the count.
TEST(HostLink, ACountHandedOverLateNeverOverwritesALaterState) {
  base::Signal counting;
  std::atomic<int> hellos{0}, polls{0};
  RawHttpServer srv([&](const Request& r) {
    if (r.target.ends_with("/token")) return Action{RawHttpServer::JSON(200, kToken)};
    if (r.target.ends_with("/hello")) {
      if (++hellos == 1) return Action{RawHttpServer::JSON(200, kHello)};
      return Action{RawHttpServer::JSON(403, R"({"code":"host_revoked"})")};
    }
    if (r.target.ends_with("/response")) return Action{RawHttpServer::Answer(204, "")};
    if (++polls == 1) return Action{RawHttpServer::JSON(200, pollBody(1, 1))};
    // The link falls back to waiting only while the count is being handed over.
    counting.WaitFor(20s);
    return Action{RawHttpServer::JSON(503, R"({"code":"busy"})")};
  });
  Options o;
  o.Credentials = paired(srv.Origin());
  o.Version = "1.2.3";
  auto controller = std::make_shared<GatedController>();
  controller->Release(1000);
  o.Controller = controller;
  o.Delay = [](int64_t) { return std::chrono::nanoseconds(0); };
  std::mutex mu;
  std::vector<state::Host> seen;
  base::Signal reconnecting;
  o.OnChange = [&](const state::Host& h) {
    if (h.Kind == state::kOnline && h.Served == 1) {
      counting.Fire();
      // Handed over directly, the loop's later states overtake this one here.
      reconnecting.WaitFor(2s);
    }
    std::lock_guard lock(mu);
    seen.push_back(h);
    if (h.Kind == state::kConnecting && h.Attempt == 1) reconnecting.Fire();
  };
  auto r = host::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, EndKind::Revoked);
  ASSERT_TRUE(counting.Fired());
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Kind, state::kConnecting);
  EXPECT_EQ(seen.back().Attempt, 1);
}

TEST(HostLink, NotPaired) {
  Options o;
  o.Credentials = paired("http://127.0.0.1:1");
  o.Credentials.Paired.reset();
  auto r = host::Run(base::Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this computer is not paired");
}

// The hello's Studio summary, from a real Studio port over the stand-in StudioMCP server.
TEST(HostLink, SummaryPrefersThePairedUser) {
  testing::TempDir dir;
  const std::string scene = base::JoinPath(dir.path(), "scene.json");
  const std::string fake = testing::ToolsDir() + "/fakestudio/corvantis-fakestudio";
  auto port = std::make_shared<studio::Local>(std::make_shared<studio::MCP>(
      [&] { return base::Result<std::optional<studio::Command>>(studio::Command{fake, {"--state", scene}}); },
      "corvantis", "1"));
  auto editor = [](std::string_view id, std::string_view user) {
    return R"({"id":")" + std::string(id) + R"(","identity":{"userId":")" + std::string(user) +
           R"(","placeId":"1818","universeId":"13058","creatorId":"156","creatorType":"User","name":"P"}})";
  };
  struct Case {
    std::string what;
    std::string studios;  // the scene's open editors
    std::string paired;
    bool available;
    std::optional<std::string> user;
  };
  const std::vector<Case> cases = {
      {"the paired user's instance wins over an earlier one",
       editor("a", "999") + "," + R"({"id":"x","identity":{}},)" + editor("b", "4242"), "4242", true, "4242"},
      {"else the first identified instance", R"({"id":"x"},)" + editor("a", "999") + "," + editor("b", "555"), "4242",
       true, "999"},
      {"no instance identified", R"({"id":"x","identity":{"userId":"1"}})", "4242", true, std::nullopt},
      {"no instance open", "", "4242", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(base::WriteFileAtomic(scene, R"({"studios":[)" + c.studios + "]}"));
    const contract::HelloStudio got = Summary(base::Context::Background(), port, c.paired);
    EXPECT_EQ(got.available, c.available);
    EXPECT_EQ(got.robloxUserId, c.user);
    EXPECT_EQ(got.issue, "");
  }

  // Studio cannot be reached, or there is no port: not available.
  auto unreachable = std::make_shared<studio::Local>(std::make_shared<studio::MCP>(
      [] { return base::Result<std::optional<studio::Command>>(std::nullopt); }, "corvantis", "1"));
  for (const auto& p : {std::shared_ptr<controller::StudioPort>(unreachable), std::shared_ptr<controller::StudioPort>()}) {
    const contract::HelloStudio got = Summary(base::Context::Background(), p, "4242");
    EXPECT_FALSE(got.available);
    EXPECT_FALSE(got.robloxUserId);
  }
}

TEST(HostLink, BackoffStaysWithinItsBounds) {
  for (int64_t n = 0; n <= 20; ++n) {
    const auto ceiling = std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(1s) * (int64_t{1} << std::min<int64_t>(n, 16)), 60s);
    for (int i = 0; i < 200; ++i) {
      const auto d = Backoff(n);
      EXPECT_GE(d, 1s) << n;
      EXPECT_LT(d, std::max<std::chrono::nanoseconds>(ceiling, std::chrono::nanoseconds(1s) + std::chrono::nanoseconds(1))) << n;
      EXPECT_LE(d, 60s) << n;
    }
  }
}

TEST(HostLink, HelloEnds) {
  struct Case {
    std::string name;
    std::string hello;  // the whole answer
    EndKind want;
    int64_t protocol;
    bool outdated_published;
  };
  const Case cases[] = {
      {"protocol 2", RawHttpServer::JSON(200, R"({"hostId":"host_abcdefgh","protocol":2})"), EndKind::Outdated, 2, true},
      {"protocol_unsupported", RawHttpServer::JSON(426, R"({"code":"protocol_unsupported"})"), EndKind::Outdated, 2,
       true},
      {"host_revoked", RawHttpServer::JSON(403, R"({"code":"host_revoked"})"), EndKind::Revoked, 0, false},
  };
  for (const auto& c : cases) {
    RawHttpServer srv([&](const Request& r) {
      if (r.target.ends_with("/token")) return Action{RawHttpServer::JSON(200, kToken)};
      if (r.target.ends_with("/hello")) return Action{c.hello};
      return Action{"", false, true};
    });
    auto ctrl = std::make_shared<GatedController>();
    Options o;
    o.Credentials = paired(srv.Origin());
    o.Version = "1.2.3";
    o.Controller = ctrl;
    std::vector<state::Host> states;
    o.OnChange = [&](const state::Host& h) { states.push_back(h); };
    int hellos = 0;
    o.OnHello = [&](const contract::HelloStudio&, const std::optional<contract::HelloAccount>&) { ++hellos; };
    auto r = host::Run(base::Context::Background(), o);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Kind, c.want) << c.name;
    EXPECT_EQ(r->ServerProtocol, c.protocol) << c.name;
    EXPECT_EQ(count(srv, "/requests"), 0u) << c.name;
    EXPECT_EQ(hellos, 0) << c.name;
    EXPECT_EQ(ctrl->stopped, 1) << c.name;
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front().Kind, "connecting");
    if (c.outdated_published) {
      EXPECT_EQ(states.back().Kind, "outdated") << c.name;
      EXPECT_EQ(states.back().ServerProtocol, 2) << c.name;
    } else {
      EXPECT_EQ(states.back().Kind, "connecting") << c.name;
    }
  }
}

// The count of attempts starts again only after a connection whose poll came back: one
// that comes online but whose every poll fails counts as one more failure in a row.
TEST(HostLink, AttemptsCountFailuresInARowAndRestartAfterAPoll) {
  // hello 503, hello 503, hello ok + poll 503, hello ok + poll 204 + poll 503, hello 502,
  // hello revoked.
  std::atomic<int> hello_no{0}, poll_no{0};
  RawHttpServer srv([&](const Request& r) {
    if (r.target.ends_with("/token")) return Action{RawHttpServer::JSON(200, kToken)};
    if (r.target.ends_with("/hello")) {
      switch (++hello_no) {
        case 1:
        case 2: return Action{RawHttpServer::JSON(503, R"({"code":"unavailable"})")};
        case 3:
        case 4: return Action{RawHttpServer::JSON(200, kHello)};
        case 5: return Action{RawHttpServer::JSON(502, R"({"code":"bad_gateway"})")};
        default: return Action{RawHttpServer::JSON(403, R"({"code":"host_revoked"})")};
      }
    }
    if (++poll_no == 2) return Action{RawHttpServer::Answer(204, "")};
    return Action{RawHttpServer::JSON(503, R"({"code":"busy"})")};
  });
  Options o;
  o.Credentials = paired(srv.Origin());
  o.Version = "1.2.3";
  o.Controller = std::make_shared<GatedController>();
  o.EmptyPollSpacing = 1ms;
  std::vector<int64_t> attempts;
  o.Delay = [&](int64_t n) {
    attempts.push_back(n);
    return std::chrono::nanoseconds(0);
  };
  std::vector<state::Host> states;
  o.OnChange = [&](const state::Host& h) { states.push_back(h); };
  auto r = host::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, EndKind::Revoked);
  EXPECT_EQ(attempts, (std::vector<int64_t>{1, 2, 3, 1, 2}));
  std::vector<std::string> reasons;
  for (const auto& h : states) {
    if (h.Kind == "waiting") reasons.push_back(h.Reason);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"unavailable", "unavailable", "busy", "busy", "bad_gateway"}));
}

// A service that holds each poll longer than the spacing of empty polls and then answers
// with nothing sees the next poll at once, as before.
TEST(HostLink, HeldEmptyPollsFollowOneAnotherAtOnce) {
  constexpr auto kSpacing = 400ms;
  constexpr auto kHold = 600ms;
  constexpr size_t kPolls = 3;
  std::mutex mu;
  std::vector<base::Clock::time_point> asked, answered;
  base::Signal enough;  // kPolls polls have been asked
  const base::Context stopping = base::Context::Background().WithCancel();
  RawHttpServer srv([&](const Request& r) {
    if (r.target.ends_with("/token")) return Action{RawHttpServer::JSON(200, kToken)};
    if (r.target.ends_with("/hello")) return Action{RawHttpServer::JSON(200, kHello)};
    {
      std::lock_guard lock(mu);
      asked.push_back(base::Clock::now());
      if (asked.size() == kPolls) enough.Fire();
    }
    // The service's hold, not a wait for anything.
    (void)stopping.WaitFor(kHold);
    std::lock_guard lock(mu);
    answered.push_back(base::Clock::now());
    return Action{RawHttpServer::Answer(204, "")};
  });
  Options o;
  o.Credentials = paired(srv.Origin());
  o.Version = "1.2.3";
  o.EmptyPollSpacing = kSpacing;
  const base::Context ctx = base::Context::Background().WithCancel();
  auto run = std::async(std::launch::async, [&] { return host::Run(ctx, o); });
  const bool arrived = enough.WaitFor(10s);
  ctx.Cancel();
  stopping.Cancel();
  auto r = run.get();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(r) << r.error().message();
  std::lock_guard lock(mu);
  for (size_t i = 1; i < kPolls; ++i) EXPECT_LT(asked[i] - answered[i - 1], kSpacing) << "poll " << i;
}

// 33 requests: 32 are served at once, the 33rd waits for a slot and no poll is made
// meanwhile; answers given after the run is cancelled are still posted, and Run returns
// only after them.
TEST(HostLink, ThirtyTwoSlotsAndAnswersAfterTheEnd) {
  std::atomic<int> poll_no{0};
  RawHttpServer srv([&](const Request& r) {
    if (r.target.ends_with("/token")) return Action{RawHttpServer::JSON(200, kToken)};
    if (r.target.ends_with("/hello")) return Action{RawHttpServer::JSON(200, kHello)};
    if (r.target.ends_with("/response")) return Action{RawHttpServer::Answer(204, "")};
    switch (++poll_no) {
      case 1: return Action{RawHttpServer::JSON(200, pollBody(0, 16))};
      case 2: return Action{RawHttpServer::JSON(200, pollBody(16, 16))};
      case 3: return Action{RawHttpServer::JSON(200, pollBody(32, 1))};
      default: return Action{"", false, true};
    }
  });
  auto ctrl = std::make_shared<GatedController>();
  Options o;
  o.Credentials = paired(srv.Origin());
  o.Version = "1.2.3";
  o.Controller = ctrl;
  std::mutex mu;
  int64_t served_max = 0;
  int served_calls = 0;
  o.OnChange = [&](const state::Host& h) {
    std::lock_guard lock(mu);
    served_max = std::max(served_max, h.Served);
  };
  o.OnServed = [&](state::Time) {
    std::lock_guard lock(mu);
    ++served_calls;
  };
  const base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<bool> returned{false};
  auto run = std::async(std::launch::async, [&] {
    auto r = host::Run(ctx, o);
    returned = true;
    return r;
  });

  ASSERT_TRUE(ctrl->WaitEntered(32));
  ASSERT_TRUE(srv.WaitRequests(2 + 3));  // token, hello and three polls
  EXPECT_EQ(ctrl->Entered(), 32);
  EXPECT_EQ(count(srv, "/requests?"), 3u);

  ctrl->Release(1);  // one slot frees: the 33rd is served, then the next poll
  ASSERT_TRUE(ctrl->WaitEntered(33));
  ASSERT_TRUE(srv.WaitRequests(2 + 4 + 1));
  EXPECT_EQ(count(srv, "/requests?"), 4u);

  ctx.Cancel();
  EXPECT_FALSE(returned.load());  // 32 answers are still owed
  ctrl->Release(1000);
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, EndKind::Stopped);
  EXPECT_EQ(ctrl->stopped, 1);
  EXPECT_EQ(count(srv, "/response"), 33u);
  std::lock_guard lock(mu);
  EXPECT_EQ(served_calls, 33);
  EXPECT_GE(served_max, 1);
}

// Served counts from 0 on every connection.
TEST(HostLink, ServedStartsFromZeroOnEveryConnection) {
  std::atomic<int> poll_no{0};
  base::Signal served1, served2;
  std::atomic<int> served{0};
  RawHttpServer srv([&](const Request& r) {
    if (r.target.ends_with("/token")) return Action{RawHttpServer::JSON(200, kToken)};
    if (r.target.ends_with("/hello")) return Action{RawHttpServer::JSON(200, kHello)};
    if (r.target.ends_with("/response")) return Action{RawHttpServer::Answer(204, "")};
    switch (++poll_no) {
      case 1: return Action{RawHttpServer::JSON(200, pollBody(0, 1))};
      case 2:
        served1.WaitFor(20s);
        return Action{RawHttpServer::JSON(503, R"({"code":"unavailable"})")};
      case 3: return Action{RawHttpServer::JSON(200, pollBody(1, 1))};
      default:
        served2.WaitFor(20s);
        return Action{RawHttpServer::JSON(403, R"({"code":"host_revoked"})")};
    }
  });
  auto ctrl = std::make_shared<GatedController>();
  ctrl->Release(1000);
  Options o;
  o.Credentials = paired(srv.Origin());
  o.Version = "1.2.3";
  o.Controller = ctrl;
  o.Delay = [](int64_t) { return std::chrono::nanoseconds(0); };
  std::mutex mu;
  std::vector<int64_t> online;
  o.OnChange = [&](const state::Host& h) {
    std::lock_guard lock(mu);
    if (h.Kind == "online") online.push_back(h.Served);
  };
  o.OnServed = [&](state::Time) { (++served == 1 ? served1 : served2).Fire(); };
  auto r = host::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, EndKind::Revoked);
  std::lock_guard lock(mu);
  EXPECT_EQ(online, (std::vector<int64_t>{0, 1, 0, 1}));
}

// A nudge brings a prompt hello; when that hello fails, the connection ends with its
// failure as the reason.
TEST(HostLink, NudgedHelloThatFailsEndsTheConnection) {
  std::atomic<int> hello_no{0};
  RawHttpServer srv([&](const Request& r) {
    if (r.target.ends_with("/token")) return Action{RawHttpServer::JSON(200, kToken)};
    if (r.target.ends_with("/hello")) {
      switch (++hello_no) {
        case 1: return Action{RawHttpServer::JSON(200, R"({"hostId":"host_abcdefgh","protocol":1,"inputOrigins":["https://a.example"]})")};
        case 2: return Action{RawHttpServer::JSON(503, R"({"code":"unavailable"})")};
        default: return Action{RawHttpServer::JSON(403, R"({"code":"host_revoked"})")};
      }
    }
    return Action{"", false, true};  // polls stay open
  });
  auto ctrl = std::make_shared<GatedController>();
  Options o;
  o.Credentials = paired(srv.Origin());
  o.Version = "1.2.3";
  o.Controller = ctrl;
  o.Nudge = std::make_shared<Nudge>(1);
  o.NudgeSpacing = 1ms;
  std::vector<int64_t> attempts;
  o.Delay = [&](int64_t n) {
    attempts.push_back(n);
    return std::chrono::nanoseconds(0);
  };
  std::mutex mu;
  std::vector<state::Host> states;
  o.OnChange = [&](const state::Host& h) {
    std::lock_guard lock(mu);
    states.push_back(h);
    if (h.Kind == "online") o.Nudge->TrySend(true);
  };
  int hellos = 0;
  o.OnHello = [&](const contract::HelloStudio& st, const std::optional<contract::HelloAccount>&) {
    EXPECT_FALSE(st.available);
    ++hellos;
  };
  auto r = host::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, EndKind::Revoked);
  EXPECT_EQ(hellos, 1);
  EXPECT_EQ(attempts, std::vector<int64_t>{1});
  EXPECT_EQ(ctrl->inputs, std::vector<std::string>{"https://a.example"});
  std::lock_guard lock(mu);
  std::vector<std::string> kinds;
  for (const auto& h : states) kinds.push_back(h.Kind + (h.Kind == "waiting" ? ":" + h.Reason : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"connecting", "online", "waiting:unavailable", "connecting"}));
}

// The adapter from the request router to what the link needs of it.
class RouterController : public Controller {
 public:
  explicit RouterController(std::shared_ptr<controller::Controller> c) : c_(std::move(c)) {}
  void AllowInputs(const std::vector<std::string>&) override {}
  std::vector<std::string> Capabilities() override { return {}; }
  contract::TunnelResponse Handle(const contract::TunnelRequest& req) override { return c_->Handle(req); }
  void StopAll() override { c_->StopAll(); }
  std::string WakeTarget() override { return c_->WakeTarget(); }

 private:
  std::shared_ptr<controller::Controller> c_;
};

// The link states of a run, for the test to wait on.
class StateLog {
 public:
  void Add(const state::Host& h) {
    {
      std::lock_guard lock(mu_);
      states_.push_back(h);
    }
    cv_.notify_all();
  }
  // Waits until `done` holds for the states so far; false when 20 s pass first.
  bool Wait(const std::function<bool(const std::vector<state::Host>&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return done(states_); });
  }
  std::vector<state::Host> All() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<state::Host> states_;
};

size_t countKind(const std::vector<state::Host>& states, std::string_view kind) {
  return static_cast<size_t>(
      std::count_if(states.begin(), states.end(), [&](const state::Host& h) { return h.Kind == kind; }));
}

// The stand-in service as a child process, this computer paired with it, and the request
// router serving the profiles route.
class HostLinkService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  // Starts a fresh stand-in, pairs with it and builds a router for the new pairing. A
  // run's last poll, given up by the client when the run ends, stays open at the stand-in
  // and would take the next relayed request: each run gets a stand-in of its own.
  void start() {
    svc_.reset();
    svc_.emplace(std::vector<std::string>{"--interval", "1"});
    ASSERT_TRUE(svc_->ok());
    const std::string home = dir_.path() + "/" + std::to_string(++starts_);
    pair::Options po;
    po.Server = svc_->Origin();
    po.Version = "1.2.3";
    po.CredentialsPath = home + "/credentials.json";
    std::string code;
    po.OnCode = [&](const contract::PairStartOutput& out) { code = out.userCode; };
    po.Wait = [&](const base::Context& c, std::chrono::nanoseconds) {
      svc_->Approve(code, "555");
      return !c.Done();
    };
    auto paired_run = pair::Run(base::Context::Background(), po);
    ASSERT_TRUE(paired_run && paired_run->Kind == pair::OutcomeKind::Paired);
    creds_ = paired_run->Credentials;
    host_ = creds_.Paired->HostID;

    auto router = controller::Controller::New(creds_.Paired->ControlToken, "profile", nullptr, false,
                                              home + "/places", home + "/inputs");
    ASSERT_TRUE(router) << router.error().message();
    (*router)->Install(controller::Route::Profiles, [this](controller::ctx&) -> base::Result<contract::TunnelResponse> {
      ++profiles_;
      return contract::TunnelResponse{200, {}, std::string("e30=")};
    });
    router_ = *router;
  }

  // Options for a run against the stand-in that never waits between attempts and
  // records its states in `log`.
  Options options(StateLog& log) {
    Options o;
    o.Credentials = creds_;
    o.Version = "1.2.3";
    o.Controller = std::make_shared<RouterController>(router_);
    o.Delay = [](int64_t) { return std::chrono::nanoseconds(0); };
    o.OnChange = [&log](const state::Host& h) { log.Add(h); };
    return o;
  }

  // Relays one request to this host through the service; gives the answer's status.
  int relay(const std::string& signature, const std::string& path) {
    base::Json req = {{"method", "GET"}, {"path", path}, {"signature", signature}, {"waitMs", 20000}};
    auto answer = svc_->CallJSON("POST", "/dev/hosts/" + host_ + "/relay", base::DumpCompact(req));
    return answer.is_object() && answer["status"].is_number_integer() ? answer["status"].get<int>() : -1;
  }

  // Makes the service misbehave on its next calls of one kind.
  void fault(const base::Json& f) { EXPECT_EQ(svc_->Call("POST", "/dev/faults", base::DumpCompact(f)).status, 204); }

  testing::TempDir dir_;
  int starts_ = 0;
  std::optional<testing::DevService> svc_;
  credentials::Credentials creds_;
  std::string host_;
  std::shared_ptr<controller::Controller> router_;
  std::atomic<int> profiles_ = 0;  // runs of the profiles handler
};

// The router behind a record of every request the link handed it, as the service sent it.
class RecordingController : public RouterController {
 public:
  using RouterController::RouterController;
  contract::TunnelResponse Handle(const contract::TunnelRequest& req) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(base::DumpCompact(contract::ToJson(req)));
    }
    return RouterController::Handle(req);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(HostLinkService, RelayedRequestsAndRevocation) {
  StateLog log;
  Options o = options(log);
  std::mutex mu;
  int served = 0;
  std::condition_variable served_cv;
  o.OnServed = [&](state::Time) {
    std::lock_guard lock(mu);
    ++served;
    served_cv.notify_all();
  };
  const base::Context ctx = base::Context::Background().WithCancel();
  auto run = std::async(std::launch::async, [&] { return host::Run(ctx, o); });
  if (!log.Wait([](const auto& s) { return countKind(s, "online") > 0; })) {
    ctx.Cancel();
    FAIL() << "the link did not come online";
  }

  struct Case {
    std::string signature, path;
    int want;
  };
  const Case cases[] = {{"bad", "/v1/profiles", 401},
                         {"none", "/v1/profiles", 401},
                         {"good", "/v1/no-such-thing", 404},
                         {"good", "/v1/profiles", 200}};
  for (const auto& c : cases) EXPECT_EQ(relay(c.signature, c.path), c.want) << c.signature << " " << c.path;
  {
    // The relay gives the answer once it is posted; OnServed follows right after.
    std::unique_lock lock(mu);
    EXPECT_TRUE(served_cv.wait_for(lock, 20s, [&] { return served >= 4; }));
    EXPECT_EQ(served, 4);
  }

  EXPECT_EQ(svc_->Call("POST", "/dev/hosts/" + host_ + "/revoke").status / 100, 2);
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, EndKind::Revoked);
  int64_t last_served = -1;
  for (const auto& h : log.All()) {
    if (h.Kind == "online") last_served = h.Served;
  }
  EXPECT_EQ(last_served, 4);
}

// A relay names the request id it used; a replay relay sends the first request with an id
// again as it was, which the router refuses as a replay without running the handler; a
// replay of an id never relayed is not found.
TEST_F(HostLinkService, ReplayedRequestsAreRefusedAndRelaysNameTheirId) {
  StateLog log;
  Options o = options(log);
  auto recorder = std::make_shared<RecordingController>(router_);
  o.Controller = recorder;
  const base::Context ctx = base::Context::Background().WithCancel();
  auto run = std::async(std::launch::async, [&] { return host::Run(ctx, o); });
  // Ends the run however the test leaves, before waiting for it.
  struct Cancel {
    const base::Context& ctx;
    ~Cancel() { ctx.Cancel(); }
  } cancel{ctx};
  ASSERT_TRUE(log.Wait([](const auto& s) { return countKind(s, "online") > 0; })) << "the link did not come online";
  const std::string path = "/dev/hosts/" + host_ + "/relay";
  auto relay = [&](const base::Json& req) { return svc_->CallJSON("POST", path, base::DumpCompact(req)); };

  const base::Json fresh = relay({{"method", "GET"}, {"path", "/v1/profiles"}, {"body", "{}"}, {"waitMs", 20000}});
  EXPECT_EQ(fresh["status"], 200) << fresh.dump();
  ASSERT_TRUE(fresh["id"].is_string()) << fresh.dump();
  const std::string first = fresh["id"].get<std::string>();
  EXPECT_FALSE(first.empty());
  const base::Json named = relay({{"id", "chosen-1"}, {"method", "GET"}, {"path", "/v1/profiles"}, {"waitMs", 20000}});
  EXPECT_EQ(named["status"], 200) << named.dump();
  EXPECT_EQ(named["id"], "chosen-1");

  // Members other than waitMs are not read with replayOf.
  const base::Json replayed =
      relay({{"replayOf", first}, {"method", "POST"}, {"path", "/v1/other"}, {"signature", "bad"}, {"waitMs", 20000}});
  EXPECT_EQ(replayed["status"], 401) << replayed.dump();
  EXPECT_EQ(replayed["bodyText"], R"({"code":"unauthorized"})");
  EXPECT_EQ(replayed["id"], first);
  EXPECT_EQ(profiles_.load(), 2);

  const testing::HttpResult unknown = svc_->Call("POST", path, R"({"replayOf":"never-relayed","waitMs":20000})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"code":"not_found"})");
  const testing::HttpResult badWait = svc_->Call("POST", path, R"({"replayOf":")" + first + R"(","waitMs":-1})");
  EXPECT_EQ(badWait.status, 400);

  // The link handed the router the same request twice, byte for byte.
  const std::vector<std::string> seen = recorder->Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], seen[0]);
  EXPECT_NE(seen[0].find(R"("id":")" + first + R"(")"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find(contract::kSignatureHeader), std::string::npos) << seen[0];
  EXPECT_NE(seen[1], seen[0]);

  ctx.Cancel();
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().message();
  // A relay nobody answers in time names its id too.
  const testing::HttpResult late =
      svc_->Call("POST", path, R"({"id":"late-1","method":"GET","path":"/v1/profiles","waitMs":200})");
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, R"({"code":"timeout","id":"late-1"})");
}

// Faults of the service lead to "waiting" with the failure's code, and the same run comes
// online again and serves relayed requests.
TEST_F(HostLinkService, FaultsLeadToWaitingAndTheRunRecovers) {
  struct Case {
    std::string name;
    base::Json fault;
    std::chrono::nanoseconds poll_limit;
    std::vector<std::string> reasons;  // of the "waiting" states before coming online
    bool online_first;                 // the failure comes after a first "online"
  };
  const Case cases[] = {
      {"hello answered 503 three times",
       {{"call", "hello"}, {"status", 503}, {"count", 3}, {"body", R"({"code":"unavailable"})"}},
       0s,
       {"unavailable", "unavailable", "unavailable"},
       false},
      {"hello answered 503 without a code", {{"call", "hello"}, {"status", 503}}, 0s, {"unexpected"}, false},
      // A poll held far beyond its limit ends as a network failure. The limit applies to
      // every poll: it leaves the recovered connection time to take the relayed request.
      {"poll that hangs", {{"call", "poll"}, {"status", 204}, {"delayMs", 600000}}, 3s, {"network"}, true},
      {"hello answer that is not JSON", {{"call", "hello"}, {"status", 200}, {"body", "<html>busy</html>"}}, 0s,
       {"invalid_response"}, false},
      {"poll answer that is not JSON", {{"call", "poll"}, {"status", 200}, {"body", "{\"requests\":["}}, 0s,
       {"invalid_response"}, true},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::exchange(first, false)) {
      ASSERT_NO_FATAL_FAILURE(start());
    }
    fault(c.fault);
    StateLog log;
    Options o = options(log);
    o.PollLimit = c.poll_limit;
    const base::Context ctx = base::Context::Background().WithCancel();
    auto run = std::async(std::launch::async, [&] { return host::Run(ctx, o); });

    // Online again after the last failure, in the same run, and serving.
    const size_t want_online = c.online_first ? 2 : 1;
    const bool recovered = log.Wait([&](const auto& s) { return countKind(s, "online") >= want_online; });
    const int status = recovered ? relay("good", "/v1/profiles") : 0;
    ctx.Cancel();
    auto r = run.get();
    ASSERT_TRUE(recovered);
    EXPECT_EQ(status, 200);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Kind, EndKind::Stopped);

    // The states up to the recovery: every failure is followed by a new attempt.
    std::vector<std::string> kinds, want;
    size_t online = 0;
    for (const auto& h : log.All()) {
      kinds.push_back(h.Kind + (h.Kind == "waiting" ? ":" + h.Reason + ":" + std::to_string(h.Attempt) : ""));
      if (h.Kind == "online" && ++online == want_online) break;
    }
    want.push_back("connecting");
    if (c.online_first) want.push_back("online");
    int64_t attempt = 0;
    for (const auto& reason : c.reasons) {
      attempt = c.online_first && attempt == 0 ? 1 : attempt + 1;
      want.push_back("waiting:" + reason + ":" + std::to_string(attempt));
      want.push_back("connecting");
    }
    want.push_back("online");
    EXPECT_EQ(kinds, want);
  }
}

// A service (or proxy) that answers every poll at once with nothing: the host polls about
// once a second, not in a tight loop, and stays online meanwhile.
TEST_F(HostLinkService, EmptyPollsThatComeBackAtOnceAreASecondApart) {
  constexpr int64_t kFaults = 1000;
  fault({{"call", "poll"}, {"status", 204}, {"count", kFaults}});
  StateLog log;
  Options o = options(log);
  const base::Context ctx = base::Context::Background().WithCancel();
  auto run = std::async(std::launch::async, [&] { return host::Run(ctx, o); });
  const bool online = log.Wait([](const auto& s) { return countKind(s, "online") > 0; });
  const auto since = base::Clock::now();
  // Not a wait for anything: the window in which the polls are counted.
  (void)base::Context::Background().WaitFor(2500ms);
  const base::Json left = svc_->CallJSON("GET", "/dev/faults");
  const auto window = base::Clock::now() - since;
  ctx.Cancel();
  auto r = run.get();
  ASSERT_TRUE(online);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(left.is_object() && left["poll"].is_number_integer()) << base::DumpCompact(left);
  const int64_t polls = kFaults - left["poll"].get<int64_t>();
  // One at the start of the window and one for each second begun in it.
  EXPECT_LE(polls, std::chrono::duration_cast<std::chrono::seconds>(window).count() + 2);
  EXPECT_GE(polls, 2);
  EXPECT_EQ(countKind(log.All(), "waiting"), 0u);
}

}  // namespace
}  // namespace corvantis::host
