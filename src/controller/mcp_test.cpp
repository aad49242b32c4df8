// The MCP endpoint over the real Studio port and StudioMCP client, with the stand-in as the
// child reading a scene and recording every line it receives, and the controller's clock
// moved by the tests.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "base/crypto.h"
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
#include "testing/test_ca.h"

namespace corvantis::controller {
namespace {

using namespace std::chrono_literals;

using testing::ControllerRig;
using Json = base::Json;

// The editor id each session in these tests is bound to; the constructor's scene lists an editor
// with this id, and tests check that Studio calls are rewritten to name it.
constexpr std::string_view kEditor = "e1";

// Builds one scene entry: an edit-mode editor with the given id and an identity whose user
// defaults to the same value as its creator, so a test can sign another account in by passing a
// different user, as the save-draft test does with "157".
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

  // Records the limit before waiting, so limitsSeen shows what the controller asked for even for a
  // call that stays held. Only calls whose tool equals the held name block; every other tool goes
  // straight through. The lock is released before forwarding, so hold, release and waitEntered
  // keep working while the real call runs. The wait ignores ctx, so a held call stays held until
  // release even after its request gives up.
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

  // Names the one tool whose calls block. Call it before starting the request, or the call can
  // pass the gate before the hold is set. Only one name is held at a time; a second hold replaces
  // the first.
  void hold(std::string tool) {
    std::lock_guard lock(mu);
    held = std::move(tool);
  }
  // Clears the name and wakes every waiter, so all held calls go on at once and later calls no
  // longer wait.
  void release() {
    std::lock_guard lock(mu);
    held.clear();
    cv.notify_all();
  }
  // Waits (bounded) until `n` tool calls have begun.
  bool waitEntered(int n) {
    std::unique_lock lock(mu);
    // The count is cumulative over the fixture's whole life and is never reset, so callers pass
    // the total number of tool calls expected so far. Returning false after 30 seconds lets the
    // assertion fail instead of hanging the test.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; });
  }
  // Returns a copy taken under the lock, in the order the calls entered.
  std::vector<std::chrono::milliseconds> limitsSeen() {
    std::lock_guard lock(mu);
    return limits;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  // Empty when nothing is held.
  std::string held;
  int entered = 0;
  std::vector<std::chrono::milliseconds> limits;
};

// Every test gets a fresh rig, records folder and Gate. The fixture opens ready sessions directly
// in the records, grants tokens through the real routes, sends MCP requests, and reads back what
// the child recorded.
class ControllerMcp : public ::testing::Test {
 protected:
  // The rig is the last member, so records, env and ca already exist when options(this) uses them.
  // The one-editor scene is loaded before any test body runs.
  ControllerMcp() : rig(options(this)) { rig.Scene(Json{{"studios", {editor(std::string(kEditor))}}}); }

  // Runs during the rig's construction. It must set the environment and the CA before the rig
  // starts its child. It fills gate and in through callbacks that the rig calls later.
  static ControllerRig::Options options(ControllerMcp* self) {
    // Everything the stand-in receives goes to a file the tests read.
    self->env.Set("FAKESTUDIO_ARGS", "--record " + self->recordPath());
    ControllerRig::Options o;
    // Wraps the real Studio port in a Gate that the fixture keeps, so tests can hold and count the
    // calls the controller makes.
    o.wrapStudio = [self](std::shared_ptr<studio::Port> real) {
      self->gate = std::make_shared<Gate>(std::move(real));
      return self->gate;
    };
    // Besides the session routes, the plug hands the fixture an Inside. session() and the record
    // checks use it to lock the controller's records directly.
    o.install = [self](Controller& c) {
      InstallSessions(c);
      c.Plug([self](Inside in) { self->in.emplace(in); });
    };
    // Remote inputs come from a loopback https server whose authority only this client trusts.
    self->ca = testing::MakeTestCA(self->records.path());
    o.client = std::make_shared<api::Transport>(api::TransportSettings{.direct = true, .ca_file = self->ca.caFile});
    // Small limits, so the file tests can cross them with tiny bodies: big.png is 4097 bytes, one
    // byte over imageBytes.
    o.inputLimits = fetchLimits{.imageBytes = 4096, .imageTime = 10s, .fileBytes = 8192, .fileTime = 10s};
    return o;
  }
  // The child appends one JSON object per line it receives.
  std::string recordPath() const { return records.path() + "/received.jsonl"; }

