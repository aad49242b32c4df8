// `corvantis host pair` against a running `host run` and the stand-in service: the code,
// the approval, the link it starts, requests relayed through the service, and the ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "host_env.h"
#include "testing/devservice.h"
#include "testing/fake_opener.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using e2e::HostEnv;
using e2e::RunningHost;

constexpr std::string_view kApprove = "Approve this PC in your browser. Code: ";

// One `host pair` process, read line by line.
struct PairCommand {
  std::optional<base::Process> proc;
  std::string out;

  explicit PairCommand(const HostEnv& env) {
    auto p = base::Process::Start(env.Options({"host", "pair"}));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) proc.emplace(std::move(*p));
  }
  ~PairCommand() {
    if (proc && !proc->WaitFor(0ms)) proc->Kill(), proc->Wait();
  }

  // The next line of standard output without its line feed; nothing at the end.
  std::optional<std::string> Line() {
    for (;;) {
      if (auto nl = out.find('\n'); nl != std::string::npos) {
        std::string line = out.substr(0, nl);
        out.erase(0, nl + 1);
        return line;
      }
      char buf[1024];
      auto n = proc->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) return std::nullopt;
      out.append(buf, *n);
    }
  }
  std::string Rest(bool err) {
    std::string all = err ? "" : out;
    char buf[1024];
    for (;;) {
      auto n = err ? proc->ReadStderr(buf, sizeof buf) : proc->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) return all;
      all.append(buf, *n);
    }
  }
  int Exit() {
    auto code = proc->WaitFor(30s);
    EXPECT_TRUE(code) << "host pair did not end";
    return code.value_or(-1);
  }

  // Reads the code and the approval address; gives the code as the service knows it.
  std::string Code(std::string* url = nullptr) {
    auto first = Line();
    auto second = Line();
    EXPECT_TRUE(first && first->starts_with(kApprove)) << first.value_or("(nothing)");
    EXPECT_TRUE(second.has_value());
    if (!first || !second || !first->starts_with(kApprove)) return "";
    std::string shown = first->substr(kApprove.size());
    EXPECT_EQ(shown.size(), 9u) << shown;
    EXPECT_EQ(shown[4], '-') << shown;
    if (url) *url = *second;
    return shown.substr(0, 4) + shown.substr(5);
  }
};

base::Json statusJSON(const HostEnv& env) {
  auto r = env.Command({"host", "status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto j = base::ParseJson(r.out);
  EXPECT_TRUE(j && j->is_object()) << r.out;
  return j ? *j : base::Json();
}

bool online(const control::Status& s) { return s.State.Kind == "paired" && s.State.Host.Kind == "online"; }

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

}  // namespace
}  // namespace corvantis
