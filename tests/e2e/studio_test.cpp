// A paired `corvantis host run` watching the stand-in Roblox Studio installed in the test's
// own application data folders: what `host status` and the service's hello say as Studio is
// installed, opened, signed in and switched; launches matched and closed; and what outlives
// the host.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "studio/launch.h"
#include "host_env.h"
#include "testing/devservice.h"
#include "testing/fake_opener.h"
#include "testing/processes.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using e2e::HostEnv;
using e2e::RunningHost;

const std::string kFake = testing::ToolsDir() + "/fakestudio/corvantis-fakestudio";
const std::string kCtl = testing::ToolsDir() + "/studioctl/corvantis-studioctl";

// A paired host against the stand-in service, its Studio in the test's folders.
struct StudioHost {
  testing::DevService svc{{"--interval", "1"}};
  testing::FakeOpener opener;
  HostEnv env{svc.Origin()};
  std::optional<RunningHost> host;
  std::string hostID;

  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit StudioHost(Env extra = {}) {
    // Studio is looked for the way the host does it on a PC, not at a path set aside.
    env.extra = {{"PATH", opener.Path()}, {"CORVANTIS_STUDIO_MCP", std::nullopt}};
    env.extra.insert(env.extra.end(), extra.begin(), extra.end());
  }

  // Starts the host and pairs it as Roblox user 4242.
  bool Start() {
    if (!svc.ok() || !opener.ok()) return false;
    host.emplace(env);
    if (!host->serving()) return false;
    hostID = e2e::PairAs(svc, env, "4242");
    return !hostID.empty();
  }

  // Runs a stand-in tool in the host's folders.
  base::CommandOutput Tool(const std::string& program, std::vector<std::string> args) const {
    base::ProcessOptions o = env.Options({});
    o.argv = {program};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = base::RunCommand(o, {}, 30s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : base::CommandOutput{};
  }
  std::string Ctl(std::vector<std::string> args) {
    auto r = Tool(kCtl, std::move(args));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  void Fake(std::vector<std::string> args) {
    auto r = Tool(kFake, std::move(args));
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  // Waits until the host's Studio reading satisfies `want`.
  bool WaitStudio(const std::function<bool(const control::StudioReading&)>& want) const {
    return env.WaitFor([&](const control::Status& s) { return want(s.Studio); });
  }
  // Waits until the service's last hello from this host satisfies `want` (its "studio" block).
  bool WaitHello(const std::function<bool(const base::Json&)>& want) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      base::Json hosts = svc.CallJSON("GET", "/dev/hosts");
      for (const auto& h : hosts.value("hosts", base::Json::array())) {
        if (h.value("hostId", "") == hostID && h.contains("hello") && h["hello"].contains("studio") &&
            want(h["hello"]["studio"])) {
          return true;
        }
      }
      std::this_thread::sleep_for(100ms);  // pacing of the look at the service's record
    }
    return false;
  }
  std::string Title() {
    auto r = env.Command({"host", "status"});
    return r.out.substr(0, r.out.find('\n'));
  }
};

// A member that is a string, or the empty text.
std::string text(const base::Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

std::string at(const std::string& launchJSON) {
  auto j = base::ParseJson(launchJSON);
  return j && j->is_object() ? j->value("at", "") : "";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

// The stand-in Studios running from the host's folders, by the pids of their editor records.
std::vector<int> studios(const HostEnv& env) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(env.local + "/Roblox/fakestudio/editors", ec)) {
    if (e.path().extension() == ".json") pids.push_back(std::stoi(e.path().stem().string()));
  }
  return pids;
}

// Waits up to 30 s until `n` stand-in Studios have recorded their editors. A detached Studio
// is not our child: there is nothing to wait on but its record.
bool waitStudios(const HostEnv& env, size_t n) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (studios(env).size() == n) return true;
    std::this_thread::sleep_for(50ms);  // pacing of the look at the records
  }
  return false;
}

TEST(StudioE2E, TheHostTellsHowStudioStandsAsItIsInstalledOpenedAndSwitched) {
  StudioHost t;
  ASSERT_TRUE(t.Start());

  // Nothing installed.
  auto s = e2e::statusJSON(t.env);
  EXPECT_EQ(s["studio"], base::Json::parse(R"({"installed":false,"open":null})")) << s.dump();
  EXPECT_TRUE(t.WaitHello([](const base::Json& h) { return text(h, "issue") == "not_installed"; }));

  // Studio without its MCP server: too old.
  t.Fake({"install", "--without-mcp"});
  ASSERT_TRUE(t.WaitStudio([](const control::StudioReading& r) { return r.Outdated; }));
  EXPECT_EQ(t.Title(), "Update Roblox Studio");
  EXPECT_TRUE(t.WaitHello([](const base::Json& h) { return text(h, "issue") == "outdated"; }));

  // Installed, nothing open.
  t.Fake({"install"});
  ASSERT_TRUE(t.WaitStudio([](const control::StudioReading& r) { return r.Installed && r.Open == 0; }));

  // Open a cloud place signed in as the paired user.
  t.Fake({"sign-in", "4242"});
  const std::string launch = t.Ctl({"open-place", "1818", "13058"});
  ASSERT_TRUE(t.WaitStudio([](const control::StudioReading& r) { return r.Open == 1; }));
  EXPECT_TRUE(t.WaitHello([](const base::Json& h) { return text(h, "robloxUserId") == "4242"; }));
  EXPECT_TRUE(t.env.WaitFor([](const control::Status& st) { return st.Studio.SignIn == "theirs"; }));
  EXPECT_EQ(t.Title(), "Ready");

  // Another account signs in; a second editor makes the host say hello again at once.
  t.Fake({"sign-in", "999"});
  const std::string second = t.Ctl({"open-place", "1919", "13058"});
  EXPECT_TRUE(t.env.WaitFor([](const control::Status& st) { return st.Studio.SignIn == "someone_else"; }));
  EXPECT_EQ(t.Title(), "Studio is signed in as someone else");

  // Closing exactly the launched Studios.
  EXPECT_EQ(t.Ctl({"close", "--place", "1818", "--at", at(launch)}), "1\n");
  EXPECT_EQ(t.Ctl({"close", "--place", "1919", "--at", at(second)}), "1\n");
  ASSERT_TRUE(t.WaitStudio([](const control::StudioReading& r) { return r.Open == 0; }));

  // The paired account switches Studio's MCP server off while nothing is open.
  t.Fake({"mcp-switch", "4242", "off"});
  ASSERT_TRUE(t.WaitStudio([](const control::StudioReading& r) { return r.MCPOff; }));
  EXPECT_EQ(t.Title(), "Turn on Studio's MCP server");
  EXPECT_TRUE(t.WaitHello([](const base::Json& h) { return text(h, "issue") == "mcp_off"; }));

  // Each change of problem was logged once: not installed, too old, then reachable.
  const std::string log = t.host->Log();
  EXPECT_EQ(count(log, "studio unreachable"), 2u) << log;
  EXPECT_EQ(count(log, "Roblox Studio is not installed for this user"), 1u) << log;
  EXPECT_EQ(count(log, "Roblox Studio is too old to have its MCP server"), 1u) << log;
  EXPECT_EQ(count(log, "studio reachable"), 1u) << log;
  EXPECT_EQ(count(log, "version-fake0001"), 1u) << log;
}

