// How sessions move: binding, launching, reconnecting, failing, stopping, closing the editor,
// pruning and the end of the link, over the real Studio port with the stand-in StudioMCP and
// the controller's clock moved by the tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs.h"
#include "controller/answers.h"
#include "controller/sessions.h"
#include "logx/logx.h"
#include "testing/controller_rig.h"

namespace corvantis::controller {
namespace {

using testing::ControllerRig;
using Json = base::Json;
using std::chrono::milliseconds;

// Builds one editor entry for a scene. The identity block is added only when a user is given, so
// an entry made with an empty user, like the test's "Obby"-less other window, can match no cloud
// place. The creator id "77" is the same one cloudWorkspace sends.
Json editor(std::string id, std::string user, std::string place, std::string universe, std::string name = "",
            std::string file = "") {
  Json e{{"id", id}, {"mode", "edit"}, {"file", file}, {"name", name}};
  if (!user.empty()) {
    e["identity"] = {{"userId", user},    {"placeId", place},      {"universeId", universe},
                     {"creatorId", "77"}, {"creatorType", "User"}, {"name", ""}};
  }
  return e;
}
// The rig's scene lists its editors under "studios".
Json scene(std::vector<Json> editors) { return Json{{"studios", editors}}; }
// Builds the POST /v1/workspaces body for a live cloud place. Its creator, user 77, and its
// default place and universe ids are the ones that editor() and put() use, so a session made from
// it binds to an editor("w1", "156", "1818", "13058").
Json cloudWorkspace(std::string place = "1818", std::string universe = "13058") {
  return Json{{"kind", "live_cloud_place"},
              {"target", {{"place_id", place}, {"universe_id", universe}, {"creator", {{"type", "user"}, {"id", "77"}}}}}};
}

// A view port that finds editor windows by the titles it is given, records what it is asked,
// and runs onClose when asked to close a window.
class RecordingView : public ViewPort {
 public:
  // Records the peer and always succeeds, so the ending tests can check which viewers were
  // dropped.
  base::Status Close(std::string_view peer) override {
    std::lock_guard lock(mu);
    closedPeers.emplace_back(peer);
    return base::Ok();
  }
  // Serves two kinds of call. With an empty key it looks a window up by title and fails with
  // kViewportNotFound when the title is not in keys. With a key it records a close request and
  // returns that key. The hook is copied under the lock but run after the lock is released,
  // because the onClose of CloseEditorClosesAndConfirms takes mu itself and std::mutex is not
  // recursive.
  base::Result<std::string> Editor(std::string_view title, std::string_view key) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      if (key.empty()) {
        auto it = keys.find(std::string(title));
        if (it == keys.end()) return base::Fail(kViewportNotFound);
        return it->second;
      }
      closeAsked.emplace_back(key);
      hook = onClose;
    }
    if (hook) hook();
    return std::string(key);
  }
  // A key counts as gone only once a test has put it in the gone set. A window that merely leaves
  // the scene is never reported gone here.
  base::Result<bool> EditorGone(std::string_view key) override {
    std::lock_guard lock(mu);
    return gone.contains(std::string(key));
  }

  std::mutex mu;
  std::map<std::string, std::string> keys;  // title -> the key of its window
  std::set<std::string> gone;               // keys whose window and process have gone
  // closedPeers is filled by Close, and closeAsked is filled by Editor calls that carry a key.
  std::vector<std::string> closedPeers, closeAsked;
  // This runs on each close request. It is unset unless a test needs the window to go at once.
  std::function<void()> onClose;
};

// Carries the knobs a test may vary. A readyTimeout of 0 leaves the controller's own ready
// time-out; the default-settings case in LifecycleTransitions still reads "starting" at 180000 ms
// and fails one millisecond later.
struct Settings {
  bool launch = false;
  int64_t readyTimeout = 0;
  bool mcpOff = false;
  std::shared_ptr<RecordingView> view;
};
// Every argument after launch is optional, so most cases write only settings(true).
Settings settings(bool launch, int64_t readyTimeout = 0, bool mcpOff = false,
                  std::shared_ptr<RecordingView> view = nullptr) {
  Settings s;
  s.launch = launch;
  s.readyTimeout = readyTimeout;
  s.mcpOff = mcpOff;
  s.view = std::move(view);
  return s;
}
// A rig with the given view port, no launch, the default time-out and the MCP switch left on.
Settings viewing(std::shared_ptr<RecordingView> view) { return settings(false, 0, false, std::move(view)); }

// A rig with the resource and lifecycle routes, a log in its folder, and the way in.
class Lifecycle {
 public:
  // Runs with no launch, no view port and the default time-out.
  Lifecycle() : Lifecycle(Settings()) {}
  // Members are built in declaration order, and rig is declared last. logs therefore already
  // exists when options() reads its path, and the hooks that capture this find the other members
  // built.
  explicit Lifecycle(Settings s) : view(s.view), rig(options(this, s)) {}

