// The MCP endpoint over the real Studio port and StudioMCP client, with the stand-in as the
// child reading a scene and recording every line it receives, and the controller's clock
// moved by the tests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "controller/answers.h"
#include "controller/operations.h"
#include "controller/sessions.h"
#include "testing/controller_rig.h"
#include "testing/env.h"
#include "testing/forwarding_port.h"
#include "testing/temp_dir.h"

namespace corvantis::controller {
namespace {

using testing::ControllerRig;
using Json = base::Json;

constexpr std::string_view kEditor = "e1";

Json editor(std::string id, std::string user = "156", std::string file = "", std::string name = "Obby") {
  return Json{{"id", id},
              {"mode", "edit"},
              {"file", file},
              {"name", name},
              {"identity",
               {{"userId", user},
                {"placeId", "1818"},
                {"universeId", "13058"},
                {"creatorId", "156"},
                {"creatorType", "User"},
                {"name", name}}}};
}

// A Studio port that passes every call on, tells when a tool call has begun, and holds the
// calls of one tool until the test lets them go.
class Gate final : public testing::ForwardingPort {
 public:
  using ForwardingPort::ForwardingPort;

  base::Result<studio::ToolResult> Call(const base::Context& ctx, std::string_view tool, base::Value::Object args,
                                        std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu);
    ++entered;
    limits.push_back(limit);
    cv.notify_all();
    cv.wait(lock, [&] { return held != tool; });
    lock.unlock();
    return real->Call(ctx, tool, std::move(args), limit);
  }

  void hold(std::string tool) {
    std::lock_guard lock(mu);
    held = std::move(tool);
  }
  void release() {
    std::lock_guard lock(mu);
    held.clear();
    cv.notify_all();
  }
  // Waits (bounded) until `n` tool calls have begun.
  bool waitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; });
  }
  std::vector<std::chrono::milliseconds> limitsSeen() {
    std::lock_guard lock(mu);
    return limits;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::string held;
  int entered = 0;
  std::vector<std::chrono::milliseconds> limits;
};

class ControllerMcp : public ::testing::Test {
 protected:
  ControllerMcp() : rig(options(this)) { rig.Scene(Json{{"studios", {editor(std::string(kEditor))}}}); }

  static ControllerRig::Options options(ControllerMcp* self) {
    // Everything the stand-in receives goes to a file the tests read.
    self->env.Set("FAKESTUDIO_ARGS", "--record " + self->recordPath());
    ControllerRig::Options o;
    o.wrapStudio = [self](std::shared_ptr<studio::Port> real) {
      self->gate = std::make_shared<Gate>(std::move(real));
      return self->gate;
    };
    o.install = [self](Controller& c) {
      InstallSessions(c);
      c.Plug([self](Inside in) { self->in.emplace(in); });
    };
    return o;
  }
  std::string recordPath() const { return records.path() + "/received.jsonl"; }

  // A ready session on the scene's editor, put straight into the records.
  std::string session(std::string_view mode = kFullStudio, target t = cloud()) {
    const std::string id = "s" + std::to_string(++made);
    in->Locked([&](controller::records& r, after&) {
      controller::session s;
      s.id = id;
      s.authorityMode = std::string(mode);
      s.target = std::move(t);
      s.robloxUserID = "156";
      s.openedAt = rig.Now();
      s.expiresAt = rig.Now() + 3 * 3600000;
      s.state = sessionState{stateKind::ready, 0, std::string(kEditor), ""};
      r.sessions.set(id, std::move(s));
    });
    return id;
  }
  static target cloud() {
    target t;
    t.placeID = "1818";
    t.universeID = "13058";
    return t;
  }
  // A writer lease (full Studio) and an access token under it, as "Bearer <token>".
  std::string token(const std::string& s, std::string_view mode = kFullStudio) {
    Json body{{"expected_generation", 1}};
    if (mode == kFullStudio) {
      auto l = rig.Send("POST", "/v1/sessions/" + s + "/writer-lease", Json{{"expected_generation", 1}});
      EXPECT_EQ(l.status, 200) << ControllerRig::Text(l);
      body["lease_id"] = ControllerRig::JSON(l)["id"];
      body["expected_lease_fence"] = ControllerRig::JSON(l)["fence"];
    }
    auto a = rig.Send("POST", "/v1/sessions/" + s + "/access", body);
    EXPECT_EQ(a.status, 200) << ControllerRig::Text(a);
    return "Bearer " + ControllerRig::JSON(a)["access_token"].get<std::string>();
  }

