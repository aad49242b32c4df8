// `corvantis host pair` against a running `host run` and the stand-in service: the code,
// the approval, the link it starts, requests relayed through the service, and the ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "host_env.h"
#include "testing/devservice.h"
#include "testing/fake_opener.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using e2e::HostEnv;
using e2e::RunningHost;
using e2e::PairCommand;
using e2e::statusJSON;
using e2e::online;
using e2e::kApprove;

struct Paired {
  testing::DevService svc{{"--interval", "1"}};
  HostEnv env{svc.Origin()};
  testing::FakeOpener opener;

  Paired() { env.extra = {{"PATH", opener.Path()}}; }
};

TEST(PairE2E, ApprovedPairingServesRelayedRequestsUntilRevoked) {
  Paired t;
  ASSERT_TRUE(t.svc.ok() && t.opener.ok());
  RunningHost host(t.env);
  ASSERT_TRUE(host.serving()) << host.err;

  PairCommand pair(t.env);
  std::string url;
  const std::string code = pair.Code(&url);
  ASSERT_EQ(code.size(), 8u);
  EXPECT_EQ(t.opener.Next(), url) << "the approval page opens in the browser";
  const std::string hostID = t.svc.Approve(code, "555");
  ASSERT_FALSE(hostID.empty());
  EXPECT_EQ(pair.Line(), "Connected.");
  EXPECT_EQ(pair.Exit(), 0);

  // The pairing is stored, readable by this account only.
  const std::string credsPath = t.env.home + "/credentials.json";
  struct stat st {};
  ASSERT_EQ(::stat(credsPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(credsPath);
  std::stringstream text;
  text << f.rdbuf();
  auto creds = base::ParseJson(text.str());
  ASSERT_TRUE(creds) << text.str();
  EXPECT_EQ((*creds)["version"], 1);
  EXPECT_EQ((*creds)["server"], t.svc.Origin());
  EXPECT_EQ((*creds)["paired"]["hostId"], hostID);
  EXPECT_EQ((*creds)["paired"]["robloxUserId"], "555");
  EXPECT_GE((*creds)["paired"]["controlToken"].get<std::string>().size(), 32u);

  ASSERT_TRUE(t.env.WaitFor(online));
  auto j = statusJSON(t.env);
  EXPECT_EQ(j["state"]["kind"], "paired");
  EXPECT_EQ(j["state"]["hostId"], hostID);
  EXPECT_EQ(j["state"]["host"]["kind"], "online");
  EXPECT_TRUE(j["lastServedAt"].is_null());

  // Requests relayed through the service reach the router, which answers a path no route
  // serves with 404 whatever the signature.
  for (const std::string signature : {"good", "bad"}) {
    base::Json req = {{"method", "GET"}, {"path", "/v1/no-such-route"}, {"signature", signature}, {"waitMs", 20000}};
    auto answer = t.svc.CallJSON("POST", "/dev/hosts/" + hostID + "/relay", base::DumpCompact(req));
    EXPECT_EQ(answer["status"], 404) << signature << ": " << answer.dump();
    EXPECT_EQ(answer["bodyText"], R"({"code":"not_found"})");
  }
  ASSERT_TRUE(t.env.WaitFor([](const control::Status& s) { return s.LastServedAt.has_value(); }));
  EXPECT_TRUE(statusJSON(t.env)["lastServedAt"].is_string());

  // A second pairing is refused while paired.
  auto again = t.env.Command({"host", "pair"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "This computer is already paired. Unpair it first.\n");

  // Revoked at the service: the link ends, the credentials go, the state says why.
  EXPECT_EQ(t.svc.Call("POST", "/dev/hosts/" + hostID + "/revoke").status / 100, 2);
  ASSERT_TRUE(t.env.WaitFor([](const control::Status& s) { return s.State.Kind == "unpaired"; }));
  j = statusJSON(t.env);
  EXPECT_EQ(j["state"]["why"], "removed");
  EXPECT_FALSE(std::filesystem::exists(credsPath));
}

TEST(PairE2E, ANewerServiceProtocolShowsOutdated) {
  Paired t;
  ASSERT_TRUE(t.svc.ok() && t.opener.ok());
  RunningHost host(t.env);
  ASSERT_TRUE(host.serving()) << host.err;
  PairCommand pair(t.env);
  const std::string code = pair.Code();
  ASSERT_EQ(code.size(), 8u);
  EXPECT_EQ(t.svc.Call("POST", "/dev/protocol", R"({"protocol":2})").status / 100, 2);
  ASSERT_FALSE(t.svc.Approve(code).empty());
  EXPECT_EQ(pair.Line(), "Connected.");
  EXPECT_EQ(pair.Exit(), 0);
  ASSERT_TRUE(t.env.WaitFor([](const control::Status& s) { return s.State.Host.Kind == "outdated"; }));
  auto j = statusJSON(t.env);
  EXPECT_EQ(j["state"]["kind"], "paired");
  EXPECT_EQ(j["state"]["host"]["serverProtocol"], 2);

  // "shutdown" over the pipe stops the host, which takes its token file along.
  auto c = t.env.Dial();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Shutdown(base::Context::Background()));
  EXPECT_EQ(host.proc->WaitFor(30s), 0);
  EXPECT_FALSE(std::filesystem::exists(t.env.home + "/control.token"));
}

// Every way `host pair` ends without a pairing.
TEST(PairE2E, InterruptDenialAndAStoppedHost) {
  Paired t;
  ASSERT_TRUE(t.svc.ok() && t.opener.ok());
  RunningHost host(t.env);
  ASSERT_TRUE(host.serving()) << host.err;

  {  // An interrupt cancels the pairing at the host.
    PairCommand pair(t.env);
    ASSERT_EQ(pair.Code().size(), 8u);
    pair.proc->Terminate();
    EXPECT_EQ(pair.Line(), "Cancelled.");
    EXPECT_EQ(pair.Exit(), 1);
    auto j = statusJSON(t.env);
    EXPECT_EQ(j["state"]["kind"], "unpaired");
    EXPECT_EQ(j["state"]["why"], "cancelled");
  }
  {  // Denied in the browser: the code is gone, and the wording says so on standard error.
    PairCommand pair(t.env);
    const std::string code = pair.Code();
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(t.svc.Call("POST", "/dev/deny", base::DumpCompact(base::Json{{"userCode", code}})).status / 100, 2);
    EXPECT_EQ(pair.Exit(), 1);
    EXPECT_EQ(pair.Rest(false), "");
    EXPECT_FALSE(pair.Rest(true).empty());
    EXPECT_EQ(statusJSON(t.env)["state"]["why"], "code_gone");
  }
  {  // The host ends abruptly while `host pair` waits.
    PairCommand pair(t.env);
    ASSERT_EQ(pair.Code().size(), 8u);
    host.proc->Kill();
    host.proc->Wait();
    EXPECT_EQ(pair.Exit(), 1);
    EXPECT_EQ(pair.Rest(true), "The host stopped.\n");
  }
  auto none = t.env.Command({"host", "pair"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, std::string(e2e::kNotRunning));
}

// A paired host whose account is short of threads, flooded with relayed requests: each
// request that gets no serving task is answered as unavailable, the host lives on, and it
// serves as before once the flood is over.
TEST(PairE2E, ARelayFloodWithFewThreadsLeftIsAnswered503NotACrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "the thread limit binds only a host of an account of its own";
  Paired t;
  ASSERT_TRUE(t.svc.ok() && t.opener.ok());
  const base::Json probe = {{"method", "GET"}, {"path", "/v1/no-such-route"}, {"waitMs", 20000}};
  std::string hostID;
  {  // Paired by this account; the pairing stays in the home.
    RunningHost host(t.env);
    ASSERT_TRUE(host.serving()) << host.err;
    PairCommand pair(t.env);
    const std::string code = pair.Code();
    ASSERT_EQ(code.size(), 8u);
    hostID = t.svc.Approve(code, "555");
    ASSERT_FALSE(hostID.empty());
    EXPECT_EQ(pair.Exit(), 0);
    host.proc->Terminate();
    ASSERT_EQ(host.proc->WaitFor(30s), 0) << host.Log();
  }
  const std::string relayPath = "/dev/hosts/" + hostID + "/relay";

  // Started again as an account of its own with room for what it needs idle and a few more.
  constexpr int kThreads = 12;
  ASSERT_TRUE(e2e::RunAsOwnAccount(t.env, kThreads));
  RunningHost host(t.env);
  ASSERT_TRUE(host.serving()) << host.err << host.Log();
  const auto first = t.svc.CallJSON("POST", relayPath, base::DumpCompact(probe));
  ASSERT_EQ(first["status"], 404) << first.dump() << host.Log();
  const int idle = e2e::UsageOf(host.proc->Pid()).threads;
  RecordProperty("idleThreads", idle);
  ASSERT_LE(idle, kThreads - 3) << "the limit leaves the host no room to serve";
  ASSERT_GE(idle, kThreads - 8) << "the limit leaves the flood room enough not to run short";

  constexpr int kFlood = 64;
  base::Json flood = probe;
  flood["waitMs"] = 15000;
  std::vector<base::Json> answers(kFlood);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kFlood; ++i) {
      callers.emplace_back([&, i] { answers[i] = t.svc.CallJSON("POST", relayPath, base::DumpCompact(flood)); });
    }
  }
  // Each relay is answered: not found by the router, or unavailable when no task was left.
  int unavailable = 0;
  std::vector<std::string> others;
  for (auto& a : answers) {
    if (a["status"] == 503) {
      ++unavailable;
    } else if (a["status"] != 404 || a["bodyText"] != R"({"code":"not_found"})") {
      others.push_back(a.dump());
    }
  }
  EXPECT_TRUE(others.empty()) << others.size() << " relays not answered as they should be, the first: " << (others.empty() ? "" : others[0]);
  ASSERT_FALSE(host.proc->WaitFor(0ms)) << "the host ended: " << host.Log();
  EXPECT_GE(unavailable, 1) << "the thread limit never bound";
  RecordProperty("unavailable", unavailable);

  // The link goes on: a request after the flood is served as before.
  const auto after = t.svc.CallJSON("POST", relayPath, base::DumpCompact(probe));
  EXPECT_EQ(after["status"], 404) << after.dump() << host.Log();
  EXPECT_FALSE(host.proc->WaitFor(0ms)) << "the host ended: " << host.Log();
}

// The resident size of a process in bytes, from /proc (0 when it cannot be read).
int64_t residentBytes(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// After a service answer of 32 to 40 MiB is done with, the idle host gives the memory back
// and returns under its 15 MB budget.
TEST(PairE2E, AnIdleHostGivesBackTheMemoryOfAHugeAnswer) {
  if (!e2e::kResidentSizeMeansSomething) GTEST_SKIP() << "a sanitizer build's resident size is not the program's";
  constexpr int64_t kBudget = 15'000'000;
  Paired t;
  ASSERT_TRUE(t.svc.ok() && t.opener.ok());
  RunningHost host(t.env);
  ASSERT_TRUE(host.serving()) << host.err;
  PairCommand pair(t.env);
  const std::string code = pair.Code();
  ASSERT_EQ(code.size(), 8u);
  const std::string hostID = t.svc.Approve(code, "555");
  ASSERT_FALSE(hostID.empty());
  EXPECT_EQ(pair.Exit(), 0);
  ASSERT_TRUE(t.env.WaitFor(online));
  const int64_t before = residentBytes(host.proc->Pid());

  // One relayed request, answered once the host polls again; gives the answer's status.
  auto relay = [&] {
    base::Json req = {{"method", "GET"}, {"path", "/v1/no-such-route"}, {"waitMs", 30000}};
    return t.svc.CallJSON("POST", "/dev/hosts/" + hostID + "/relay", base::DumpCompact(req))["status"];
  };
  // 16 relayed requests of 2 MiB each in one answer (32 MiB), then one answer of 40 MiB
  // (cut off at 33 MiB: not JSON, so the host connects again).
  base::Json requests = base::Json::array();
  for (int i = 0; i < 16; ++i) {
    requests.push_back({{"id", "big" + std::to_string(i)}, {"method", "POST"}, {"path", "/v1/no-such-route"},
                        {"headers", base::Json::object()}, {"body", std::string(2 << 20, 'A')},
                        {"deadline", "2099-01-01T00:00:00Z"}});
  }
  const std::string huge[] = {base::DumpCompact(base::Json{{"requests", requests}}),
                              R"({"requests":[],"pad":")" + std::string(40 << 20, 'p') + R"("})"};
  constexpr size_t kLimit = size_t{33} << 20;  // what the host reads of an answer at most
  for (const auto& body : huge) {
    SCOPED_TRACE(body.size());
    ASSERT_EQ(t.svc.Call("POST", "/dev/faults",
                         base::DumpCompact(base::Json{{"call", "poll"}, {"status", 200}, {"body", body}}))
                  .status,
              204);
    // The poll now held ends with a relay; the next one takes the huge answer, and the
    // relay after it is served once the host polls again.
    EXPECT_EQ(relay(), 404);
    EXPECT_EQ(relay(), 404);
    // Every request served: the two relays and the 16 big ones on this connection; after
    // the cut-off answer, the second relay on the next connection.
    const bool cut = body.size() > kLimit;
    ASSERT_TRUE(t.env.WaitFor([&](const control::Status& s) {
      return s.State.Host.Kind == "online" && (cut ? s.State.Host.Served == 1 : s.State.Host.Served >= 18);
    }));
    // The serving tasks let go of the requests just after they count them as served: the
    // memory goes back within moments (no event tells when, so /proc is looked at again).
    int64_t after = residentBytes(host.proc->Pid());
    for (const auto bound = std::chrono::steady_clock::now() + 10s;
         after >= kBudget && std::chrono::steady_clock::now() < bound; after = residentBytes(host.proc->Pid())) {
      std::this_thread::sleep_for(50ms);  // pacing of the look at /proc
    }
    RecordProperty(cut ? "residentAfter40MiB" : "residentAfter32MiB", std::to_string(after));
    EXPECT_LT(after, kBudget) << "resident " << after << " bytes; " << before << " before the answer";
  }
}

// A mistyped CORVANTIS_SERVER: `host pair` says what is wrong with the address, and the
// host is left as it was.
TEST(PairE2E, AMistypedServerAddressIsToldAsSuch) {
  HostEnv env;
  RunningHost host(env);
  ASSERT_TRUE(host.serving()) << host.err;
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://corvantis.example", "Corvantis must be reached over HTTPS."},
      {"http://corvantis.example", "Corvantis must be reached over HTTPS."},
      {"not a url", "The Corvantis address is not a URL."},
      {"https://", "The Corvantis address is not a URL."},
  };
  for (const auto& [server, said] : cases) {
    auto o = env.Options({"host", "pair"});
    for (auto& [name, value] : o.env) {
      if (name == "CORVANTIS_SERVER") value = server;
    }
    auto r = base::RunCommand(o, {}, 30s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 1) << server;
    EXPECT_EQ(r->out, "") << server;
    EXPECT_EQ(r->err, said + "\nCORVANTIS_SERVER is \"" + server + "\".\n");
  }
  EXPECT_EQ(statusJSON(env)["state"], (base::Json{{"kind", "unpaired"}, {"why", "new"}}));
}

}  // namespace
}  // namespace corvantis