  // A ready session on the scene's editor, put straight into the records.
  std::string session(std::string_view mode = kFullStudio, target t = cloud()) {
    // Ids run "s1", "s2" and so on from the counter, unique within one test.
    const std::string id = "s" + std::to_string(++made);
    // Writes the session straight into the records under the controller's lock, without the
    // opening flow. The expiry is three hours ahead on the rig's millisecond clock, so the session
    // stays ready unless a test advances past that.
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
  // The place and universe the session is opened for.
  static target cloud() {
    target t;
    t.placeID = "1818";
    t.universeID = "13058";
    return t;
  }
  // A writer lease (full Studio) and an access token under it, as "Bearer <token>".
  std::string token(const std::string& s, std::string_view mode = kFullStudio) {
    // The access request always names generation 1, the generation that these sessions' operation
    // receipts show.
    Json body{{"expected_generation", 1}};
    // A full-Studio grant needs a writer lease, so a lease is taken first and its id and fence are
    // passed on. Each call takes a new lease, which fences out tokens granted under the previous
    // one; the fenced-writer test relies on this. A managed session gets a token without a lease.
    if (mode == kFullStudio) {
      auto l = rig.Send("POST", "/v1/sessions/" + s + "/writer-lease", Json{{"expected_generation", 1}});
      EXPECT_EQ(l.status, 200) << ControllerRig::Text(l);
      body["lease_id"] = ControllerRig::JSON(l)["id"];
      body["expected_lease_fence"] = ControllerRig::JSON(l)["fence"];
    }
    auto a = rig.Send("POST", "/v1/sessions/" + s + "/access", body);
    EXPECT_EQ(a.status, 200) << ControllerRig::Text(a);
    // The result is the header value "Bearer " plus the token, which is why a test strips seven
    // characters to get the bare token.
    return "Bearer " + ControllerRig::JSON(a)["access_token"].get<std::string>();
  }

  // Sends a raw body as the MCP endpoint's POST with the given authorization header, so malformed
  // bodies and bad headers can be tried.
  contract::TunnelResponse rpc(const std::string& s, const std::string& auth, const std::string& body) {
    return rig.Send("POST", "/v1/sessions/" + s + "/mcp", std::optional<std::string>(body), {{"authorization", auth}});
  }
  // The id defaults to 7, which the first test checks is echoed back as a number.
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
  // Takes the first content item's text, or a marker when the result has no content, so a failed
  // expectation prints something readable.
  static std::string text(const contract::TunnelResponse& r) {
    const Json res = result(r);
    return res.contains("content") ? res["content"][0].value("text", "") : "<no content>";
  }
  // The operation id the controller puts in the result's _meta, or empty when it is absent.
  static std::string opID(const contract::TunnelResponse& r) {
    return result(r)["_meta"].value(std::string(kOperationIDMember), "");
  }

  // The tool calls the stand-in received, by name.
  std::vector<Json> received(std::string_view tool) const {
    std::vector<Json> out;
    auto data = base::ReadFile(recordPath());
    // A missing record file means the child has received nothing yet, so the list is empty.
    if (!data) return out;
    for (const std::string_view line : base::Split(*data, '\n')) {
      // Parses without exceptions. A partial or non-JSON line becomes a discarded value that
      // is_object rejects, so the line is skipped.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "tools/call" && j["params"].value("name", "") == tool) {
        out.push_back(j["params"]);
      }
    }
    return out;
  }
  // The tool calls of execute_luau whose code contains `code`.
  size_t ran(std::string_view code) const {
    // Counts calls by a code fragment, so tests give each call distinct code such as 'once' or
    // 'late'.
    size_t n = 0;
    for (const Json& p : received("execute_luau")) {
      if (p["arguments"].value("code", "").find(code) != std::string::npos) ++n;
    }
    return n;
  }

  // The temp folder also holds the CA's files and the record file.
  testing::TempDir records;
  testing::ScopedEnv env;
  testing::TestCA ca;
  std::shared_ptr<Gate> gate;
  // Set by the plug callback once the controller is installed; empty before that.
  std::optional<Inside> in;
  ControllerRig rig;
  // Counter behind the session ids.
  int made = 0;
};

// One call round-trips. The answer echoes the JSON-RPC id, and the receipt can be read both by
// operation id and by key. The agent's studio_id "another" is replaced by the session's editor,
// both in what Studio got and in the stored input.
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
  // The operation id is 36 characters long.
  ASSERT_EQ(id.size(), 36u) << ControllerRig::Text(r);
  // The agent's studio_id was replaced by the session's editor.
  ASSERT_EQ(received("execute_luau").size(), 1u);
  EXPECT_EQ(received("execute_luau")[0]["arguments"]["studio_id"], kEditor);

  auto byID = rig.Send("GET", "/v1/operations/" + id);
  auto byKey = rig.Send("GET", "/v1/sessions/" + s + "/operations/lookup?operation_key=key-00001");
  ASSERT_EQ(byID.status, 200);
  // Both lookups return byte-identical receipt text.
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