  contract::TunnelResponse rpc(const std::string& s, const std::string& auth, const std::string& body) {
    return rig.Send("POST", "/v1/sessions/" + s + "/mcp", std::optional<std::string>(body), {{"authorization", auth}});
  }
  static std::string callBody(std::string_view name, const Json& arguments, std::string_view key, int id = 7) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", arguments}, {"_meta", {{kOperationKeyMember, key}}}}}}
        .dump();
  }
  contract::TunnelResponse call(const std::string& s, const std::string& auth, std::string_view name,
                                const Json& arguments, std::string_view key) {
    return rpc(s, auth, callBody(name, arguments, key));
  }
  static Json result(const contract::TunnelResponse& r) { return ControllerRig::JSON(r)["result"]; }
  static std::string text(const contract::TunnelResponse& r) {
    const Json res = result(r);
    return res.contains("content") ? res["content"][0].value("text", "") : "<no content>";
  }
  static std::string opID(const contract::TunnelResponse& r) {
    return result(r)["_meta"].value(std::string(kOperationIDMember), "");
  }

  // The tool calls the stand-in received, by name.
  std::vector<Json> received(std::string_view tool) const {
    std::vector<Json> out;
    auto data = base::ReadFile(recordPath());
    if (!data) return out;
    for (const std::string_view line : base::Split(*data, '\n')) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "tools/call" && j["params"].value("name", "") == tool) {
        out.push_back(j["params"]);
      }
    }
    return out;
  }
  // The tool calls of execute_luau whose code contains `code`.
  size_t ran(std::string_view code) const {
    size_t n = 0;
    for (const Json& p : received("execute_luau")) {
      if (p["arguments"].value("code", "").find(code) != std::string::npos) ++n;
    }
    return n;
  }

  testing::TempDir records;
  testing::ScopedEnv env;
  std::shared_ptr<Gate> gate;
  std::optional<Inside> in;
  ControllerRig rig;
  int made = 0;
};

TEST_F(ControllerMcp, ACallRunsAsAnOperationOnTheSessionsEditor) {
  const std::string s = session();
  const std::string auth = token(s);
  auto r = call(s, auth, "execute_luau", Json{{"code", "return \"hi\""}, {"studio_id", "another"}}, "key-00001");
  ASSERT_EQ(r.status, 200) << ControllerRig::Text(r);
  EXPECT_EQ(ControllerRig::JSON(r)["jsonrpc"], "2.0");
  EXPECT_EQ(ControllerRig::JSON(r)["id"], 7);
  EXPECT_EQ(text(r), "hi");
  EXPECT_FALSE(result(r).value("isError", true));
  const std::string id = opID(r);
  ASSERT_EQ(id.size(), 36u) << ControllerRig::Text(r);
  // The agent's studio_id was replaced by the session's editor.
  ASSERT_EQ(received("execute_luau").size(), 1u);
  EXPECT_EQ(received("execute_luau")[0]["arguments"]["studio_id"], kEditor);

  auto byID = rig.Send("GET", "/v1/operations/" + id);
  auto byKey = rig.Send("GET", "/v1/sessions/" + s + "/operations/lookup?operation_key=key-00001");
  ASSERT_EQ(byID.status, 200);
  EXPECT_EQ(ControllerRig::Text(byID), ControllerRig::Text(byKey));
  const Json receipt = ControllerRig::JSON(byID);
  EXPECT_EQ(receipt["id"], id);
  EXPECT_EQ(receipt["session_id"], s);
  EXPECT_EQ(receipt["generation"], 1);
  EXPECT_EQ(receipt["state"], "succeeded");
  EXPECT_EQ(receipt["idempotency_key"], "key-00001");
  EXPECT_EQ(receipt["diagnostic"], nullptr);
  EXPECT_EQ(receipt["input"]["name"], "execute_luau");
  EXPECT_EQ(receipt["input"]["arguments"]["studio_id"], kEditor);
  EXPECT_EQ(receipt["result"]["content"][0]["text"], "hi");

  for (const std::string& path : std::vector<std::string>{"/v1/operations/nope", "/v1/sessions/" + s + "/operations/lookup?operation_key=other1234",
                                 "/v1/sessions/" + s + "/operations/lookup", "/v1/sessions/nope/operations/lookup?operation_key=key-00001"}) {
    auto miss = rig.Send("GET", path);
    EXPECT_EQ(miss.status, 404) << path;
    EXPECT_EQ(ControllerRig::JSON(miss), (Json{{"code", "not_found"}})) << path;
  }
}