  static ControllerRig::Options options(Lifecycle* self, const Settings& s) {
    ControllerRig::Options o;
    o.launch = s.launch;
    o.readyTimeout = s.readyTimeout;
    // Only user "156", the one connect() expects, sees Studio's MCP server as off.
    if (s.mcpOff) o.mcpOff = [](std::string_view user) { return user == "156"; };
    o.view = s.view;
    // Writes the controller's log into the temporary folder as host.log, which warnings() reads
    // back.
    o.log = logx::Open(self->logs.path(), "host");
    o.install = [self](Controller& c) {
      InstallResources(c);
      LifecycleOptions lo;
      // The lifecycle waits through this hook rather than sleeping. Each wait moves the rig's
      // clock by the asked duration and counts one wait, so a 5 s close wait costs no real time;
      // CloseEditorPendingThenDone checks both the count and the elapsed time. onWait lets a test
      // act between waits.
      lo.wait = [self](milliseconds d) {
        ++self->waits;
        self->rig.Advance(d);
        if (self->onWait) self->onWait();
      };
      InstallLifecycle(c, lo);
      // Keeps the Inside handle the controller plugs in. record() and put() reach the session
      // records through it, so they can be used only after the rig has installed.
      c.Plug([self](Inside in) { self->in.emplace(in); });
    };
    return o;
  }