  // Each miss is 404 with only the not_found code: an unknown operation, an unknown key, a missing
  // key parameter, and an unknown session.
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
  // Ids are echoed as their exact JSON text. "1.50" keeps its trailing zero, the 23-digit integer
  // is not rounded, and "1e3" stays in exponent form. resources/list is not handled, so every case
  // gets the Method not found error. Comparing whole texts also checks the member order: error,
  // id, jsonrpc.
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
  // Four bytes in UTF-8 but two UTF-16 units. So 127 'k' plus the emoji is 129 units, one over the
  // 128 limit, while 126 plus the emoji is exactly 128.
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // Builds a tools/call that is valid except possibly its key, so only the key's length decides
  // the status.
  auto withKey = [](std::string key) { return callBody("get_console_output", Json::object(), key); };
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  // The first ten cases break the JSON-RPC envelope itself. The next ones break the tools/call
  // params: name, arguments, _meta or key. The 200 cases mark the edges that pass: keys of 8 and
  // 128 units and a name of 100.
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
  // Each 400 answer must carry only the invalid_request code; 200 cases are checked for status
  // alone.
  for (const Case& c : cases) {
    auto r = rpc(s, auth, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << ControllerRig::Text(r);
    if (c.status == 400) {
      EXPECT_EQ(ControllerRig::JSON(r), (Json{{"code", "invalid_request"}})) << c.what;
    }
  }
}

// Only the exact header "Bearer <token>", for a token granted on this session, is served.
TEST_F(ControllerMcp, OnlyATokenGrantedForTheSessionIsServed) {
  const std::string s = session();
  const std::string other = session();
  const std::string auth = token(s);
  const std::string otherAuth = token(other);
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Drops "Bearer " (seven characters) to get the bare token.
  const std::string bare = auth.substr(7);
  // These are refused: no header, a lowercase scheme, a scheme with no token, a token with text
  // prepended, another session's token, and a token without the scheme. Each gets the same 401
  // body.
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
  // The same signed request is handled twice. The first runs; the second is refused with 401, and
  // ran confirms Studio executed the code once.
  EXPECT_EQ(rig.ctl->Handle(sent).status, 200);
  EXPECT_EQ(rig.ctl->Handle(sent).status, 401);
  EXPECT_EQ(ran("once"), 1u);

  // An access token ends with its time.
  rig.Advance(std::chrono::seconds(301));
  // After 301 seconds on the rig's clock, the other session's token is refused.
  EXPECT_EQ(rpc(other, otherAuth, list).status, 401);
}

TEST_F(ControllerMcp, TheToolListIsStudiosAdjustedForTheSession) {
  // Returns both the names in order and the full tool objects, so order and the replacement's
  // exact JSON can be checked.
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
  // Studio's save_place sits third in its list, so on a full-Studio session the host's save_draft
  // takes index 2.
  EXPECT_EQ(fullNames, (std::vector<std::string>{"list_roblox_studios", "execute_luau", "remote_roblox_studio_save_draft",
                                                 "screen_capture", "store_image", "upload_image", "open_cloud_invoke",
                                                 "get_console_output", "insert_model", "http_get"}));
  // Comparing text checks the whole entry, with members in sorted order.
  EXPECT_EQ(fullTools[2].dump(), R"({"description":"Save the open place in Studio.","inputSchema":)"
                                R"({"additionalProperties":false,"properties":{},"type":"object"},)"
                                R"("name":"remote_roblox_studio_save_draft"})");
  // For a managed session, save_place is dropped with nothing in its place, leaving nine of the
  // ten names above.
  const std::string managed = session(kManagedInspection);
  auto [managedNames, managedTools] = names(managed, token(managed, kManagedInspection));
  EXPECT_EQ(std::count(managedNames.begin(), managedNames.end(), "save_place"), 0);
  EXPECT_EQ(std::count(managedNames.begin(), managedNames.end(), "remote_roblox_studio_save_draft"), 0);
  EXPECT_EQ(managedNames.size(), 9u);
}

TEST_F(ControllerMcp, TheEditorListShowsOnlyTheSessionsEditor) {
  // Three editors are live, but the session's list shows only its own editor.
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
  // Held before the first call, so that call blocks inside Studio and is still running when the
  // second call and the close arrive.
  gate->hold("execute_luau");
  auto first = std::async(std::launch::async, [&] { return call(s, auth, "execute_luau", Json{{"code", "return 'one'"}}, "same-key"); });
  ASSERT_TRUE(gate->waitEntered(1));
  // A second call with the key joins the running one, whatever its body.
  auto second = std::async(std::launch::async, [&] { return call(s, auth, "execute_luau", Json{{"code", "return 'two'"}}, "same-key"); });
  // The close of the editor waits for no call, but refuses while one runs.
  auto close = rig.Send("POST", "/v1/sessions/" + s + "/close-editor", Json{{"expected_generation", 1}});
  // close-editor answers 409 editor_close_busy at once instead of waiting for the running call.
  EXPECT_EQ(close.status, 409);
  EXPECT_EQ(ControllerRig::JSON(close), (Json{{"code", "editor_close_busy"}, {"session_id", s}}));
  gate->release();
  auto a = first.get(), b = second.get();
  EXPECT_EQ(text(a), "one");
  // Both callers get the first call's answer 'one' and the same operation id; the second body
  // ('two') is never run.
  EXPECT_EQ(text(b), "one");
  EXPECT_EQ(opID(a), opID(b));
  // A repeat after the end re-reads the first result.
  auto c = call(s, auth, "execute_luau", Json{{"code", "return 'three'"}}, "same-key");
  EXPECT_EQ(text(c), "one");
  EXPECT_EQ(opID(c), opID(a));
  // Three calls with one key made Studio run execute_luau once.
  EXPECT_EQ(received("execute_luau").size(), 1u);

  // An hour after its end the operation goes with its key; the key starts a new one.
  rig.Advance(std::chrono::milliseconds(kKeepOperationMs));
  // At exactly kKeepOperationMs after the end the receipt still exists. One millisecond more
  // removes it, and the records keep no operation, key or work entry.
  EXPECT_EQ(rig.Send("GET", "/v1/operations/" + opID(a)).status, 200);
  rig.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.Send("GET", "/v1/operations/" + opID(a)).status, 404);
  in->Locked([&](controller::records& r, after&) {
    EXPECT_EQ(r.operations.len(), 0u);
    EXPECT_TRUE(r.byKey.empty());
    EXPECT_TRUE(r.work.empty());
  });
  // A new token is needed because the first one's time ran out during the advance. The same key
  // now starts a new operation with its own id.
  auto fresh = call(s, token(s), "execute_luau", Json{{"code", "return 'four'"}}, "same-key");
  EXPECT_EQ(text(fresh), "four");
  EXPECT_NE(opID(fresh), opID(a));
}

TEST_F(ControllerMcp, RefusedToolsNeverReachStudio) {
  const std::string s = session();
  const std::string auth = token(s);
  // save_place is answered by the host with an error result and never forwarded. The operation
  // still counts as succeeded, since the refusal is its result.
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
  // A successful save returns Studio's answer with no isError member at all.
  EXPECT_EQ(text(saved), R"({"location":"Cloud","status":"Saved","version":1})");
  EXPECT_FALSE(result(saved).contains("isError"));
  ASSERT_EQ(received("save_place").size(), 1u);
  // The save sent to Studio carries only the session's editor id; the agent sent no arguments.
  EXPECT_EQ(received("save_place")[0]["arguments"], (Json{{"studio_id", kEditor}}));

  // Another account signed in to the editor: refused, and nothing is saved.
  rig.Scene(Json{{"studios", {editor(std::string(kEditor), "157")}}});
  // The clock moves by kIdentityTrustMs before the next call, so the changed account is in effect,
  // as the refusal below shows.
  rig.Advance(std::chrono::milliseconds(kIdentityTrustMs));
  auto other = call(s, auth, "remote_roblox_studio_save_draft", Json::object(), "draft-0002");
  EXPECT_EQ(text(other), R"({"status":"Refused"})");
  EXPECT_TRUE(result(other)["isError"]);
  // A managed session has no save.
  rig.Scene(Json{{"studios", {editor(std::string(kEditor))}}});
  // The original account is restored before opening a managed session, so the refusal below comes
  // from the mode, not from the identity.
  const std::string managed = session(kManagedInspection);
  auto m = call(managed, token(managed, kManagedInspection), "remote_roblox_studio_save_draft", Json::object(), "draft-0003");
  EXPECT_EQ(text(m), R"({"status":"Refused"})");
  // Neither refused save reached Studio: the count stays at the first save.
  EXPECT_EQ(received("save_place").size(), 1u);
}

TEST_F(ControllerMcp, AStudioCrashFailsTheOperationAndTheNextCallStartsStudioAgain) {
  // The fault makes the child exit as soon as it gets an execute_luau call whose code matches
  // "crash".
  rig.Scene(Json{{"studios", {editor(std::string(kEditor))}},
                 {"faults", {{{"tool", "execute_luau"}, {"match", "crash"}, {"exitAfterMs", 0}}}}});
  const std::string s = session();
  const std::string auth = token(s);
  auto r = call(s, auth, "execute_luau", Json{{"code", "return 'crash'"}}, "crash-001");
  ASSERT_EQ(r.status, 200) << ControllerRig::Text(r);
  // The crash is still a 200 answer carrying an error result. The receipt below records failed,
  // with the same diagnostic and a null result.
  EXPECT_EQ(text(r), "studio_unavailable");
  EXPECT_TRUE(result(r)["isError"]);
  const Json receipt = ControllerRig::JSON(rig.Send("GET", "/v1/operations/" + opID(r)));
  EXPECT_EQ(receipt["state"], "failed");
  EXPECT_EQ(receipt["diagnostic"], "studio_unavailable");
  EXPECT_EQ(receipt["result"], nullptr);
  // The repeat reads the same failure; the next call works.
  EXPECT_EQ(text(call(s, auth, "execute_luau", Json{{"code", "return 'crash'"}}, "crash-001")), "studio_unavailable");
  // A new key runs on a freshly started Studio and answers.
  EXPECT_EQ(text(call(s, auth, "execute_luau", Json{{"code", "return 'ok'"}}, "after-001")), "ok");
}

TEST_F(ControllerMcp, StudioGetsTheRequestsTimeButAtLeastFiveSeconds) {
  const std::string s = session();
  const std::string auth = token(s);
  // A deadline 2 s away still gives Studio 5 s; a hung call ends there and frees its slot.
  auto near = rig.Request("POST", "/v1/sessions/" + s + "/mcp", callBody("execute_luau", Json{{"code", "task.wait(30)"}}, "hang-0001"),
                          {{"authorization", auth}});
  // The limit is the time left, but at least 5000 ms. With 2000 ms left Studio gets 5000, and
  // task.wait(30) times out there. With 7000 ms left it gets the full 7000. limitsSeen shows both,
  // in order.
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
  // StopAll ends the link while execute_luau waits 60 s. The waiting caller must get
  // studio_call_failed within 30 s instead of waiting out the full 60.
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
  // The old token is refused before dispatch, so 'late' never reaches Studio.
  EXPECT_EQ(call(s, old, "execute_luau", Json{{"code", "return 'late'"}}, "fence-002").status, 401);
  gate->release();
  // The call dispatched before the fence still completes with its own answer.
  EXPECT_EQ(text(running.get()), "old");
  EXPECT_EQ(text(call(s, current, "execute_luau", Json{{"code", "return 'new'"}}, "fence-003")), "new");
  EXPECT_EQ(ran("late"), 0u);
}

TEST_F(ControllerMcp, ASessionWhoseEditorWentIsNotReadyAndLosesItsGrants) {
  const std::string s = session();
  const std::string auth = token(s);
  // With no editor in the scene, the refresh finds the session's editor gone. The first call is
  // 409 session_not_ready and the session's grants are dropped. The next call with the same token
  // therefore fails at the token check with 401.
  rig.Scene(Json{{"studios", Json::array()}});
  auto r = call(s, auth, "execute_luau", Json{{"code", "return 1"}}, "gone-0001");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ControllerRig::JSON(r), (Json{{"code", "session_not_ready"}, {"session_id", s}}));
  EXPECT_EQ(call(s, auth, "execute_luau", Json{{"code", "return 1"}}, "gone-0002").status, 401);
  EXPECT_EQ(ran("return 1"), 0u);
}