TEST_F(ControllerMcp, TheIDIsEchoedAsSentAndOtherMethodsAreNotFound) {
  const std::string s = session();
  const std::string auth = token(s);
  for (const std::string& id : std::vector<std::string>{"1.50", "12345678901234567890123", "\"abc\"", "-1.0", "1e3"}) {
    auto r = rpc(s, auth, R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"resources/list"})");
    ASSERT_EQ(r.status, 200) << id;
    EXPECT_EQ(ControllerRig::Text(r),
              R"({"error":{"code":-32601,"message":"Method not found"},"id":)" + id + R"(,"jsonrpc":"2.0"})");
  }
}

TEST_F(ControllerMcp, MalformedRequestsAreInvalid) {
  const std::string s = session();
  const std::string auth = token(s);
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  auto withKey = [](std::string key) { return callBody("get_console_output", Json::object(), key); };
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"not JSON-RPC 2.0", R"({"jsonrpc":"1.0","id":1,"method":"tools/list"})", 400},
      {"jsonrpc a number", R"({"jsonrpc":2.0,"id":1,"method":"tools/list"})", 400},
      {"no id (a notification)", R"({"jsonrpc":"2.0","method":"tools/list"})", 400},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", 400},
      {"an object id", R"({"jsonrpc":"2.0","id":{},"method":"tools/list"})", 400},
      {"no method", R"({"jsonrpc":"2.0","id":1})", 400},
      {"params a list", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":[]})", 400},
      {"params null", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":null})", 400},
      {"a list body", R"([1])", 400},
      {"an empty body", "", 400},
      {"no name", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"_meta":{")" +
                      std::string(kOperationKeyMember) + R"(":"12345678"}}})",
       400},
      {"an empty name", callBody("", Json::object(), "12345678"), 400},
      {"a name of 101 units", callBody(std::string(101, 'a'), Json::object(), "12345678"), 400},
      {"arguments a list", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":[],"_meta":{")" +
                               std::string(kOperationKeyMember) + R"(":"12345678"}}})",
       400},
      {"no _meta", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})", 400},
      {"a nested key", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","_meta":{"remote_roblox_studio":{"operation_key":"12345678"}}}})",
       400},
      {"a key that is a number", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","_meta":{")" +
                                     std::string(kOperationKeyMember) + R"(":12345678}}})",
       400},
      {"a key of 7 units", withKey("1234567"), 400},
      {"a key of 129 units", withKey(std::string(129, 'k')), 400},
      {"a key of 127 characters and an emoji", withKey(std::string(127, 'k') + emoji), 400},
      {"a key of 8 units", withKey("12345678"), 200},
      {"a key of 128 units", withKey(std::string(128, 'k')), 200},
      {"a key of 126 characters and an emoji", withKey(std::string(126, 'k') + emoji), 200},
      {"a name of 100 units", callBody(std::string(100, 'a'), Json::object(), "name-100"), 200},
  };
  for (const Case& c : cases) {
    auto r = rpc(s, auth, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << ControllerRig::Text(r);
    if (c.status == 400) {
      EXPECT_EQ(ControllerRig::JSON(r), (Json{{"code", "invalid_request"}})) << c.what;
    }
  }
}

