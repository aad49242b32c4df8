// `corvantis host run` with its command-line clients, as separate processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "host_env.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using e2e::HostEnv;
using e2e::kNotRunning;
using e2e::RunningHost;

// Without a running host, plain status and unpair both fail with exit code 1 and the not-running
// message on standard error. Status with --json still succeeds, printing running false on standard
// output, so a script can query it without treating an absent host as an error.
TEST(HostE2E, ClientsWithoutAHost) {
  HostEnv env;
  auto text = env.Command({"host", "status"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.err, kNotRunning);
  EXPECT_EQ(text.out, "");

  auto json = env.Command({"host", "status", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out, "{\"running\":false}\n");

  auto unpair = env.Command({"host", "unpair"});
  EXPECT_EQ(unpair.exit_code, 1);
  EXPECT_EQ(unpair.err, kNotRunning);
}

// One host's whole life: a token file while it serves, a refused second run, status as JSON and
// words, unpair turning why from "new" to "unpaired", and a clean terminate.
TEST(HostE2E, RunStatusUnpairAndStop) {
  HostEnv env;
  RunningHost host(env);
  ASSERT_TRUE(host.serving()) << host.err;
  const std::string token = env.home + "/control.token";
  ASSERT_TRUE(std::filesystem::exists(token));
  EXPECT_EQ(std::filesystem::file_size(token), 43u);

  // A second `host run` for the same account must not start serving; the test pins both exit code
  // 3 and the wording on standard error.
  auto second = env.Command({"host", "run"});
  EXPECT_EQ(second.exit_code, 3);
  EXPECT_NE(second.err.find("another host already serves this account"), std::string::npos) << second.err;

  auto json = env.Command({"host", "status", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto j = base::Json::parse(json.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << json.out;
  EXPECT_EQ(j["protocol"], 1);
  EXPECT_EQ(j["version"], "0.4.11");
  EXPECT_EQ(j["state"], (base::Json{{"kind", "unpaired"}, {"why", "new"}}));
  EXPECT_TRUE(j["lastServedAt"].is_null());
  EXPECT_EQ(j["work"], base::Json::array());
  EXPECT_EQ(j["computerName"], "E2E-PC");
  EXPECT_EQ(j["pid"], host.proc->Pid());
  EXPECT_EQ(j["platform"], "windows");
  EXPECT_EQ(j["liveView"], false);  // no live-view helper exists yet
  EXPECT_NE(json.out.find("\n  \"version\""), std::string::npos) << "two-space indent: " << json.out;

  auto text = env.Command({"host"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Not connected\nCorvantis lets your agent open and work in Roblox Studio on this PC."))
      << text.out;
  // The footer is built from the version the JSON status reported, so the text and JSON outputs
  // are checked against each other rather than each against a fixed string.
  const std::string footer = "\nHost " + j["version"].get<std::string>() + " on E2E-PC\n";
  // Guards the substr below, which would throw if the output were shorter than the footer.
  ASSERT_GE(text.out.size(), footer.size());
  EXPECT_EQ(text.out.substr(text.out.size() - footer.size()), footer) << text.out;

  auto unpair = env.Command({"host", "unpair"});
  EXPECT_EQ(unpair.exit_code, 0) << unpair.err;
  EXPECT_EQ(unpair.out, "This PC is disconnected.\n");
  auto after = base::Json::parse(env.Command({"host", "status", "--json"}).out, nullptr, false);
  EXPECT_EQ(after["state"], (base::Json{{"kind", "unpaired"}, {"why", "unpaired"}}));

  host.proc->Terminate();
  // WaitFor is bounded to 30 seconds, and its result is checked for a value before being
  // dereferenced, so a host that never exits fails here instead of hanging.
  auto code = host.proc->WaitFor(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // The token file is gone after exit code 0, which shows the host shut down through its own exit
  // path.
  EXPECT_FALSE(std::filesystem::exists(token));
}

}  // namespace
}  // namespace corvantis