// The file tools, with an https origin on loopback serving the agent's files.
class ControllerMcpFiles : public ControllerMcp {
 protected:
  // The loopback https server uses the test CA's certificate and key, which only the rig's client
  // trusts.
  ControllerMcpFiles() : files(ca.certFile.c_str(), ca.keyFile.c_str()) {
    files.Get("/a.png", [](const httplib::Request&, httplib::Response& r) { r.set_content(png('a'), "image/png"); });
    files.Get("/b.png", [](const httplib::Request&, httplib::Response& r) { r.set_content(png('b'), "image/png"); });
    // One byte over the fixture's 4096-byte image limit.
    files.Get("/big.png", [](const httplib::Request&, httplib::Response& r) { r.set_content(std::string(4097, 'x'), "image/png"); });
    files.Get("/text", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
    // An empty body with a model type, for the empty-file refusal.
    files.Get("/empty", [](const httplib::Request&, httplib::Response& r) { r.set_content("", "model/fbx"); });
    files.Get("/model", [](const httplib::Request&, httplib::Response& r) { r.set_content("FBX", "model/fbx"); });
    // Logs each path the server serves, so tests can tell which files were fetched and how often.
    files.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(seenMu);
      seen.push_back(req.path);
    });
    // One request per connection, so that stopping waits for no idle connection.
    files.set_keep_alive_max_count(1);
    // The system picks the port. The serving thread starts after the bind, so origin() is known,
    // and the constructor spins until the server runs before allowing the origin.
    port = files.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { files.listen_after_bind(); });
    while (!files.is_running()) std::this_thread::yield();
    // Allows only this origin; the input-error test shows that other schemes, hosts and ports are
    // refused.
    rig.ctl->AllowInputs({origin()});
  }
  // Stops the server, then joins its thread.
  ~ControllerMcpFiles() override {
    files.stop();
    serving.join();
  }

  // A 64-byte body: the eight-byte leading string padded with the fill character, so a.png and
  // b.png differ in bytes and in digest.
  static std::string png(char fill) {
    std::string p = "\x89PNG\r\n\x1a\n";
    p.resize(64, fill);
    return p;
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> fetched() {
    std::lock_guard lock(seenMu);
    return seen;
  }
  // True when the inputs folder is missing or empty. The error_code overloads keep a missing
  // folder from throwing.
  bool inputsEmpty() const {
    std::error_code ec;
    return !std::filesystem::exists(rig.Inputs(), ec) || std::filesystem::is_empty(rig.Inputs(), ec);
  }

  httplib::SSLServer files;
  int port = 0;
  std::thread serving;
  std::mutex seenMu;
  std::vector<std::string> seen;
};