TEST_F(ControllerMcp, OnlyATokenGrantedForTheSessionIsServed) {
  const std::string s = session();
  const std::string other = session();
  const std::string auth = token(s);
  const std::string otherAuth = token(other);
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string bare = auth.substr(7);
  for (const std::string& bad : std::vector<std::string>{"", "bearer " + bare, "Bearer", "Bearer forged" + bare, otherAuth, bare}) {
    auto r = rpc(s, bad, list);
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(ControllerRig::Text(r), R"({"code":"unauthorized"})") << bad;
  }
  EXPECT_EQ(rpc(s, auth, list).status, 200);

  // A replayed request is refused before it reaches Studio.
  auto sent = ControllerRig::Signed(rig.Request("POST", "/v1/sessions/" + s + "/mcp",
                                                callBody("execute_luau", Json{{"code", "return 'once'"}}, "replay-1"),
                                                {{"authorization", auth}}));
  EXPECT_EQ(rig.ctl->Handle(sent).status, 200);
  EXPECT_EQ(rig.ctl->Handle(sent).status, 401);
  EXPECT_EQ(ran("once"), 1u);

  // An access token ends with its time.
  rig.Advance(std::chrono::seconds(301));
  EXPECT_EQ(rpc(other, otherAuth, list).status, 401);
}

TEST_F(ControllerMcp, TheToolListIsStudiosAdjustedForTheSession) {
  auto names = [&](const std::string& s, const std::string& auth) {
    auto r = rpc(s, auth, R"({"jsonrpc":"2.0","id":"l","method":"tools/list","params":{}})");
    EXPECT_EQ(r.status, 200) << ControllerRig::Text(r);
    const Json tools = result(r)["tools"];
    std::vector<std::string> out;
    for (const Json& t : tools) out.push_back(t["name"]);
    return std::pair{out, tools};
  };
  const std::string full = session();
  auto [fullNames, fullTools] = names(full, token(full));
  EXPECT_EQ(fullNames, (std::vector<std::string>{"list_roblox_studios", "execute_luau", "remote_roblox_studio_save_draft",
                                                 "screen_capture", "store_image", "upload_image", "open_cloud_invoke",
                                                 "get_console_output", "insert_model", "http_get"}));
  EXPECT_EQ(fullTools[2].dump(), R"({"description":"Save the open place in Studio.","inputSchema":)"
                                R"({"additionalProperties":false,"properties":{},"type":"object"},)"
                                R"("name":"remote_roblox_studio_save_draft"})");
  const std::string managed = session(kManagedInspection);
  auto [managedNames, managedTools] = names(managed, token(managed, kManagedInspection));
  EXPECT_EQ(std::count(managedNames.begin(), managedNames.end(), "save_place"), 0);
  EXPECT_EQ(std::count(managedNames.begin(), managedNames.end(), "remote_roblox_studio_save_draft"), 0);
  EXPECT_EQ(managedNames.size(), 9u);
}

TEST_F(ControllerMcp, TheEditorListShowsOnlyTheSessionsEditor) {
  rig.Scene(Json{{"studios", {editor("e0"), editor(std::string(kEditor)), editor("e2")}}});
  const std::string s = session();
  auto r = call(s, token(s), "list_roblox_studios", Json::object(), "list-0001");
  ASSERT_EQ(r.status, 200);
  const Json listed = Json::parse(text(r));
  ASSERT_EQ(listed["studios"].size(), 1u) << text(r);
  EXPECT_EQ(listed["studios"][0]["id"], kEditor);
  // Listing the editors names none (the controller's own listings go the same way).
  for (const Json& p : received("list_roblox_studios")) EXPECT_FALSE(p["arguments"].contains("studio_id")) << p;
}