  contract::TunnelResponse post(const std::string& path, const Json& body) { return rig.Send("POST", path, body); }
  contract::TunnelResponse get(const std::string& path) { return rig.Send("GET", path); }
  std::string connect() {
    // The expected user, 156, matches the user in the editors the tests list and the robloxUserID
    // that put() stores.
    auto r = post("/v1/connections", Json{{"profile_id", "host_rig"}, {"expected_roblox_user_id", "156"}});
    return ControllerRig::JSON(r)["id"].get<std::string>();
  }
  std::string workspace(const Json& body) {
    auto r = post("/v1/workspaces", body);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return and so cannot be used in a
    // function that returns a value.
    EXPECT_EQ(r.status, 200) << ControllerRig::Text(r);
    return ControllerRig::JSON(r)["id"].get<std::string>();
  }
  session record(const std::string& id) {
    // Returns a copy taken under the records lock, so a test can inspect it after the lock is
    // released.
    return in->Locked([&](records& r, after&) { return *r.sessions.get(id); });
  }
  // A session put straight into the records: ready on editor w1 of cloud place 1818, for user 156.
  std::string put(const std::function<void(session&)>& edit = {}) {
    // Ids run "s1", "s2" and so on from the made counter. By default a session expires an hour
    // after the rig's current time.
    session s;
    s.id = "s" + std::to_string(++made);
    s.target.placeID = "1818";
    s.target.universeID = "13058";
    s.authorityMode = std::string(kFullStudio);
    s.expiresAt = rig.Now() + 3600000;
    s.state = sessionState{stateKind::ready, 0, "w1", ""};
    s.openedAt = rig.Now();
    s.robloxUserID = "156";
    // The edit runs after the defaults are set, so it can override any of them, the id included.
    if (edit) edit(s);
    // The id is copied before the session is moved into the records, because the moved-from
    // session can no longer be relied on for it.
    const std::string id = s.id;
    in->Locked([&](records& r, after&) { r.sessions.set(id, std::move(s)); });
    return id;
  }
  // The warnings logged so far, in order.
  std::vector<Json> warnings() const {
    std::vector<Json> out;
    auto text = base::ReadFile(logs.path() + "/host.log");
    // A missing or unreadable log yields no warnings.
    if (!text) return out;
    size_t at = 0;
    while (at < text->size()) {
      const size_t nl = text->find('\n', at);
      // Parsing with exceptions turned off marks a bad line as discarded instead of throwing. On
      // the last line nl is npos, and substr then takes the rest of the text.
      Json line = Json::parse(text->substr(at, nl - at), nullptr, false);
      if (!line.is_discarded() && line["level"] == "warn") out.push_back(line);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }

  testing::TempDir logs;
  std::shared_ptr<RecordingView> view;
  std::optional<Inside> in;
  int waits = 0;
  std::function<void()> onWait;
  int made = 0;
  ControllerRig rig;
};

void expectRefusal(const contract::TunnelResponse& r, int64_t status, const Json& body, const std::string& what = "") {
  // The body is compared whole, so a refusal must carry exactly the expected fields and no more.
  EXPECT_EQ(r.status, status) << what << ": " << ControllerRig::Text(r);
  EXPECT_EQ(ControllerRig::JSON(r), body) << what;
}

// Each case creates a session through the API, then reads it at later controller times. For
// example, "launched once" still reads reconnected false at 20000 ms, reads true at 20001 ms and
// still true at 21001 ms, so StudioMCP was started again just once. With the MCP switch off, the
// same restart happens, and the session fails studio_mcp_off at 60001 ms. With the switch on, it
// still waits at 61000 ms.
TEST(ControllerStudio, LifecycleTransitions) {
  // This window has no identity, so it binds only when it is named by its native id, w5. Its file
  // is the one the warnings expect in files[0].
  const Json other = editor("w5", "", "", "", "Other.rbxl", "/x/Other.rbxl");
  struct Step {
    int64_t advanceMs;
    std::optional<Json> scene;  // replaces the scene before the step
    std::string status;
    std::optional<std::string> diagnostic;
    bool launched = false;
    bool reconnected = false;
  };
  struct Warning {
    std::string msg;
    int64_t windows;
    std::string targetField;  // "file", "window" or "place"
    std::string target;       // its value; empty: any
  };
  struct Case {
    const char* what;
    Json workspace;
    Json scene;
    Settings with;
    std::vector<Step> steps;  // the first is the creation's answer
    std::vector<Warning> warnings;
  } cases[] = {
      {"a listed place binds at once", cloudWorkspace(), scene({editor("w1", "156", "1818", "13058")}), {},
       {{0, {}, "ready", {}}}, {}},
      {"an open window Studio does not list fails at the first refresh",
       Json{{"kind", "open_window"}, {"native_id", "w9"}}, scene({other}), {},
       {{0, {}, "failed", "native_studio_closed"}}, {}},
      {"an open window that is listed binds", Json{{"kind", "open_window"}, {"native_id", "w5"}}, scene({other}), {},
       {{0, {}, "ready", {}}}, {}},
      {"the bound editor disappears", cloudWorkspace(), scene({editor("w1", "156", "1818", "13058")}), {},
       {{0, {}, "ready", {}}, {1000, scene({other}), "failed", "native_studio_closed"},
        {1000, scene({editor("w1", "156", "1818", "13058")}), "failed", "native_studio_closed"}},
       {}},
      {"a slow editor binds later", cloudWorkspace(), scene({}), {},
       {{0, {}, "starting", {}}, {5000, scene({editor("w1", "156", "1818", "13058")}), "ready", {}}}, {}},
      {"launched once, StudioMCP started again once after 20 s", cloudWorkspace(), scene({other}),
       settings(true),
       {{0, {}, "starting", {}, true},
        {20000, {}, "starting", {}, true, false},
        {1, {}, "starting", {}, true, true},
        {1000, {}, "starting", {}, true, true}},
       {{"Studio's window is not listed yet; starting StudioMCP again", 1, "place", "1818"}}},
      {"nothing listed 61 s after the launch and the MCP switch off", cloudWorkspace(), scene({}),
       settings(true, 0, true),
       {{0, {}, "starting", {}, true},
        {60000, {}, "starting", {}, true, true},
        {1, {}, "failed", "studio_mcp_off", true, true}},
       {{"Studio's window is not listed yet; starting StudioMCP again", 0, "place", "1818"},
        {"Studio's MCP server is off; the place cannot open", 0, "place", "1818"}}},
      {"the switch on: still waiting at 61 s", cloudWorkspace(), scene({}), settings(true),
       {{0, {}, "starting", {}, true}, {61000, {}, "starting", {}, true, true}},
       {{"Studio's window is not listed yet; starting StudioMCP again", 0, "place", "1818"}}},
      {"never listed within the ready time-out", Json{{"kind", "local_template"}, {"template", "baseplate"}},
       scene({other}), {},
       {{0, {}, "starting", {}}, {180000, {}, "starting", {}}, {1, {}, "failed", "native_bind_timeout"}},
       {{"Studio never listed the place's window", 1, "file", ""}}},
      {"a shorter ready time-out, place not listed", cloudWorkspace(), scene({}),
       settings(false, 5000),
       {{0, {}, "starting", {}}, {5001, {}, "failed", "native_bind_timeout"}},
       {{"Studio never listed the place's window", 0, "place", "1818"}}},
      {"opening the place file fails", Json{{"kind", "local_template"}, {"template", "baseplate"}}, scene({}),
       settings(true), {{0, {}, "failed", "native_launch_failed", true}}, {}},
      {"an expired session is not refreshed", cloudWorkspace(), scene({}), {},
       {{0, {}, "starting", {}}, {3600000, scene({editor("w1", "156", "1818", "13058")}), "expired", {}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh rig, so clocks, logs and records never leak between cases.
    Lifecycle t(c.with);
    // The first scene is in place before the connection and the creation, so the creation's own
    // answer already reflects it.
    t.rig.Scene(c.scene);
    const std::string conn = t.connect();
    const std::string ws = t.workspace(c.workspace);
    std::string id;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // The clock moves first and the scene is replaced after, so each request sees the new scene
      // at the new time.
      t.rig.Advance(milliseconds(s.advanceMs));
      if (s.scene) t.rig.Scene(*s.scene);
      contract::TunnelResponse r;
      // Step 0 creates the session. Every later step only reads it, so any change of state comes
      // from the controller's own refresh on a read.
      if (i == 0) {
        r = t.post("/v1/sessions", Json{{"connection_id", conn}, {"workspace_id", ws}});
        id = ControllerRig::JSON(r)["id"].get<std::string>();
      } else {
        r = t.get("/v1/sessions/" + id);
      }
      ASSERT_EQ(r.status, 200) << ControllerRig::Text(r);
      const Json view = ControllerRig::JSON(r);
      EXPECT_EQ(view["status"], s.status);
      // An unset diagnostic must come back as JSON null, not as a missing or empty string.
      EXPECT_EQ(view["diagnostic"], s.diagnostic ? Json(*s.diagnostic) : Json());
      const session rec = t.record(id);
      EXPECT_EQ(rec.launchedAt.has_value(), s.launched);
      EXPECT_EQ(rec.reconnected, s.reconnected);
    }
    // Launch failures of the place link are logged too; only the lifecycle's warnings count here.
    std::vector<Json> got;
    for (const Json& w : t.warnings()) {
      // Warnings from asking Studio to open a place are left out. Only the lifecycle's own
      // warnings are compared, in the order they were logged.
      if (!w["msg"].get<std::string>().starts_with("asking Studio to open")) got.push_back(w);
    }
    // ASSERT keeps the indexing of c.warnings below within range.
    ASSERT_EQ(got.size(), c.warnings.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Warning& want = c.warnings[i];
      EXPECT_EQ(got[i]["msg"], want.msg);
      EXPECT_EQ(got[i]["windows"], want.windows);
      // The files list must have one entry per window counted. In the launched case the scene
      // lists only the other window, so windows is 1 and its file is /x/Other.rbxl.
      EXPECT_EQ(got[i]["files"].size(), static_cast<size_t>(want.windows));
      if (want.windows > 0) {
        EXPECT_EQ(got[i]["files"][0], "/x/Other.rbxl");
      }
      // The target field must be present. Its value is checked only when the case names one, so
      // the template case accepts any file.
      ASSERT_TRUE(got[i].contains(want.targetField)) << got[i].dump();
      if (!want.target.empty()) {
        EXPECT_EQ(got[i][want.targetField], want.target);
      }
    }
  }
}

// The stand-in Studio installed and signed in: the launch opens it, its editor joins the list,
// and stopping with close_studio closes it.
TEST(ControllerStudio, LifecycleLaunchesStudioOnceAndStopClosesIt) {
  Lifecycle t(settings(true));
  // Launches are matched to processes by the wall clock.
  t.rig.Advance(milliseconds(std::chrono::duration_cast<milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() -
                             t.rig.Now()));
  t.rig.RunFake({"install"});
  t.rig.RunFake({"sign-in", "156"});
  const std::string conn = t.connect();
  auto made = t.post("/v1/sessions", Json{{"connection_id", conn}, {"workspace_id", t.workspace(cloudWorkspace())}});
  ASSERT_EQ(made.status, 200) << ControllerRig::Text(made);
  const std::string id = ControllerRig::JSON(made)["id"].get<std::string>();
  EXPECT_EQ(ControllerRig::JSON(made)["status"], "starting");
  EXPECT_EQ(t.get("/v1/sessions/" + id).status, 200);  // no second launch

  // The launched Studio joins the editor list.
  const auto ctx = [] { return base::Context::Background().WithTimeout(std::chrono::seconds(20)); };
  std::vector<studio::Open> open;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       open.empty() && std::chrono::steady_clock::now() < until;) {
    auto got = t.rig.studio->Studios(ctx());
    ASSERT_TRUE(got) << got.error().message();
    open = *got;
    if (open.empty()) std::this_thread::sleep_for(milliseconds(20));
  }
  // Exactly one editor means the launch opened a single window.
  ASSERT_EQ(open.size(), 1u) << "the launched Studio never listed its editor";
  t.rig.Advance(milliseconds(3000));
  auto ready = ControllerRig::JSON(t.get("/v1/sessions/" + id));
  EXPECT_EQ(ready["status"], "ready");
  // The attestation names the native id of the editor Studio listed, plus the target place and the
  // signed-in user.
  EXPECT_EQ(ready["data"]["attestation"]["native_id"], open[0].NativeID);
  EXPECT_EQ(ready["data"]["attestation"]["place_id"], "1818");
  EXPECT_EQ(ready["data"]["attestation"]["user_id"], "156");
  auto again = t.rig.studio->Studios(ctx());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u) << "Studio was asked to open the place more than once";

  // Generation 2 does not match the session's generation 1. The stop is refused with 409, and
  // Studio is not closed.
  expectRefusal(t.post("/v1/sessions/" + id + "/stop", Json{{"expected_generation", 2}, {"close_studio", true}}), 409,
                Json{{"code", "stale_generation"}});
  auto stopped = t.post("/v1/sessions/" + id + "/stop", Json{{"expected_generation", 1}, {"close_studio", true}});
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(ControllerRig::JSON(stopped)["status"], "stopped");
  // A stopped session has no diagnostic, and its attestation is removed from the data.
  EXPECT_EQ(ControllerRig::JSON(stopped)["diagnostic"], nullptr);
  EXPECT_FALSE(ControllerRig::JSON(stopped)["data"].contains("attestation"));
  // Close waits for the process to end: the editor has gone from the list.
  auto after = t.rig.studio->Studios(ctx());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // Stopping again changes nothing and still answers.
  auto twice = t.post("/v1/sessions/" + id + "/stop", Json{{"expected_generation", 1}});
  EXPECT_EQ(ControllerRig::JSON(twice)["status"], "stopped");
}

TEST(ControllerLifecycle, StopBodiesAndSessions) {
  Lifecycle t;
  // A starting session that was never launched, so close_studio later has nothing to close.
  const std::string starting = t.put([](session& s) { s.state = sessionState{stateKind::starting, 1, "", ""}; });
  const std::string failed =
      t.put([](session& s) { s.state = sessionState{stateKind::failed, 0, "", "native_bind_timeout"}; });
  struct Case {
    const char* what;
    std::string id;
    std::optional<std::string> body;
    int64_t status;
    std::string code;  // of a refusal
  } cases[] = {
      {"unknown session", "nope", R"({"expected_generation":1})", 404, "not_found"},
      {"unknown session, bad body too", "nope", R"([])", 404, "not_found"},
      {"no body", starting, std::nullopt, 400, "invalid_request"},
      {"generation missing", starting, R"({})", 400, "invalid_request"},
      {"generation a string", starting, R"({"expected_generation":"1"})", 400, "invalid_request"},
      {"generation a fraction", starting, R"({"expected_generation":1.5})", 400, "invalid_request"},
      {"close_studio not a boolean", starting, R"({"expected_generation":1,"close_studio":"yes"})", 400,
       "invalid_request"},
      {"stale generation", starting, R"({"expected_generation":2})", 409, "stale_generation"},
  };
  // Send takes an optional raw body, and nullopt sends none. The unknown-session cases answer 404
  // even with a malformed body, so the session is looked up before the body is checked.
  for (const Case& c : cases) {
    expectRefusal(t.rig.Send("POST", "/v1/sessions/" + c.id + "/stop", c.body), c.status, Json{{"code", c.code}},
                  c.what);
  }
  // Every refusal above must have left the starting session as it was.
  EXPECT_EQ(t.record(starting).state.kind, stateKind::starting) << "a refusal changed the session";

  // Never launched: close_studio closes nothing. A failed session stays failed.
  auto stopped = t.post("/v1/sessions/" + starting + "/stop", Json{{"expected_generation", 1.0}, {"close_studio", true}});
  EXPECT_EQ(ControllerRig::JSON(stopped)["status"], "stopped");
  auto kept = t.post("/v1/sessions/" + failed + "/stop", Json{{"expected_generation", 1}});
  // Stopping a failed session keeps it failed, and it keeps its diagnostic.
  EXPECT_EQ(ControllerRig::JSON(kept)["status"], "failed");
  EXPECT_EQ(ControllerRig::JSON(kept)["diagnostic"], "native_bind_timeout");
}

TEST(ControllerLifecycle, EndingDropsLeaseGrantsAndViewers) {
  auto view = std::make_shared<RecordingView>();
  Lifecycle t(viewing(view));
  const std::string a = t.put([](session& s) { s.state = sessionState{stateKind::starting, 1, "", ""}; });
  const std::string b = t.put([](session& s) { s.state = sessionState{stateKind::starting, 1, "", ""}; });
  t.in->Locked([&](records& r, after&) {
    // Session a gets a writer lease with fence 1, a grant tied to generation 1 and two viewers.
    // Session b gets a grant with no generation and one viewer. Only a's entries should go when a
    // stops.
    r.sessions.get(a)->writer = writer{"L1", 1, t.rig.Now() + 60000};
    r.sessions.get(a)->fence = 1;
    r.grants["tok-a"] = grant{a, 1, t.rig.Now() + 60000};
    r.grants["tok-b"] = grant{b, std::nullopt, t.rig.Now() + 60000};
    r.peers["peer-a1"] = a;
    r.peers["peer-a2"] = a;
    r.peers["peer-b1"] = b;
  });
  auto stopped = t.post("/v1/sessions/" + a + "/stop", Json{{"expected_generation", 1}});
  ASSERT_EQ(stopped.status, 200);
  const session s = t.record(a);
  EXPECT_EQ(s.state, (sessionState{stateKind::stopped, 0, "", ""}));
  EXPECT_FALSE(s.writer);
  // The writer is cleared, but the fence keeps its value.
  EXPECT_EQ(s.fence, 1) << "the fence is kept";
  t.in->Locked([&](records& r, after&) {
    EXPECT_FALSE(r.grants.contains("tok-a"));
    EXPECT_TRUE(r.grants.contains("tok-b"));
    EXPECT_EQ(r.peers, (std::unordered_map<std::string, std::string>{{"peer-b1", b}}));
  });
  // The view's lists are read under its own lock. They are sorted because the peers come from an
  // unordered_map, so the order of the Close calls is not fixed.
  std::lock_guard lock(view->mu);
  std::sort(view->closedPeers.begin(), view->closedPeers.end());
  EXPECT_EQ(view->closedPeers, (std::vector<std::string>{"peer-a1", "peer-a2"}));
}

TEST(ControllerLifecycle, PruningEndsExpiredSessionsAndDropsThemAnHourLater) {
  auto view = std::make_shared<RecordingView>();
  Lifecycle t(viewing(view));
  // The clock at creation; every expiry and drop time below is measured from it.
  const int64_t start = t.rig.Now();
  // Live until its expiry; with a lease, a grant and a viewer.
  const std::string live = t.put([&](session& s) {
    s.state = sessionState{stateKind::starting, start, "", ""};
    // Live expires at start+60000 ms. The failed one expires at start+120000 ms.
    s.expiresAt = start + 60000;
  });
  // Failed long ago, expiring later.
  const std::string failed = t.put([&](session& s) {
    s.state = sessionState{stateKind::failed, 0, "", "native_studio_closed"};
    s.expiresAt = start + 120000;
  });
  t.in->Locked([&](records& r, after&) {
    r.sessions.get(live)->writer = writer{"L1", 1, start + 600000};
    r.grants["tok"] = grant{live, 1, start + 600000};
    r.peers["peer-1"] = live;
  });

  t.rig.Advance(milliseconds(59999));
  // Any request runs the pruning. One millisecond before expiry, the live session is untouched and
  // no viewer was closed.
  EXPECT_EQ(t.get("/v1/profiles").status, 200);
  EXPECT_EQ(t.record(live).state.kind, stateKind::starting);
  EXPECT_TRUE(view->closedPeers.empty());

  // Its expiry passes: the next request's pruning ends it; its view still reads "expired".
  t.rig.Advance(milliseconds(1));
  auto read = t.rig.Send("GET", "/v1/sessions");
  ASSERT_EQ(read.status, 200);
  const session ended = t.record(live);
  // At exactly start+60000 ms the session ends as stopped with no diagnostic. Its lease, its only
  // grant and its viewer all go, yet its view and a later stop both read "expired".
  EXPECT_EQ(ended.state, (sessionState{stateKind::stopped, 0, "", ""}));
  EXPECT_FALSE(ended.writer);
  EXPECT_EQ(t.in->Locked([](records& r, after&) { return r.grants.size() + r.peers.size(); }), 0u);
  EXPECT_EQ(view->closedPeers, std::vector<std::string>{"peer-1"});
  const Json views = ControllerRig::JSON(read);
  EXPECT_EQ(views[0]["status"], "expired");
  EXPECT_EQ(views[0]["diagnostic"], nullptr);
  // The failed session is not ended by the pruning while its own expiry is still ahead.
  EXPECT_EQ(views[1]["status"], "failed");
  auto stop = t.post("/v1/sessions/" + live + "/stop", Json{{"expected_generation", 1}});
  EXPECT_EQ(ControllerRig::JSON(stop)["status"], "expired");

  // An hour after its expiry a session that is not live is dropped; not a moment before.
  t.rig.Advance(milliseconds(3600000));
  EXPECT_EQ(t.get("/v1/sessions/" + live).status, 200);
  t.rig.Advance(milliseconds(1));
  EXPECT_EQ(t.get("/v1/sessions/" + live).status, 404);
  EXPECT_EQ(t.get("/v1/sessions/" + failed).status, 200);
  // The failed session expired at start+120000. It is dropped at start+3720001, one millisecond
  // past the hour, and after that the records are empty.
  t.rig.Advance(milliseconds(60000));
  EXPECT_EQ(t.get("/v1/sessions/" + failed).status, 404);
  EXPECT_EQ(t.in->Locked([](records& r, after&) { return r.sessions.len(); }), 0u);
}

TEST(ControllerLifecycle, StopAllEndsEverySessionStopped) {
  auto view = std::make_shared<RecordingView>();
  Lifecycle t(viewing(view));
  const std::string ready = t.put();
  const std::string failed =
      t.put([](session& s) { s.state = sessionState{stateKind::failed, 0, "", "native_bind_timeout"}; });
  t.in->Locked([&](records& r, after&) {
    r.sessions.get(ready)->writer = writer{"L1", 1, t.rig.Now() + 60000};
    r.grants["tok"] = grant{ready, 1, t.rig.Now() + 60000};
    r.peers["peer-1"] = ready;
  });
  // Unlike the stop route, which leaves a failed session failed, StopAll ends both sessions as
  // stopped with no diagnostic. It also clears the lease, the grant and the viewer.
  t.rig.ctl->StopAll();
  for (const std::string& id : {ready, failed}) {
    EXPECT_EQ(t.record(id).state, (sessionState{stateKind::stopped, 0, "", ""})) << id;
  }
  EXPECT_FALSE(t.record(ready).writer);
  EXPECT_EQ(t.in->Locked([](records& r, after&) { return r.grants.size() + r.peers.size(); }), 0u);
  EXPECT_EQ(view->closedPeers, std::vector<std::string>{"peer-1"});
}

TEST(ControllerStudio, CloseEditorRefusals) {
  auto view = std::make_shared<RecordingView>();
  // The view is keyed by bare titles. The success tests show the editor named "Obby (placeId:
  // 1818)" resolving to k1 through the "Obby" entry.
  view->keys = {{"Obby", "k1"}, {"Tower", "k2"}};
  Lifecycle t(viewing(view));
  const Json obby = editor("w1", "156", "1818", "13058", "Obby (placeId: 1818)");
  // w1 is the session's own editor. w2 is of the same place but titled "Elsewhere", which no view
  // key matches.
  const Json plain = scene({obby, editor("w2", "156", "1818", "13058", "Elsewhere")});
  struct Case {
    const char* what;
    std::function<void(session&)> edit;
    Json scene;
    std::optional<std::string> body;
    int64_t status;
    std::string code;
    bool named = true;  // the refusal names the session
  } cases[] = {
      {"no body", {}, plain, std::nullopt, 400, "invalid_request", false},
      {"generation a string", {}, plain, R"({"expected_generation":"1"})", 400, "invalid_request", false},
      {"stale generation", {}, plain, R"({"expected_generation":2})", 409, "stale_generation"},
      {"managed inspection", [](session& s) { s.authorityMode = std::string(kManagedInspection); }, plain,
       R"({"expected_generation":1})", 409, "session_not_ready"},
      {"expired", [&](session& s) { s.expiresAt = t.rig.Now(); }, plain, R"({"expected_generation":1})", 409,
       "session_not_ready"},
      {"still starting", [](session& s) { s.state = sessionState{stateKind::starting, 1, "", ""}; }, plain,
       R"({"expected_generation":1})", 409, "session_not_ready"},
      {"failed", [](session& s) { s.state = sessionState{stateKind::failed, 0, "", "native_bind_timeout"}; }, plain,
       R"({"expected_generation":1})", 409, "session_not_ready"},
      {"an open-window target",
       [](session& s) {
         // The target is reset and made an open window on w1. close-editor refuses that kind of
         // target.
         s.target = target{};
         s.target.kind = targetKind::window;
         s.target.nativeID = "w1";
       },
       plain, R"({"expected_generation":1})", 409, "editor_close_target"},
      {"a close already running", [](session& s) { s.closeBusy = true; }, plain, R"({"expected_generation":1})", 409,
       "editor_close_busy"},
      {"the editor not listed", {}, scene({}), R"({"expected_generation":1})", 409, "editor_close_unverified"},
      {"two titles differing in case", {}, scene({obby, editor("w3", "", "", "", "", "OBBY")}),
       R"({"expected_generation":1})", 409, "editor_close_target"},
      {"the view finds no window", [](session& s) { s.state.nativeID = "w2"; }, plain, R"({"expected_generation":1})",
       409, "editor_close_target"},
      {"another account", [](session& s) { s.robloxUserID = "157"; }, plain, R"({"expected_generation":1})", 409,
       "editor_close_target"},
      {"another place", [](session& s) { s.target.universeID = "13059"; }, plain, R"({"expected_generation":1})", 409,
       "editor_close_target"},
      {"a file target on a cloud editor",
       [](session& s) {
         // A file target cannot match the cloud editor w1, which carries a place identity.
         s.target = target{};
         s.target.kind = targetKind::file;
         s.target.file = "Obby.rbxl";
         s.target.path = "/x/Obby.rbxl";
       },
       plain, R"({"expected_generation":1})", 409, "editor_close_target"},
  };
  for (const Case& c : cases) {
    // Each case puts a fresh session into the same rig. Earlier sessions stay in the records but
    // are never touched again.
    t.rig.Scene(c.scene);
    const std::string id = t.put(c.edit);
    auto r = t.rig.Send("POST", "/v1/sessions/" + id + "/close-editor", c.body);
    Json want{{"code", c.code}};
    // Refusals raised while checking the body carry no session id. All the others name the
    // session.
    if (c.named) want["session_id"] = id;
    expectRefusal(r, c.status, want, c.what);
    // A refusal must leave no close marks. closeBusy may stay set only in the case that set it
    // beforehand.
    const session after = t.record(id);
    EXPECT_FALSE(after.editorClosed) << c.what;
    EXPECT_TRUE(after.editorSent.empty()) << c.what;
    EXPECT_EQ(after.closeBusy, c.code == "editor_close_busy") << c.what << ": the busy mark was left set";
  }
  std::lock_guard lock(view->mu);
  // No case got as far as asking the view to close a window.
  EXPECT_TRUE(view->closeAsked.empty());
  expectRefusal(t.post("/v1/sessions/nope/close-editor", Json{{"expected_generation", 1}}), 404,
                Json{{"code", "not_found"}});
}

TEST(ControllerStudio, CloseEditorWithoutAViewPort) {
  Lifecycle t;
  t.rig.Scene(scene({editor("w1", "156", "1818", "13058", "Obby (placeId: 1818)")}));
  const std::string id = t.put();
  // With no view port, no window can be found, so the close is refused as a target problem.
  expectRefusal(t.post("/v1/sessions/" + id + "/close-editor", Json{{"expected_generation", 1}}), 409,
                Json{{"code", "editor_close_target"}, {"session_id", id}});
}

TEST(ControllerStudio, CloseEditorClosesAndConfirms) {
  auto view = std::make_shared<RecordingView>();
  view->keys = {{"Obby", "k1"}};
  Lifecycle t(viewing(view));
  const Json obby = editor("w1", "156", "1818", "13058", "Obby (placeId: 1818)");
  t.rig.Scene(scene({obby}));
  const std::string id = t.put();
  // A viewer of the session, which must be closed when the editor's closing ends it.
  t.in->Locked([&](records& r, after&) { r.peers["peer-1"] = id; });
  // The window goes as soon as it is asked to close.
  view->onClose = [&] {
    t.rig.Scene(scene({}));
    std::lock_guard lock(view->mu);
    view->gone.insert("k1");
  };
  const int64_t start = t.rig.Now();
  auto r = t.post("/v1/sessions/" + id + "/close-editor", Json{{"expected_generation", 1}});
  ASSERT_EQ(r.status, 200) << ControllerRig::Text(r);
  EXPECT_EQ(ControllerRig::Text(r), R"({"editor_closed":true,"generation":1,"id":")" + id + R"("})");
  // The close is confirmed without a single wait, so the controller's clock has not moved.
  EXPECT_EQ(t.waits, 0);
  EXPECT_EQ(t.rig.Now(), start);
  const session s = t.record(id);
  EXPECT_TRUE(s.editorClosed);
  EXPECT_FALSE(s.closeBusy);
  // The session records the native id it asked about and the view key it resolved to.
  EXPECT_EQ(s.editorSent, "w1");
  EXPECT_EQ(s.editorKey, "k1");
  EXPECT_EQ(s.state.kind, stateKind::stopped);
  EXPECT_EQ(view->closedPeers, std::vector<std::string>{"peer-1"});
  auto read = ControllerRig::JSON(t.get("/v1/sessions/" + id));
  EXPECT_EQ(read["status"], "stopped");
  // The record is stopped with no diagnostic of its own, yet the view reports native_studio_closed
  // after an editor close.
  EXPECT_EQ(read["diagnostic"], "native_studio_closed");
  // Asking again succeeds at once.
  EXPECT_EQ(t.post("/v1/sessions/" + id + "/close-editor", Json{{"expected_generation", 1}}).status, 200);
  // The repeat succeeds without asking the view to close again.
  EXPECT_EQ(view->closeAsked, std::vector<std::string>{"k1"});
}

TEST(ControllerStudio, CloseEditorPendingThenDone) {
  auto view = std::make_shared<RecordingView>();
  view->keys = {{"Obby", "k1"}};
  Lifecycle t(viewing(view));
  t.rig.Scene(scene({editor("w1", "156", "1818", "13058", "Obby (placeId: 1818)")}));
  const std::string id = t.put();
  const int64_t start = t.rig.Now();
  const auto began = std::chrono::steady_clock::now();

  // The window outlasts the 5 s wait, paced by the controller's clock.
  auto r = t.post("/v1/sessions/" + id + "/close-editor", Json{{"expected_generation", 1}});
  // k1 never goes gone, so the close gives up as pending.
  expectRefusal(r, 409, Json{{"code", "editor_close_pending"}, {"session_id", id}});
  EXPECT_EQ(t.rig.Now() - start, 5000);
  // The close waited 20 times, for 5000 ms of controller time in total, 250 ms a wait on average.
  // The real elapsed time stays under 4 s.
  EXPECT_EQ(t.waits, 20);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4)) << "the wait took real time";
  session s = t.record(id);
  EXPECT_EQ(s.editorSent, "w1");
  EXPECT_EQ(s.editorKey, "k1");
  EXPECT_FALSE(s.closeBusy);
  // A pending close leaves the session ready. It keeps the native id and key it sent, and it
  // clears the busy mark.
  EXPECT_EQ(s.state.kind, stateKind::ready);

  // While the helper does not confirm it gone, a vanished window fails nothing.
  t.rig.Scene(scene({}));
  // The window left the scene but the view has not confirmed it gone, so the refresh does not fail
  // the session.
  EXPECT_EQ(ControllerRig::JSON(t.get("/v1/sessions/" + id))["status"], "ready");
  // Confirmed gone: a second close-editor finishes at once.
  {
    // The gone set is shared with the controller's calls, so it is changed under the view's lock.
    std::lock_guard lock(view->mu);
    view->gone.insert("k1");
  }
  auto done = t.post("/v1/sessions/" + id + "/close-editor", Json{{"expected_generation", 1}});
  ASSERT_EQ(done.status, 200) << ControllerRig::Text(done);
  auto read = ControllerRig::JSON(t.get("/v1/sessions/" + id));
  EXPECT_EQ(read["status"], "stopped");
  EXPECT_EQ(read["diagnostic"], "native_studio_closed");
  // The finishing call confirms through the key kept from the first attempt and sends no second
  // close request.
  EXPECT_EQ(view->closeAsked, std::vector<std::string>{"k1"});
}