// Connects to a loopback port: whether something still listens there.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect succeeds only if something accepts on the port; the descriptor is closed either way.
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

TEST_F(ControllerMcpFiles, StoreImageStagesTheFetchedImageForStudioAndCleansUp) {
  const std::string s = session();
  const std::string auth = token(s);
  auto list = rpc(s, auth, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const Json tools = result(list)["tools"];
  ASSERT_GE(tools.size(), 3u);
  // File tools are appended after Studio's, so the checks count from the end of the list.
  EXPECT_EQ(tools[tools.size() - 3]["name"], "remote_roblox_studio_store_image");
  EXPECT_EQ(tools[tools.size() - 1]["name"], "remote_roblox_studio_open_cloud_invoke");

  // The spaces around the link are tolerated, and the agent's studio_id "other" is replaced.
  auto r = call(s, auth, "remote_roblox_studio_store_image",
                Json{{"url", " " + origin() + "/a.png "}, {"file_name", "a.png"}, {"studio_id", "other"}}, "store-001");
  ASSERT_EQ(r.status, 200) << ControllerRig::Text(r);
  EXPECT_FALSE(result(r).value("isError", false)) << text(r);
  ASSERT_EQ(received("store_image").size(), 1u);
  const Json sent = received("store_image")[0]["arguments"];
  EXPECT_EQ(sent["studio_id"], kEditor);
  const std::string path = sent["filePath"];
  // Studio got a path inside the rig's inputs folder, ending in .png.
  EXPECT_TRUE(path.starts_with(rig.Inputs() + "/")) << path;
  EXPECT_TRUE(path.ends_with(".png")) << path;
  // Studio read the staged file: the image's bytes, owner-only in an owner-only folder.
  const Json stored = result(r)["structuredContent"];
  // The size and digest show Studio read exactly the served image. 0600 and 0700 are the
  // permission modes of the file and its folder.
  EXPECT_EQ(stored["bytes"], png('a').size()) << stored;
  const base::Digest served = base::Sha256(png('a'));
  EXPECT_EQ(stored["sha256"], base::HexLower(std::string_view(reinterpret_cast<const char*>(served.data()), served.size())));
  EXPECT_EQ(stored["mode"], "0600");
  EXPECT_EQ(stored["dirMode"], "0700");
  // The staged file is removed and the inputs folder left empty once the call ends.
  EXPECT_FALSE(std::filesystem::exists(path)) << "the staged file outlived the call";
  EXPECT_TRUE(inputsEmpty());
}

TEST_F(ControllerMcpFiles, UploadImageServesTheImagesOnLoopbackAndAnswersWithTheAgentsLinks) {
  const std::string s = session();
  const std::string auth = token(s);
  // b's query string must come back unchanged in the answer.
  const std::string a = origin() + "/a.png", b = origin() + "/b.png?sig=2";
  auto r = call(s, auth, "remote_roblox_studio_upload_image",
                Json{{"files", {{{"url", a}, {"file_name", "a.png"}}, {{"url", b}, {"file_name", "b.png"}}}}}, "upload-01");
  ASSERT_EQ(r.status, 200) << ControllerRig::Text(r);
  ASSERT_EQ(received("upload_image").size(), 1u);
  // Studio gets one loopback http link per image, in the order sent.
  const Json loopback = received("upload_image")[0]["arguments"]["imagePaths"];
  ASSERT_EQ(loopback.size(), 2u);
  const std::string first = loopback[0];
  EXPECT_TRUE(first.starts_with("http://127.0.0.1:")) << first;
  // Studio fetched both images over loopback while it answered; its answer names the agent's
  // links in place of the loopback ones.
  const Json images = result(r)["structuredContent"]["images"];
  ASSERT_EQ(images.size(), 2u) << ControllerRig::Text(r);
  EXPECT_EQ(images[0]["url"], a);
  EXPECT_EQ(images[1]["url"], b);
  EXPECT_EQ(images[0]["status"], 200);
  EXPECT_EQ(images[0]["bytes"], png('a').size());
  EXPECT_EQ(images[1]["contentType"], "image/png");
  // No loopback link appears in the answer text, and the agent's link b is mapped to an asset id.
  EXPECT_EQ(text(r).find(first), std::string::npos) << text(r);
  EXPECT_NE(text(r).find(b + " -> rbxassetid://"), std::string::npos) << text(r);
  // The loopback server is closed.
  EXPECT_FALSE(listening(std::stoi(first.substr(std::string("http://127.0.0.1:").size()))))
      << "the loopback server is still open";
}

TEST_F(ControllerMcpFiles, InputErrorsAnswerTheirSentenceAndStudioIsNotCalled) {
  const std::string s = session();
  const std::string auth = token(s);
  const std::string p = std::to_string(port);
  struct Case {
    const char* tool;
    Json arguments;
    std::string sentence;
  };
  const std::string denied = "That image link is not one this Studio may fetch.";
  const Json model = {{"name", "fileContent"}, {"url", origin() + "/model"}, {"file_name", "model.FBX"}};
  auto cloud = [](Json list) { return Json{{"method", "POST"}, {"endpoint", "/assets/v1/assets"}, {"files", list}}; };
  // The first seven cases change the allowed origin in one way each: an http scheme, another port,
  // user info, a host after an @, IPv6 loopback, a trailing-dot host, and ftp. All are refused
  // with the same sentence.
  const std::vector<Case> cases = {
      {"remote_roblox_studio_store_image", {{"url", "http://127.0.0.1:" + p + "/a.png"}, {"file_name", "a"}}, denied},
      {"remote_roblox_studio_store_image", {{"url", "https://127.0.0.1:" + std::to_string(port + 1) + "/a.png"}, {"file_name", "a"}}, denied},
      {"remote_roblox_studio_store_image", {{"url", "https://u:p@127.0.0.1:" + p + "/a.png"}, {"file_name", "a"}}, denied},
      {"remote_roblox_studio_store_image", {{"url", "https://127.0.0.1:" + p + "@evil.example/a.png"}, {"file_name", "a"}}, denied},
      {"remote_roblox_studio_store_image", {{"url", "https://[::1]:" + p + "/a.png"}, {"file_name", "a"}}, denied},
      {"remote_roblox_studio_store_image", {{"url", "https://127.0.0.1.:" + p + "/a.png"}, {"file_name", "a"}}, denied},
      {"remote_roblox_studio_store_image", {{"url", "ftp://127.0.0.1:" + p + "/a.png"}, {"file_name", "a"}}, denied},
      {"remote_roblox_studio_store_image", {{"url", origin() + "/big.png"}, {"file_name", "a"}}, "That image is over 5 MB."},
      {"remote_roblox_studio_store_image", {{"url", origin() + "/gone.png"}, {"file_name", "a"}},
       "The image could not be fetched. Try again."},
      {"remote_roblox_studio_store_image", {{"url", origin() + "/text"}, {"file_name", "a"}},
       "That file is not a PNG or JPEG image."},
      {"remote_roblox_studio_store_image", {{"url", origin() + "/a.png"}}, "This Studio cannot take files."},
      {"remote_roblox_studio_upload_image", {{"files", Json::array()}}, "This Studio cannot take files."},
      {"remote_roblox_studio_upload_image",
       {{"files", {{{"url", origin() + "/a.png"}, {"file_name", "a"}}, {{"url", "http://x.example/b.png"}, {"file_name", "b"}}}}},
       denied},
      {"remote_roblox_studio_open_cloud_invoke", cloud({{{"name", "f"}, {"url", "http://127.0.0.1:" + p + "/model"}, {"file_name", "m.fbx"}}}),
       "That file link is not one this Studio may fetch."},
      {"remote_roblox_studio_open_cloud_invoke", cloud({{{"name", "f"}, {"url", origin() + "/empty"}, {"file_name", "m.fbx"}}}),
       "That file is empty or not a kind Studio uploads. Studio sends bmp, fbx, flac, glb, gltf, jpeg, jpg, mov, mp3, "
       "mp4, ogg, png, rbxm, rbxmx, tga and wav files."},
      {"remote_roblox_studio_open_cloud_invoke", Json{{"method", "GET"}, {"endpoint", "/x"}, {"files", {model}}},
       "That upload isn\u2019t valid. Send a POST, PUT or PATCH with an endpoint and 1 to 5 files, each with its form "
       "field, link and file name."},
  };
  // Each case gets its own key, so no answer is replayed. Every refusal is a 200 carrying an error
  // result.
  int n = 0;
  for (const Case& c : cases) {
    auto r = call(s, auth, c.tool, c.arguments, "input-" + std::to_string(++n) + "-key");
    ASSERT_EQ(r.status, 200) << c.arguments;
    EXPECT_EQ(text(r), c.sentence) << c.tool << " " << c.arguments;
    EXPECT_TRUE(result(r).value("isError", false)) << c.arguments;
  }
  // None of the refused calls reached Studio, and nothing was left staged.
  EXPECT_TRUE(received("store_image").empty());
  EXPECT_TRUE(received("upload_image").empty());
  EXPECT_TRUE(received("open_cloud_invoke").empty());
  EXPECT_TRUE(inputsEmpty());

  // Open Cloud with a file of a known kind: staged with its type, and gone afterwards.
  auto ok = call(s, auth, "remote_roblox_studio_open_cloud_invoke", cloud({model}), "cloud-ok-1");
  ASSERT_EQ(received("open_cloud_invoke").size(), 1u) << text(ok);
  const Json sent = received("open_cloud_invoke")[0]["arguments"];
  // The upper-case .FBX name still gives model/fbx. The form field name, editor id and endpoint
  // are passed on.
  EXPECT_EQ(sent["files"][0]["contentType"], "model/fbx");
  EXPECT_EQ(sent["files"][0]["name"], "fileContent");
  EXPECT_EQ(sent["studio_id"], kEditor);
  EXPECT_EQ(sent["endpoint"], "/assets/v1/assets");
  EXPECT_TRUE(inputsEmpty());
}

TEST_F(ControllerMcpFiles, WithoutAllowedOriginsTheHostTakesNoFiles) {
  // Neither entry is an https origin, so the session takes no files. The list has no store tool, a
  // store call is told Studio cannot take files, and the server serves nothing.
  rig.ctl->AllowInputs({"http://127.0.0.1:1", "not a link"});
  const std::string s = session();
  const std::string auth = token(s);
  const Json tools = result(rpc(s, auth, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"))["tools"];
  for (const Json& t : tools) EXPECT_FALSE(t["name"].get<std::string>().starts_with("remote_roblox_studio_store")) << t;
  auto r = call(s, auth, "remote_roblox_studio_store_image", Json{{"url", origin() + "/a.png"}, {"file_name", "a"}}, "none-0001");
  EXPECT_EQ(text(r), "This Studio cannot take files.");
  EXPECT_TRUE(fetched().empty());
}

TEST_F(ControllerMcpFiles, ARepeatFetchesNothingAgainAndCallsAtOnceShareNothing) {
  const std::string s = session();
  const std::string auth = token(s);
  auto first = call(s, auth, "remote_roblox_studio_store_image", Json{{"url", origin() + "/a.png"}, {"file_name", "a"}}, "same-file");
  // The same key with another link replays the first operation: b.png is never fetched, and Studio
  // is called once.
  auto again = call(s, auth, "remote_roblox_studio_store_image", Json{{"url", origin() + "/b.png"}, {"file_name", "b"}}, "same-file");
  EXPECT_EQ(opID(again), opID(first));
  EXPECT_EQ(fetched(), (std::vector<std::string>{"/a.png"}));
  EXPECT_EQ(received("store_image").size(), 1u);

  // Two calls held in Studio at once: each has its own folder.
  gate->hold("store_image");
  auto one = std::async(std::launch::async, [&] {
    return call(s, auth, "remote_roblox_studio_store_image", Json{{"url", origin() + "/a.png"}, {"file_name", "a"}}, "both-0001");
  });
  auto two = std::async(std::launch::async, [&] {
    return call(s, auth, "remote_roblox_studio_store_image", Json{{"url", origin() + "/b.png"}, {"file_name", "b"}}, "both-0002");
  });
  // Three calls have entered the gate in total: the one from the first part and the two held now.
  ASSERT_TRUE(gate->waitEntered(3));
  std::set<std::string> folders;
  // While both wait in Studio, the inputs folder holds two folders, one per call.
  for (const auto& entry : std::filesystem::directory_iterator(rig.Inputs())) folders.insert(entry.path().string());
  EXPECT_EQ(folders.size(), 2u);
  gate->release();
  EXPECT_EQ(one.get().status, 200);
  EXPECT_EQ(two.get().status, 200);
  // After release both succeed and everything staged is gone.
  EXPECT_TRUE(inputsEmpty());
}

TEST_F(ControllerMcpFiles, AStudioThatNeverAnswersAnUploadTimesOutAndTheLoopbackServerCloses) {
  rig.Scene(Json{{"studios", {editor(std::string(kEditor))}}, {"faults", {{{"tool", "upload_image"}, {"hang", true}}}}});
  const std::string s = session();
  auto req = rig.Request("POST", "/v1/sessions/" + s + "/mcp",
                         callBody("remote_roblox_studio_upload_image",
                                  Json{{"files", {{{"url", origin() + "/a.png"}, {"file_name", "a.png"}}}}}, "hang-upld1"),
                         {{"authorization", token(s)}});
  // With 1000 ms left, Studio still gets the 5000 ms floor, and the hung upload times out there.
  req.deadline = base::ISO(rig.Now() + 1000);
  auto r = rig.ctl->Handle(ControllerRig::Signed(req));
  ASSERT_EQ(r.status, 200) << ControllerRig::Text(r);
  EXPECT_EQ(text(r), "studio_timeout");
  ASSERT_EQ(received("upload_image").size(), 1u);
  // The loopback link Studio was given must no longer accept connections once the call has timed
  // out.
  const std::string link = received("upload_image")[0]["arguments"]["imagePaths"][0];
  ASSERT_TRUE(link.starts_with("http://127.0.0.1:")) << link;
  EXPECT_FALSE(listening(std::stoi(link.substr(std::string("http://127.0.0.1:").size()))))
      << "the loopback server outlived the call";
}

TEST_F(ControllerMcpFiles, AStudioCrashDuringAFileToolLeavesNoStagedFile) {
  // The child exits on the first store_image call. The call fails with studio_unavailable, and the
  // staged image is still removed.
  rig.Scene(Json{{"studios", {editor(std::string(kEditor))}},
                 {"faults", {{{"tool", "store_image"}, {"exitAfterMs", 0}}}}});
  const std::string s = session();
  auto r = call(s, token(s), "remote_roblox_studio_store_image", Json{{"url", origin() + "/a.png"}, {"file_name", "a"}}, "crash-st1");
  EXPECT_EQ(text(r), "studio_unavailable");
  EXPECT_TRUE(inputsEmpty());
}

}  // namespace
}  // namespace corvantis::controller