TEST_F(ControllerMcp, OneKeyIsOneOperation) {
  const std::string s = session();
  const std::string auth = token(s);
  gate->hold("execute_luau");
  auto first = std::async(std::launch::async, [&] { return call(s, auth, "execute_luau", Json{{"code", "return 'one'"}}, "same-key"); });
  ASSERT_TRUE(gate->waitEntered(1));
  // A second call with the key joins the running one, whatever its body.
  auto second = std::async(std::launch::async, [&] { return call(s, auth, "execute_luau", Json{{"code", "return 'two'"}}, "same-key"); });
  // The close of the editor waits for no call, but refuses while one runs.
  auto close = rig.Send("POST", "/v1/sessions/" + s + "/close-editor", Json{{"expected_generation", 1}});
  EXPECT_EQ(close.status, 409);
  EXPECT_EQ(ControllerRig::JSON(close), (Json{{"code", "editor_close_busy"}, {"session_id", s}}));
  gate->release();
  auto a = first.get(), b = second.get();
  EXPECT_EQ(text(a), "one");
  EXPECT_EQ(text(b), "one");
  EXPECT_EQ(opID(a), opID(b));
  // A repeat after the end re-reads the first result.
  auto c = call(s, auth, "execute_luau", Json{{"code", "return 'three'"}}, "same-key");
  EXPECT_EQ(text(c), "one");
  EXPECT_EQ(opID(c), opID(a));
  EXPECT_EQ(received("execute_luau").size(), 1u);

  // An hour after its end the operation goes with its key; the key starts a new one.
  rig.Advance(std::chrono::milliseconds(kKeepOperationMs));
  EXPECT_EQ(rig.Send("GET", "/v1/operations/" + opID(a)).status, 200);
  rig.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.Send("GET", "/v1/operations/" + opID(a)).status, 404);
  in->Locked([&](controller::records& r, after&) {
    EXPECT_EQ(r.operations.len(), 0u);
    EXPECT_TRUE(r.byKey.empty());
    EXPECT_TRUE(r.work.empty());
  });
  auto fresh = call(s, token(s), "execute_luau", Json{{"code", "return 'four'"}}, "same-key");
  EXPECT_EQ(text(fresh), "four");
  EXPECT_NE(opID(fresh), opID(a));
}

TEST_F(ControllerMcp, RefusedToolsNeverReachStudio) {
  const std::string s = session();
  const std::string auth = token(s);
  auto r = call(s, auth, "save_place", Json::object(), "save-0001");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(text(r), "Not sent: save_place does not run on this computer: use studio_save for the editor this "
                     "session controls.");
  EXPECT_TRUE(result(r)["isError"]);
  auto receipt = ControllerRig::JSON(rig.Send("GET", "/v1/operations/" + opID(r)));
  EXPECT_EQ(receipt["state"], "succeeded");
  EXPECT_TRUE(received("save_place").empty());
}

TEST_F(ControllerMcp, SaveDraftSavesOnlyTheSessionsPlaceAsItsAccount) {
  const std::string s = session();
  const std::string auth = token(s);
  auto saved = call(s, auth, "remote_roblox_studio_save_draft", Json::object(), "draft-0001");
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(text(saved), R"({"location":"Cloud","status":"Saved","version":1})");
  EXPECT_FALSE(result(saved).contains("isError"));
  ASSERT_EQ(received("save_place").size(), 1u);
  EXPECT_EQ(received("save_place")[0]["arguments"], (Json{{"studio_id", kEditor}}));

  // Another account signed in to the editor: refused, and nothing is saved.
  rig.Scene(Json{{"studios", {editor(std::string(kEditor), "157")}}});
  rig.Advance(std::chrono::milliseconds(kIdentityTrustMs));
  auto other = call(s, auth, "remote_roblox_studio_save_draft", Json::object(), "draft-0002");
  EXPECT_EQ(text(other), R"({"status":"Refused"})");
  EXPECT_TRUE(result(other)["isError"]);
  // A managed session has no save.
  rig.Scene(Json{{"studios", {editor(std::string(kEditor))}}});
  const std::string managed = session(kManagedInspection);
  auto m = call(managed, token(managed, kManagedInspection), "remote_roblox_studio_save_draft", Json::object(), "draft-0003");
  EXPECT_EQ(text(m), R"({"status":"Refused"})");
  EXPECT_EQ(received("save_place").size(), 1u);
}