TEST(ControllerStudio, CloseEditorKeepsTheKeyOfTheFirstAttempt) {
  auto view = std::make_shared<RecordingView>();
  view->keys = {{"Obby", "k1"}};
  Lifecycle t(viewing(view));
  t.rig.Scene(scene({editor("w1", "156", "1818", "13058", "Obby (placeId: 1818)")}));
  const std::string id = t.put();
  expectRefusal(t.post("/v1/sessions/" + id + "/close-editor", Json{{"expected_generation", 1}}), 409,
                Json{{"code", "editor_close_pending"}, {"session_id", id}});
  // Another window now has that title: the key differs, so nothing is asked to close.
  {
    std::lock_guard lock(view->mu);
    // The same title now resolves to k9, not the k1 kept from the first attempt.
    view->keys["Obby"] = "k9";
  }
  expectRefusal(t.post("/v1/sessions/" + id + "/close-editor", Json{{"expected_generation", 1}}), 409,
                Json{{"code", "editor_close_target"}, {"session_id", id}});
  // The mismatch is refused before any close request, so only the first attempt's k1 was ever
  // asked to close.
  EXPECT_EQ(view->closeAsked, std::vector<std::string>{"k1"});
  // The window vanishes but the helper cannot confirm it: unverified.
  t.rig.Scene(scene({}));
  // The editor is no longer listed, but k1 was never reported gone, so the close cannot be
  // confirmed.
  expectRefusal(t.post("/v1/sessions/" + id + "/close-editor", Json{{"expected_generation", 1}}), 409,
                Json{{"code", "editor_close_unverified"}, {"session_id", id}});
}

}  // namespace
}  // namespace corvantis::controller
