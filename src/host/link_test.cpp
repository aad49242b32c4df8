#include "host/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "controller/controller.h"
#include "pair/pair.h"
#include "testing/devservice.h"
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
};

TEST(HostLink, NotPaired) {
  Options o;
  o.Credentials = paired("http://127.0.0.1:1");
  o.Credentials.Paired.reset();
  auto r = host::Run(base::Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this computer is not paired");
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

TEST(HostLink, AttemptsCountFailuresInARowAndRestartOnline) {
  // hello 503, hello 503, hello ok + poll 503, hello 502, hello revoked.
  std::atomic<int> hello_no{0};
  RawHttpServer srv([&](const Request& r) {
    if (r.target.ends_with("/token")) return Action{RawHttpServer::JSON(200, kToken)};
    if (r.target.ends_with("/hello")) {
      switch (++hello_no) {
        case 1:
        case 2: return Action{RawHttpServer::JSON(503, R"({"code":"unavailable"})")};
        case 3: return Action{RawHttpServer::JSON(200, kHello)};
        case 4: return Action{RawHttpServer::JSON(502, R"({"code":"bad_gateway"})")};
        default: return Action{RawHttpServer::JSON(403, R"({"code":"host_revoked"})")};
      }
    }
    return Action{RawHttpServer::JSON(503, R"({"code":"busy"})")};
  });
  Options o;
  o.Credentials = paired(srv.Origin());
  o.Version = "1.2.3";
  o.Controller = std::make_shared<GatedController>();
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
  EXPECT_EQ(attempts, (std::vector<int64_t>{1, 2, 1, 2}));
  std::vector<std::string> reasons;
  for (const auto& h : states) {
    if (h.Kind == "waiting") reasons.push_back(h.Reason);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"unavailable", "unavailable", "busy", "bad_gateway"}));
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

TEST(HostLinkService, RelayedRequestsAndRevocation) {
  testing::DevService svc({"--interval", "1"});
  ASSERT_TRUE(svc.ok());
  testing::TempDir dir;
  // Pair with the stand-in service first.
  pair::Options po;
  po.Server = svc.Origin();
  po.Version = "1.2.3";
  po.CredentialsPath = dir.path() + "/credentials.json";
  std::string code;
  po.OnCode = [&](const contract::PairStartOutput& out) { code = out.userCode; };
  po.Wait = [&](const base::Context& c, std::chrono::nanoseconds) {
    svc.Approve(code, "555");
    return !c.Done();
  };
  auto paired_run = pair::Run(base::Context::Background(), po);
  ASSERT_TRUE(paired_run && paired_run->Kind == pair::OutcomeKind::Paired);
  const auto creds = paired_run->Credentials;
  const std::string host = creds.Paired->HostID;

  auto router = controller::Controller::New(creds.Paired->ControlToken, "profile", nullptr, false,
                                            dir.path() + "/places", dir.path() + "/inputs");
  ASSERT_TRUE(router) << router.error().message();
  (*router)->Install(controller::Route::Profiles, [](controller::ctx&) -> base::Result<contract::TunnelResponse> {
    return contract::TunnelResponse{200, {}, std::string("e30=")};
  });

  Options o;
  o.Credentials = creds;
  o.Version = "1.2.3";
  o.Controller = std::make_shared<RouterController>(*router);
  o.Delay = [](int64_t) { return std::chrono::nanoseconds(0); };
  base::Signal online;
  std::mutex mu;
  std::vector<state::Host> states;
  o.OnChange = [&](const state::Host& h) {
    {
      std::lock_guard lock(mu);
      states.push_back(h);
    }
    if (h.Kind == "online") online.Fire();
  };
  int served = 0;
  std::condition_variable served_cv;
  o.OnServed = [&](state::Time) {
    std::lock_guard lock(mu);
    ++served;
    served_cv.notify_all();
  };
  auto run = std::async(std::launch::async, [&] { return host::Run(base::Context::Background(), o); });
  ASSERT_TRUE(online.WaitFor(20s));

  struct Case {
    std::string signature, path;
    int want;
  };
  const Case cases[] = {{"bad", "/v1/profiles", 401},
                         {"none", "/v1/profiles", 401},
                         {"good", "/v1/no-such-thing", 404},
                         {"good", "/v1/profiles", 200}};
  for (const auto& c : cases) {
    base::Json req = {{"method", "GET"}, {"path", c.path}, {"signature", c.signature}, {"waitMs", 20000}};
    auto answer = svc.CallJSON("POST", "/dev/hosts/" + host + "/relay", base::DumpCompact(req));
    EXPECT_EQ(answer["status"], c.want) << c.signature << " " << c.path << ": " << answer.dump();
  }
  {
    // The relay gives the answer once it is posted; OnServed follows right after.
    std::unique_lock lock(mu);
    EXPECT_TRUE(served_cv.wait_for(lock, 20s, [&] { return served >= 4; }));
    EXPECT_EQ(served, 4);
  }

  EXPECT_EQ(svc.Call("POST", "/dev/hosts/" + host + "/revoke").status / 100, 2);
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, EndKind::Revoked);
  std::lock_guard lock(mu);
  int64_t last_served = -1;
  for (const auto& h : states) {
    if (h.Kind == "online") last_served = h.Served;
  }
  EXPECT_EQ(last_served, 4);
}

}  // namespace
}  // namespace corvantis::host
