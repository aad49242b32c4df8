// A tool call through relays to a paired `corvantis host run`, while the host's status shows
// what Studio is doing: `host status` in words and as JSON, and a watcher's status event.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/json.h"
#include "host_env.h"

namespace corvantis {
namespace {

using e2e::SceneEditor;
using e2e::SessionsHost;
using Json = base::Json;

bool showsWork(const control::Status& s, const std::string& phase) {
  return s.Work.size() == 1 && s.Work[0].Phase == phase && s.Work[0].Tool == "execute_luau";
}

TEST(McpE2E, ACallThroughRelaysShowsInTheHostsStatus) {
  SessionsHost t;
  t.Scene(Json{{"studios", {SceneEditor("e1", "1818", "Obby")}}});
  ASSERT_TRUE(t.Start()) << (t.host ? t.host->Log() : "");

  const auto session = t.OpenSession("1818");
  ASSERT_FALSE(session.base.empty());
  const std::string& base = session.base;
  const Json& headers = session.headers;

  // The tool list: Studio's, with the host's save in place of Studio's.
  Json list = t.Relay("POST", base + "/mcp", Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, {{"headers", headers}});
  ASSERT_EQ(list["status"], 200) << list.dump();
  std::vector<std::string> names;
  for (const Json& tool : list["json"]["result"]["tools"]) names.push_back(tool["name"]);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[2], "remote_roblox_studio_save_draft");

  // A call that takes a while; the host's status shows it while it runs.
  auto call = std::async(std::launch::async, [&] {
    return t.Relay("POST", base + "/mcp",
                   Json{{"jsonrpc", "2.0"},
                        {"id", "call-1"},
                        {"method", "tools/call"},
                        {"params",
                         {{"name", "execute_luau"},
                          {"arguments", {{"code", "task.wait(3) return \"done\""}}},
                          {"_meta", {{"remote_roblox_studio.operation_key", "e2e-key-1"}}}}}},
                   {{"headers", headers}});
  });
  ASSERT_TRUE(t.env.WaitFor([](const control::Status& s) { return showsWork(s, "working"); }))
      << "no watcher saw the call";
  const auto text = t.env.Command({"host", "status"});
  EXPECT_NE(text.out.find("Working"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  Obby: Running Luau"), std::string::npos) << text.out;
  const Json status = Json::parse(t.env.Command({"host", "status", "--json"}).out, nullptr, false);
  ASSERT_TRUE(status.contains("work")) << status.dump();
  EXPECT_EQ(status["work"][0]["phase"], "working") << status.dump();
  EXPECT_EQ(status["work"][0]["place"], "Obby");

  Json answer = call.get();
  ASSERT_EQ(answer["status"], 200) << answer.dump();
  EXPECT_EQ(answer["json"]["result"]["content"][0]["text"], "done");
  const std::string opID = answer["json"]["result"]["_meta"]["remote_roblox_studio.operation_id"];
  Json receipt = t.Relay("GET", "/v1/operations/" + opID);
  EXPECT_EQ(receipt["json"]["state"], "succeeded") << receipt.dump();
  EXPECT_EQ(receipt["json"]["input"]["arguments"]["studio_id"], "e1");

  ASSERT_TRUE(t.env.WaitFor([](const control::Status& s) { return showsWork(s, "idle"); }));
  const auto after = t.env.Command({"host", "status"});
  EXPECT_NE(after.out.find("  Obby: Ran Luau just now"), std::string::npos) << after.out;
}

}  // namespace
}  // namespace corvantis