TEST(StudioE2E, LaunchesAreClosedOnlyWhenExactlyOneStudioMatches) {
  StudioHost t;
  ASSERT_TRUE(t.svc.ok());
  t.Fake({"install"});

  // Two launches of one place: neither is closed.
  const std::string first = t.Ctl({"open-place", "1818", "13058"});
  const std::string second = t.Ctl({"open-place", "1818", "13058"});
  ASSERT_TRUE(waitStudios(t.env, 2));
  EXPECT_EQ(t.Ctl({"close", "--place", "1818", "--at", at(first)}), "0\n");
  EXPECT_EQ(t.Ctl({"close", "--place", "1818", "--at", at(second)}), "0\n");
  EXPECT_EQ(studios(t.env).size(), 2u);
  for (int pid : studios(t.env)) ::kill(pid, SIGTERM);
  ASSERT_TRUE(waitStudios(t.env, 0));

  // Ids that are not decimal start nothing.
  auto bad = t.Tool(kCtl, {"open-place", "1818", "abc"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("invalid place"), std::string::npos) << bad.err;

  // A file launch of the baseplate template, closed by its path in another letter case.
  auto tmpl = base::ParseJson(t.Ctl({"template", t.env.dir.path() + "/Places"}));
  ASSERT_TRUE(tmpl && tmpl->is_object());
  const std::string path = tmpl->value("path", "");
  EXPECT_EQ(t.Ctl({"format", path}), "rbxlx\n");
  const std::string file = t.Ctl({"open-file", path});
  ASSERT_TRUE(waitStudios(t.env, 1));
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(t.Ctl({"close", "--path", upper, "--at", at(file)}), "1\n");
  EXPECT_TRUE(waitStudios(t.env, 0));
}

// A host killed outright takes its StudioMCP with it, but not a Studio it launched: that
// one is the person's and lives outside the host's process group and terminal.
TEST(StudioE2E, AKilledHostEndsItsMCPServerButNotALaunchedStudio) {
  StudioHost t;
  ASSERT_TRUE(t.svc.ok());
  t.Fake({"install"});
  t.host.emplace(t.env);
  ASSERT_TRUE(t.host->serving()) << t.host->err;
  t.Ctl({"open-place", "1818", "13058"});
  ASSERT_TRUE(waitStudios(t.env, 1));
  const int studio = studios(t.env).front();
  testing::Watched launched(studio);
  ASSERT_TRUE(t.WaitStudio([](const control::StudioReading& r) { return r.Open == 1; }));

  // The host's StudioMCP: a process of that name whose parent chain leads to the host.
  std::optional<testing::Watched> mcp;
  for (const auto& p : studio::ListProcesses("StudioMCP.exe")) {
    const int pid = static_cast<int>(p.pid);
    if (testing::DescendsFrom(pid, t.host->proc->Pid())) mcp.emplace(pid);
  }
  ASSERT_TRUE(mcp.has_value());
  t.host->proc->Kill();
  EXPECT_TRUE(mcp->Ended(10s));
  EXPECT_FALSE(launched.Ended(0ms));
  ::kill(studio, SIGTERM);
  EXPECT_TRUE(launched.Ended(10s));
}

// A Studio that answers late holds up neither the host's status nor its start.
using Env = StudioHost::Env;

TEST(StudioE2E, ASlowStudioIsReportedAndTheStatusAnswersAtOnce) {
  StudioHost t(Env{{"FAKESTUDIO_ARGS", "--late list_roblox_studios=6000"}});
  ASSERT_TRUE(t.svc.ok());
  t.Fake({"install"});
  t.host.emplace(t.env);
  ASSERT_TRUE(t.host->serving()) << t.host->err;
  ASSERT_TRUE(t.WaitStudio([](const control::StudioReading& r) { return r.Installed; }));
  auto s = e2e::statusJSON(t.env);
  EXPECT_TRUE(s["studio"]["open"].is_null()) << s.dump();
  EXPECT_NE(t.host->Log().find("Studio took too long to answer"), std::string::npos) << t.host->Log();
}

}  // namespace
}  // namespace corvantis