TEST_F(ControllerMcp, AStudioCrashFailsTheOperationAndTheNextCallStartsStudioAgain) {
  rig.Scene(Json{{"studios", {editor(std::string(kEditor))}},
                 {"faults", {{{"tool", "execute_luau"}, {"match", "crash"}, {"exitAfterMs", 0}}}}});
  const std::string s = session();
  const std::string auth = token(s);
  auto r = call(s, auth, "execute_luau", Json{{"code", "return 'crash'"}}, "crash-001");
  ASSERT_EQ(r.status, 200) << ControllerRig::Text(r);
  EXPECT_EQ(text(r), "studio_unavailable");
  EXPECT_TRUE(result(r)["isError"]);
  const Json receipt = ControllerRig::JSON(rig.Send("GET", "/v1/operations/" + opID(r)));
  EXPECT_EQ(receipt["state"], "failed");
  EXPECT_EQ(receipt["diagnostic"], "studio_unavailable");
  EXPECT_EQ(receipt["result"], nullptr);
  // The repeat reads the same failure; the next call works.
  EXPECT_EQ(text(call(s, auth, "execute_luau", Json{{"code", "return 'crash'"}}, "crash-001")), "studio_unavailable");
  EXPECT_EQ(text(call(s, auth, "execute_luau", Json{{"code", "return 'ok'"}}, "after-001")), "ok");
}

TEST_F(ControllerMcp, StudioGetsTheRequestsTimeButAtLeastFiveSeconds) {
  const std::string s = session();
  const std::string auth = token(s);
  // A deadline 2 s away still gives Studio 5 s; a hung call ends there and frees its slot.
  auto near = rig.Request("POST", "/v1/sessions/" + s + "/mcp", callBody("execute_luau", Json{{"code", "task.wait(30)"}}, "hang-0001"),
                          {{"authorization", auth}});
  near.deadline = base::ISO(rig.Now() + 2000);
  auto r = rig.ctl->Handle(ControllerRig::Signed(near));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(text(r), "studio_timeout");
  EXPECT_EQ(ControllerRig::JSON(rig.Send("GET", "/v1/operations/" + opID(r)))["diagnostic"], "studio_timeout");
  auto far = rig.Request("POST", "/v1/sessions/" + s + "/mcp", callBody("execute_luau", Json{{"code", "return 1"}}, "far-00001"),
                         {{"authorization", auth}});
  far.deadline = base::ISO(rig.Now() + 7000);
  EXPECT_EQ(text(rig.ctl->Handle(ControllerRig::Signed(far))), "1");
  EXPECT_EQ(gate->limitsSeen(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000),
                                                                         std::chrono::milliseconds(7000)}));
}

TEST_F(ControllerMcp, WhenTheLinkEndsTheCallsStillRunningEnd) {
  const std::string s = session();
  const std::string auth = token(s);
  auto running = std::async(std::launch::async, [&] { return call(s, auth, "execute_luau", Json{{"code", "task.wait(60)"}}, "stop-0001"); });
  ASSERT_TRUE(gate->waitEntered(1));
  rig.ctl->StopAll();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call outlived the link";
  auto r = running.get();
  EXPECT_EQ(text(r), "studio_call_failed");
  EXPECT_TRUE(result(r)["isError"]);
}

TEST_F(ControllerMcp, AFencedWriterFinishesWhatItDispatchedAndNoMore) {
  const std::string s = session();
  const std::string old = token(s);
  gate->hold("execute_luau");
  auto running = std::async(std::launch::async, [&] { return call(s, old, "execute_luau", Json{{"code", "return 'old'"}}, "fence-001"); });
  ASSERT_TRUE(gate->waitEntered(1));
  const std::string current = token(s);  // a new lease fences the old writer out
  EXPECT_EQ(call(s, old, "execute_luau", Json{{"code", "return 'late'"}}, "fence-002").status, 401);
  gate->release();
  EXPECT_EQ(text(running.get()), "old");
  EXPECT_EQ(text(call(s, current, "execute_luau", Json{{"code", "return 'new'"}}, "fence-003")), "new");
  EXPECT_EQ(ran("late"), 0u);
}

TEST_F(ControllerMcp, ASessionWhoseEditorWentIsNotReadyAndLosesItsGrants) {
  const std::string s = session();
  const std::string auth = token(s);
  rig.Scene(Json{{"studios", Json::array()}});
  auto r = call(s, auth, "execute_luau", Json{{"code", "return 1"}}, "gone-0001");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ControllerRig::JSON(r), (Json{{"code", "session_not_ready"}, {"session_id", s}}));
  EXPECT_EQ(call(s, auth, "execute_luau", Json{{"code", "return 1"}}, "gone-0002").status, 401);
  EXPECT_EQ(ran("return 1"), 0u);
}

}  // namespace
}  // namespace corvantis::controller
