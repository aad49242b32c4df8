// Connections, uploads, workspaces, windows and sessions over the real Studio port, with the
// stand-in StudioMCP reading a scene and the controller's clock moved by the tests.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "controller/answers.h"
#include "controller/sessions.h"
#include "testing/controller_rig.h"
#include "testing/forwarding_port.h"

namespace corvantis::controller {
namespace {

using testing::ControllerRig;
using Json = base::Json;
namespace fs = std::filesystem;

// Builds one Studio editor entry for a scene. An empty `user` leaves out the whole identity
// object, which gives an editor with no account or place, like w0 in the windows test. When `name`
// is empty, the identity's own name is "Obby"; otherwise the identity's name is "".
Json editor(std::string id, std::string user, std::string place, std::string universe, std::string name = "",
            std::string file = "") {
  // A non-empty `file` marks an editor opened from a file. w2 in the windows test is listed with
  // from_file true for that reason.
  Json e{{"id", id}, {"mode", "edit"}, {"file", file}, {"name", name}};
  if (!user.empty()) {
    e["identity"] = {{"userId", user},       {"placeId", place},       {"universeId", universe},
                     {"creatorId", "77"},    {"creatorType", "User"},  {"name", name.empty() ? "Obby" : ""}};
  }
  return e;
}
// Wraps the editors under "studios", the shape that rig.Scene is given throughout.
Json scene(std::vector<Json> editors) { return Json{{"studios", editors}}; }

// A place file's bytes: the binary form's mark, padded to `size`.
std::string place(size_t size = 64) {
  // The mark is eight bytes, and resize only pads, so a `size` below 8 returns the bare mark. For
  // example, place(12) is "<roblox!" followed by four 'x'.
  std::string p = "<roblox!";
  p.resize(std::max(size, p.size()), 'x');
  return p;
}

// Bundles a rig with the resource and lifecycle handlers installed. It keeps the Inside handed
// over by Plug so tests can read and check the controller's records under its lock.
class Resources {
 public:
  // `in` is declared before `rig`, so the optional already exists when the rig is built and the
  // install hook, whenever the rig runs it, can emplace into it. `this` is captured before
  // construction ends, but only `in` is touched, and only from the hook.
  explicit Resources(bool launch = false) : rig(options(this, launch)) {}

  static ControllerRig::Options options(Resources* self, bool launch) {
    ControllerRig::Options o;
    o.launch = launch;
    // Installs resources and lifecycle only. The hung-listing test builds its own rig with
    // sessions instead.
    o.install = [self](Controller& c) {
      InstallResources(c);
      InstallLifecycle(c);
      c.Plug([self](Inside in) { self->in.emplace(in); });
    };
    return o;
  }

  // Sends the body as JSON. Extra headers such as an idempotency key go through unchanged.
  contract::TunnelResponse post(const std::string& path, const Json& body,
                                std::map<std::string, std::string> headers = {}) {
    return rig.Send("POST", path, body, std::move(headers));
  }
  contract::TunnelResponse get(const std::string& path) { return rig.Send("GET", path); }

  // The default user "156" matches the userId of every editor the tests put in a scene, so
  // sessions on those places can be attested for this connection.
  std::string connect(const std::string& user = "156") {
    auto r = post("/v1/connections", Json{{"profile_id", ControllerRig::kProfile}, {"expected_roblox_user_id", user}});
    EXPECT_EQ(r.status, 200) << ControllerRig::Text(r);
    return ControllerRig::JSON(r)["id"].get<std::string>();
  }
  // Expects a 200 and returns the new workspace id from the answer's "id" field.
  std::string workspace(const Json& body) {
    auto r = post("/v1/workspaces", body);
    EXPECT_EQ(r.status, 200) << ControllerRig::Text(r);
    return ControllerRig::JSON(r)["id"].get<std::string>();
  }
  // The defaults match editor w1's identity (place 1818, universe 13058, creator 77), so a session
  // on the default cloud place finds that editor. Passing "1819" gives a place no editor has open.
  static Json cloud(std::string placeID = "1818", std::string universe = "13058") {
    return Json{{"kind", "live_cloud_place"},
                {"target", {{"place_id", placeID}, {"universe_id", universe}, {"creator", {{"type", "user"}, {"id", "77"}}}}}};
  }
  // `connection_id` and `workspace_id` are set after the extra fields, so they override any
  // same-named keys in `extra`.
  contract::TunnelResponse create(const std::string& conn, const std::string& ws, Json extra = Json::object()) {
    extra["connection_id"] = conn;
    extra["workspace_id"] = ws;
    return post("/v1/sessions", extra);
  }
  // A target kept for a workspace.
  target targetOf(const std::string& ws) {
    // Reads the stored target under the controller's lock and returns it by value, so the caller
    // holds no lock afterwards.
    return in->Locked([&](records& r, after&) { return r.workspaces.at(ws); });
  }

  std::optional<Inside> in;
  ControllerRig rig;
};

// Compares the whole JSON body, not just a code field, so any extra key in a refusal fails the
// check. `what` labels the case in failure messages.
void expectRefusal(const contract::TunnelResponse& r, int64_t status, const Json& body, const std::string& what = "") {
  EXPECT_EQ(r.status, status) << what << ": " << ControllerRig::Text(r);
  EXPECT_EQ(ControllerRig::JSON(r), body) << what;
}

TEST(ControllerResources, ProfileConnectAndLogout) {
  Resources t;
  auto profiles = t.get("/v1/profiles");
  EXPECT_EQ(profiles.status, 200);
  EXPECT_EQ(ControllerRig::Text(profiles),
            R"([{"id":"host_rig","slots":8,"capabilities":["templates","places","windows"]}])");

  // The user id is sent as "00156". The checks below show it is echoed and stored with its leading
  // zeros, not turned into a number.
  auto conn = t.post("/v1/connections", Json{{"profile_id", "host_rig"}, {"expected_roblox_user_id", "00156"}});
  ASSERT_EQ(conn.status, 200);
  const std::string id = ControllerRig::JSON(conn)["id"].get<std::string>();
  // The connection id is a 36-character string.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(ControllerRig::Text(conn),
            R"({"id":")" + id +
                R"(","generation":1,"status":"ready","data":{"profile_id":"host_rig","expected_roblox_user_id":"00156"}})");
  // The records map the connection id to the expected user id exactly as sent.
  EXPECT_EQ(t.in->Locked([&](records& r, after&) { return r.connections.at(id); }), "00156");

  // A well-formed body naming a profile the host lacks is a 409 conflict, not a 400 validation
  // failure.
  expectRefusal(t.post("/v1/connections", Json{{"profile_id", "host_other"}, {"expected_roblox_user_id", "1"}}), 409,
                Json{{"code", "profile_unknown"}});
  // Logout checks nothing, but a body must still be JSON.
  auto out = t.post("/v1/connections/unknown-conn/logout", Json::object());
  EXPECT_EQ(ControllerRig::Text(out), R"({"phase":"signed_out"})");
  // A logout with no body at all is accepted; only a body that fails to parse as JSON is refused.
  EXPECT_EQ(t.rig.Send("POST", "/v1/connections/c/logout").status, 200);
  // "{" is not valid JSON, so the request is refused with 400 before the logout is handled.
  EXPECT_EQ(t.rig.Send("POST", "/v1/connections/c/logout", std::optional<std::string>("{")).status, 400);
}

// Sends each malformed body and expects 400 invalid_request. Afterwards it checks that no
// connection, workspace or session was added. The limits these cases probe include: user ids of at
// most 20 digits, ids given as strings not numbers, a native id of at most 200 characters, an
// upload id of at most 100 characters, and an integral ttl from 60 to 86400 seconds.
TEST(ControllerResources, BadBodiesAreRefusedAndLeaveNoTrace) {
  Resources t;
  const std::string conn = t.connect();
  const std::string ws = t.workspace(Resources::cloud());
  struct Case {
    const char* what;
    std::string path;
    std::string body;
  } cases[] = {
      {"connect: not an object", "/v1/connections", R"([])"},
      {"connect: no profile", "/v1/connections", R"({"expected_roblox_user_id":"1"})"},
      {"connect: profile not a string", "/v1/connections", R"({"profile_id":1,"expected_roblox_user_id":"1"})"},
      {"connect: user id of 21 digits", "/v1/connections",
       R"({"profile_id":"host_rig","expected_roblox_user_id":"123456789012345678901"})"},
      {"connect: user id with a letter", "/v1/connections", R"({"profile_id":"host_rig","expected_roblox_user_id":"12a"})"},
      {"connect: user id a number", "/v1/connections", R"({"profile_id":"host_rig","expected_roblox_user_id":12})"},
      {"workspace: no body", "/v1/workspaces", ""},
      {"workspace: unknown kind", "/v1/workspaces", R"({"kind":"remote_place"})"},
      {"workspace: kind not a string", "/v1/workspaces", R"({"kind":1})"},
      {"workspace: place_id 0", "/v1/workspaces",
       R"({"kind":"live_cloud_place","target":{"place_id":"0","universe_id":"1","creator":{"type":"user","id":"1"}}})"},
      {"workspace: universe_id of 21 digits", "/v1/workspaces",
       R"({"kind":"live_cloud_place","target":{"place_id":"1","universe_id":"100000000000000000000","creator":{"type":"user","id":"1"}}})"},
      {"workspace: creator type team", "/v1/workspaces",
       R"({"kind":"live_cloud_place","target":{"place_id":"1","universe_id":"1","creator":{"type":"team","id":"1"}}})"},
      {"workspace: creator missing", "/v1/workspaces",
       R"({"kind":"live_cloud_place","target":{"place_id":"1","universe_id":"1"}})"},
      {"workspace: creator id not digits", "/v1/workspaces",
       R"({"kind":"live_cloud_place","target":{"place_id":"1","universe_id":"1","creator":{"type":"group","id":"x"}}})"},
      {"workspace: target not an object", "/v1/workspaces", R"({"kind":"live_cloud_place","target":"1"})"},
      {"workspace: native id empty", "/v1/workspaces", R"({"kind":"open_window","native_id":""})"},
      {"workspace: native id of 201", "/v1/workspaces",
       R"({"kind":"open_window","native_id":")" + std::string(201, 'w') + R"("})"},
      {"workspace: upload id of 101", "/v1/workspaces",
       R"({"kind":"local_place","place_upload":")" + std::string(101, 'u') + R"("})"},
      {"workspace: template not a string", "/v1/workspaces", R"({"kind":"local_template","template":null})"},
      {"session: no connection", "/v1/sessions", R"({"workspace_id":")" + ws + R"("})"},
      {"session: workspace a number", "/v1/sessions", R"({"connection_id":")" + conn + R"(","workspace_id":7})"},
      {"session: authority mode unknown", "/v1/sessions",
       R"({"connection_id":")" + conn + R"(","workspace_id":")" + ws + R"(","authority_mode":"owner"})"},
      {"session: ttl 59", "/v1/sessions",
       R"({"connection_id":")" + conn + R"(","workspace_id":")" + ws + R"(","ttl_seconds":59})"},
      {"session: ttl 86401", "/v1/sessions",
       R"({"connection_id":")" + conn + R"(","workspace_id":")" + ws + R"(","ttl_seconds":86401})"},
      {"session: ttl 1.5", "/v1/sessions",
       R"({"connection_id":")" + conn + R"(","workspace_id":")" + ws + R"(","ttl_seconds":1.5})"},
      {"session: ttl a string", "/v1/sessions",
       R"({"connection_id":")" + conn + R"(","workspace_id":")" + ws + R"(","ttl_seconds":"120"})"},
  };
  // The workspace count is taken before the bad requests, so the later check shows that none of
  // them created a workspace.
  const size_t workspaces = t.in->Locked([](records& r, after&) { return r.workspaces.size(); });
  for (const Case& c : cases) {
    // Each case carries its own idempotency key. No case can then be answered with an answer
    // stored for an earlier one, which would hide its own refusal.
    auto r = t.rig.Send("POST", c.path, c.body.empty() ? std::nullopt : std::optional<std::string>(c.body),
                        {{"idempotency-key", c.what}});
    expectRefusal(r, 400, Json{{"code", "invalid_request"}}, c.what);
  }
  // The only connection left is the one from connect(), and no session exists, because both
  // session bodies that passed validation are refused below with 404.
  t.in->Locked([&](records& r, after&) {
    EXPECT_EQ(r.connections.size(), 1u);
    EXPECT_EQ(r.workspaces.size(), workspaces);
    EXPECT_EQ(r.sessions.len(), 0u);
  });
  // These bodies are valid, so the unknown ids surface as 404 not_found rather than 400.
  expectRefusal(t.create("no-such-conn", ws), 404, Json{{"code", "not_found"}});
  expectRefusal(t.create(conn, "no-such-workspace"), 404, Json{{"code", "not_found"}});
  expectRefusal(t.get("/v1/connections/no-such-conn/signin"), 404, Json{{"code", "not_found"}});
}

TEST(ControllerResources, UploadsByTheirBytes) {
  Resources t;
  // A missing body and an empty body are both refused as place_empty with 422.
  expectRefusal(t.rig.Send("PUT", "/v1/places"), 422, Json{{"code", "place_empty"}});
  expectRefusal(t.rig.Send("PUT", "/v1/places", std::optional<std::string>("")), 422, Json{{"code", "place_empty"}});
  // "<roblox" is seven bytes without the '!', so it matches neither the binary mark nor an XML
  // root and is refused with 415.
  expectRefusal(t.rig.Send("PUT", "/v1/places", std::optional<std::string>("<roblox")), 415,
                Json{{"code", "unsupported_place_format"}});
  // 16777217 is one byte over 16 MiB (16 × 1048576), so it is refused with 413. 16777216 below is
  // exactly the largest size accepted.
  expectRefusal(t.rig.Send("PUT", "/v1/places", std::optional<std::string>(place(16777217))), 413,
                Json{{"code", "place_too_large"}});
  // A refused upload leaves the places folder absent or empty.
  EXPECT_FALSE(fs::exists(t.rig.Places()) && !fs::is_empty(t.rig.Places())) << "a refused upload left a file";

  auto big = t.rig.Send("PUT", "/v1/places", std::optional<std::string>(place(16777216)));
  ASSERT_EQ(big.status, 200) << ControllerRig::Text(big);
  const std::string id = ControllerRig::JSON(big)["id"].get<std::string>();
  EXPECT_EQ(ControllerRig::Text(big), R"({"id":")" + id + R"(","bytes":16777216,"format":"rbxl"})");

  // A UTF-8 byte-order mark and leading spaces before the XML root are accepted as rbxlx. The size
  // counts every byte sent: 3 mark bytes + 2 spaces + 29 for the XML = 34.
  auto xml = t.rig.Send("PUT", "/v1/places", std::optional<std::string>("\xEF\xBB\xBF  <roblox version=\"4\"></roblox>"));
  ASSERT_EQ(xml.status, 200);
  EXPECT_EQ(ControllerRig::JSON(xml)["format"], "rbxlx");
  EXPECT_EQ(ControllerRig::JSON(xml)["bytes"], 34);

  // The stored upload has a random eight-hex-digit name and lives under the places folder. It
  // expires 1800000 ms (30 minutes) after the upload, and its file is readable and writable by its
  // owner only.
  const upload u = t.in->Locked([&](records& r, after&) { return r.uploads.at(id); });
  EXPECT_TRUE(re2::RE2::FullMatch(u.file, "Place-[0-9a-f]{8}\\.rbxl")) << u.file;
  EXPECT_EQ(u.path, (fs::path(t.rig.Places()) / u.file).string());
  EXPECT_EQ(u.expiresAt, t.rig.Now() + 1800000);
  EXPECT_EQ(fs::file_size(u.path), 16777216u);
  EXPECT_EQ(fs::status(u.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Makes two uploads at the same moment. One is used one millisecond before its 30 minutes end; the
// other is still unused when the clock reaches the limit. The used upload's file survives, the
// unused one is deleted, and its id can no longer make a workspace.
TEST(ControllerResources, AnUploadUnusedForThirtyMinutesGoesWithItsFile) {
  Resources t;
  auto up = [&] {
    auto r = t.rig.Send("PUT", "/v1/places", std::optional<std::string>(place()));
    EXPECT_EQ(r.status, 200);
    const std::string id = ControllerRig::JSON(r)["id"].get<std::string>();
    // The path is read while the upload is still in the records, because the record is gone once
    // it is used or expires.
    return std::make_pair(id, t.in->Locked([&](records& rec, after&) { return rec.uploads.at(id).path; }));
  };
  const auto [kept, keptPath] = up();
  const auto [lost, lostPath] = up();

  // The first is taken just in time; the second expires with it unused.
  t.rig.Advance(std::chrono::milliseconds(1799999));
  t.workspace(Json{{"kind", "local_place"}, {"place_upload", kept}});
  // This brings the clock to exactly 1800000 ms after upload. The unused upload counts as expired
  // at that instant, not one millisecond later.
  t.rig.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(t.get("/v1/profiles").status, 200);  // any request prunes
  EXPECT_TRUE(fs::exists(keptPath));
  EXPECT_FALSE(fs::exists(lostPath));
  // No uploads remain: the kept one was consumed by its workspace, and the lost one was pruned.
  EXPECT_EQ(t.in->Locked([](records& r, after&) { return r.uploads.size(); }), 0u);
  // An expired upload gets the same 409 place_upload_used as one already used or never made.
  expectRefusal(t.post("/v1/workspaces", Json{{"kind", "local_place"}, {"place_upload", lost}}), 409,
                Json{{"code", "place_upload_used"}});
}

TEST(ControllerResources, WorkspaceKinds) {
  Resources t;
  auto up = t.rig.Send("PUT", "/v1/places", std::optional<std::string>(place()));
  const std::string upload = ControllerRig::JSON(up)["id"].get<std::string>();
  const controller::upload u = t.in->Locked([&](records& r, after&) { return r.uploads.at(upload); });

  // These are the targets each successful case must store. The cloud target leaves its kind at the
  // default, which the stored cloud target must equal.
  target file;
  file.kind = targetKind::file;
  file.file = u.file;
  file.path = u.path;
  target window;
  window.kind = targetKind::window;
  window.nativeID = std::string(200, 'w');
  target cloud;
  cloud.placeID = "1818";
  cloud.universeID = "13058";
  // The creator type "group" and id "0" are accepted as given, although place_id "0" is refused
  // among the bad bodies.
  cloud.creatorType = "group";
  cloud.creatorID = "0";
  struct Case {
    const char* what;
    Json body;
    int64_t status;
    std::string code;  // of a refusal
    std::optional<target> want;  // the target kept; none: checked below
  } cases[] = {
      {"uploaded place", Json{{"kind", "local_place"}, {"place_upload", upload}}, 200, "", file},
      {"the same upload again", Json{{"kind", "local_place"}, {"place_upload", upload}}, 409, "place_upload_used", {}},
      {"an upload never made", Json{{"kind", "local_place"}, {"place_upload", "nope"}}, 409, "place_upload_used", {}},
      {"open window", Json{{"kind", "open_window"}, {"native_id", std::string(200, 'w')}}, 200, "", window},
      {"cloud place",
       Json{{"kind", "live_cloud_place"},
            {"target", {{"place_id", "1818"}, {"universe_id", "13058"}, {"creator", {{"type", "group"}, {"id", "0"}}}}}},
       200, "", cloud},
      {"baseplate", Json{{"kind", "local_template"}, {"template", "baseplate"}}, 200, "", {}},
      {"another template", Json{{"kind", "local_template"}, {"template", "Baseplate"}}, 409, "host_target_unsupported",
       {}},
  };
  // Refusals are compared whole. Each success must echo only the kind under "data" and store the
  // expected target. The cases without `want` are baseplates, which are checked below.
  for (const Case& c : cases) {
    auto r = t.post("/v1/workspaces", c.body);
    if (c.status != 200) {
      expectRefusal(r, c.status, Json{{"code", c.code}}, c.what);
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.what << ": " << ControllerRig::Text(r);
    const std::string id = ControllerRig::JSON(r)["id"].get<std::string>();
    EXPECT_EQ(ControllerRig::Text(r), R"({"id":")" + id + R"(","generation":1,"status":"ready","data":{"kind":")" +
                                          c.body["kind"].get<std::string>() + R"("}})")
        << c.what;
    const target got = t.targetOf(id);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.what;
      continue;
    }
    // The baseplate is written afresh into the places folder.
    EXPECT_EQ(got.kind, targetKind::file);
    // The baseplate file gets a fresh random name, so two baseplate workspaces never share a file.
    EXPECT_TRUE(re2::RE2::FullMatch(got.file, "Baseplate-[0-9a-f]{8}\\.rbxlx")) << got.file;
    EXPECT_EQ(got.path, (fs::path(t.rig.Places()) / got.file).string());
    auto text = base::ReadFile(got.path);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("<roblox version=\"4\">"), std::string::npos);
  }
  // Two baseplate workspaces are given different paths, so each has its own copy written out.
  EXPECT_NE(t.targetOf(t.workspace(Json{{"kind", "local_template"}, {"template", "baseplate"}})).path,
            t.targetOf(t.workspace(Json{{"kind", "local_template"}, {"template", "baseplate"}})).path);
}

// Uses an editor w1 that has place 1818 open. A default session on it is ready and attested, with
// expires_at given in whole seconds. A managed session on place 1819, which no editor has open, is
// starting and has no attestation. Each session reads as expired from the moment its ttl runs out.
TEST(ControllerStudio, SessionViewsAndAttestation) {
  Resources t;
  t.rig.Scene(scene({editor("w1", "156", "1818", "13058", "Obby (placeId: 1818)")}));
  const std::string conn = t.connect();
  const std::string ws = t.workspace(Resources::cloud());
  // `start` is in milliseconds. The expiry fields below divide by 1000 with integer division, so
  // for example a start of 5500 ms gives a session expiry of (5500 + 3600000) / 1000 = 3605.
  const int64_t start = t.rig.Now();

  auto made = t.create(conn, ws);
  ASSERT_EQ(made.status, 200) << ControllerRig::Text(made);
  const std::string id = ControllerRig::JSON(made)["id"].get<std::string>();
  // With no ttl given, the session lasts 3600000 ms. Its attestation expires 60000 ms after the
  // start.
  const std::string ready =
      R"({"id":")" + id + R"(","generation":1,"status":"ready","diagnostic":null,"relaunches":0,)" +
      R"("data":{"profile_id":"host_rig","authority_mode":"full_studio","expires_at":)" +
      std::to_string((start + 3600000) / 1000) +
      R"(,"attestation":{"native_id":"w1","user_id":"156","place_id":"1818","universe_id":"13058",)" +
      R"("creator_id":"77","creator_type":"User","state":"edit","team_create_connected":false,"expires_at":)" +
      std::to_string((start + 60000) / 1000) + "}}}";
  EXPECT_EQ(ControllerRig::Text(made), ready);
  EXPECT_EQ(ControllerRig::Text(t.get("/v1/sessions/" + id)), ready);
  EXPECT_EQ(ControllerRig::Text(t.get("/v1/sessions")), "[" + ready + "]");

  // A managed session on another place, starting: no attestation; ttl 120.0 is 120 s.
  const std::string other = t.workspace(Resources::cloud("1819"));
  // A ttl of 120.0 is an integral value, so it is accepted like 120, unlike 1.5 in the bad bodies.
  auto second = t.create(conn, other, Json{{"authority_mode", "managed_inspection"}, {"ttl_seconds", 120.0}});
  ASSERT_EQ(second.status, 200) << ControllerRig::Text(second);
  const std::string id2 = ControllerRig::JSON(second)["id"].get<std::string>();
  const std::string starting = R"({"id":")" + id2 +
                               R"(","generation":1,"status":"starting","diagnostic":null,"relaunches":0,)" +
                               R"("data":{"profile_id":"host_rig","authority_mode":"managed_inspection","expires_at":)" +
                               std::to_string((start + 120000) / 1000) + "}}";
  EXPECT_EQ(ControllerRig::Text(second), starting);
  // The list holds both sessions, the first one created first.
  auto both = ControllerRig::JSON(t.get("/v1/sessions"));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["id"], id);
  EXPECT_EQ(both[1].dump(), Json::parse(starting).dump());

  // Past its expiry a session reads "expired", without an attestation, whatever its state.
  t.rig.Advance(std::chrono::milliseconds(120000));
  auto expired = ControllerRig::JSON(t.get("/v1/sessions/" + id2));
  EXPECT_EQ(expired["status"], "expired");
  // The total advance is now 3600000 ms, the first session's default ttl, so it too is expired at
  // the boundary. It loses its attestation even though its editor is still open.
  t.rig.Advance(std::chrono::milliseconds(3600000 - 120000));
  auto late = ControllerRig::JSON(t.get("/v1/sessions/" + id));
  EXPECT_EQ(late["status"], "expired");
  EXPECT_EQ(late["diagnostic"], nullptr);
  EXPECT_FALSE(late["data"].contains("attestation"));
  expectRefusal(t.get("/v1/sessions/unknown"), 404, Json{{"code", "not_found"}});
}

// Creates a session on place 1818 and checks that it blocks any second session on that place,
// whether through another workspace or through the open window it is bound to. It then checks that
// stopping or expiring it frees the place again.
TEST(ControllerStudio, OneLiveSessionPerPlace) {
  Resources t;
  t.rig.Scene(scene({editor("w1", "156", "1818", "13058")}));
  const std::string conn = t.connect();
  const std::string ws = t.workspace(Resources::cloud());
  auto first = t.create(conn, ws);
  ASSERT_EQ(first.status, 200);
  const std::string id = ControllerRig::JSON(first)["id"].get<std::string>();

  // The same target from another workspace, and the very window the first is bound to.
  expectRefusal(t.create(conn, t.workspace(Resources::cloud())), 409, Json{{"code", "place_open"}, {"session_id", id}});
  const std::string window = t.workspace(Json{{"kind", "open_window"}, {"native_id", "w1"}});
  // The window workspace for w1 is refused too, because w1 is the window the first session is
  // bound to.
  expectRefusal(t.create(conn, window), 409, Json{{"code", "place_open"}, {"session_id", id}});

  // The stop names generation 1, which is the session's generation from its creation answer.
  auto stopped = t.post("/v1/sessions/" + id + "/stop", Json{{"expected_generation", 1}});
  ASSERT_EQ(stopped.status, 200);
  // The new session has a new id and is ready again on the same editor.
  auto again = t.create(conn, ws);
  ASSERT_EQ(again.status, 200) << ControllerRig::Text(again);
  EXPECT_NE(ControllerRig::JSON(again)["id"], id);
  EXPECT_EQ(ControllerRig::JSON(again)["status"], "ready");

  // A session that expired holds its place no longer.
  t.rig.Advance(std::chrono::hours(1));
  EXPECT_EQ(t.create(conn, ws).status, 200);
}

// At the end, three sessions exist: the first on `ws`, one from the unkeyed request on `other`,
// and the one made by key k1. The repeated key k1 with another workspace returns k1's stored
// answer unchanged and adds none.
TEST(ControllerStudio, IdempotentCreationAnswersTheFirstAnswer) {
  Resources t;
  const std::string conn = t.connect();
  const std::string ws = t.workspace(Resources::cloud());
  const std::string other = t.workspace(Resources::cloud("1819"));
  auto first = t.create(conn, ws, Json::object());
  ASSERT_EQ(first.status, 200);
  // The same key with another body: the first answer, and no second session.
  auto again = t.post("/v1/sessions", Json{{"connection_id", conn}, {"workspace_id", other}});
  EXPECT_EQ(again.status, 200);
  auto keyed = [&](const std::string& w) {
    return t.post("/v1/sessions", Json{{"connection_id", conn}, {"workspace_id", w}}, {{"idempotency-key", "k1"}});
  };
  // Ninety minutes is past the default hour, so neither earlier session still holds its place. The
  // k1 creation on `ws` is therefore not refused as place_open.
  t.rig.Advance(std::chrono::minutes(90));  // both sessions expired
  auto k1 = keyed(ws);
  ASSERT_EQ(k1.status, 200);
  auto k2 = keyed(other);
  EXPECT_EQ(ControllerRig::Text(k2), ControllerRig::Text(k1));
  EXPECT_EQ(t.in->Locked([](records& r, after&) { return r.sessions.len(); }), 3u);
}

// Two connections expect users 156 and 157. Sign-in state and the windows list follow whatever
// scene is in place.
TEST(ControllerStudio, WindowsAndSignIn) {
  Resources t;
  const std::string conn = t.connect("156");
  const std::string stranger = t.connect("157");
  auto signIn = [&](const std::string& c) { return ControllerRig::Text(t.get("/v1/connections/" + c + "/signin")); };

  // With no scene set, there are no windows and the sign-in state is unknown.
  EXPECT_EQ(ControllerRig::Text(t.get("/v1/windows")), "[]");
  EXPECT_EQ(signIn(conn), R"({"signed_in":null,"state":"unknown"})");

  t.rig.Scene(scene({editor("w0", "", "", "", "Mystery"), editor("w1", "156", "1818", "13058", "Obby (placeId: 1818)"),
                     editor("w2", "156", "0", "0", "", "Baseplate.rbxlx")}));
  t.rig.Advance(std::chrono::seconds(3));
  const std::string ws = t.workspace(Resources::cloud());
  const std::string id = ControllerRig::JSON(t.create(conn, ws))["id"].get<std::string>();
  // w0 has no identity and is not listed. w1 shows the name "Obby" rather than the editor's full
  // name and carries the session bound to it. w2 was opened from a file and has no session.
  EXPECT_EQ(ControllerRig::Text(t.get("/v1/windows")),
            R"([{"native_id":"w1","name":"Obby","mode":"edit","user_id":"156","place_id":"1818",)"
            R"("universe_id":"13058","creator_id":"77","creator_type":"User","from_file":false,"session_id":")" +
                id +
                R"("},{"native_id":"w2","name":"Obby","mode":"edit","user_id":"156","place_id":"0","universe_id":"0",)"
                R"("creator_id":"77","creator_type":"User","from_file":true,"session_id":null}])");
  // The signed-in user 156 matches the first connection. The second connection expects 157, so it
  // reads as wrong_account.
  EXPECT_EQ(signIn(conn), R"({"signed_in":true,"state":"valid"})");
  EXPECT_EQ(signIn(stranger), R"({"signed_in":false,"state":"wrong_account"})");

  // An expired session is named by no window.
  t.rig.Advance(std::chrono::hours(1));
  // After an hour the session has expired, so w1 is listed again but names no session.
  EXPECT_EQ(ControllerRig::JSON(t.get("/v1/windows"))[0]["session_id"], nullptr);
}

TEST(ControllerStudio, AStudioCrashWhileListingIs503AndChangesNothing) {
  Resources t;
  t.rig.Scene(scene({editor("w1", "156", "1818", "13058")}));
  const std::string conn = t.connect();
  auto made = t.create(conn, t.workspace(Resources::cloud()));
  ASSERT_EQ(ControllerRig::JSON(made)["status"], "ready");
  const std::string id = ControllerRig::JSON(made)["id"].get<std::string>();
  // Reads the stored session state under the lock, so the test can compare it before and after the
  // failure.
  auto state = [&] { return t.in->Locked([&](records& r, after&) { return r.sessions.get(id)->state; }); };
  const sessionState before = state();
  // Studio crashes while listing its editors.
  Json crashing = scene({editor("w1", "156", "1818", "13058")});
  // This fault makes the listing call exit immediately.
  crashing["faults"] = Json::array({Json{{"tool", "list_roblox_studios"}, {"exitAfterMs", 0}}});
  t.rig.Scene(crashing);
  // Both reads need the editor list, so both are refused with 503.
  expectRefusal(t.get("/v1/sessions/" + id), 503, Json{{"code", "studio_unavailable"}});
  expectRefusal(t.get("/v1/windows"), 503, Json{{"code", "studio_unavailable"}});
  t.rig.Scene(scene({editor("w1", "156", "1818", "13058")}));
  // The scene is restored before the state is compared. The failed listings left the stored
  // session state as it was.
  EXPECT_EQ(state(), before);
  // The next request starts StudioMCP again.
  auto again = t.get("/v1/sessions/" + id);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(ControllerRig::JSON(again)["status"], "ready");
  EXPECT_EQ(ControllerRig::JSON(again)["data"]["attestation"]["native_id"], "w1");
}

// A Studio port that passes every call on to the real one and tells when a listing of the
// editors has begun and when it has come back.
class Watched final : public testing::ForwardingPort {
 public:
  using ForwardingPort::ForwardingPort;

  // Counts the call as entered before forwarding it and as returned after it comes back. While
  // entered exceeds returned, a listing is in progress.
  base::Result<std::vector<studio::Open>> Studios(const base::Context& ctx) override {
    change([](Watched& w) { ++w.entered; });
    auto r = real->Studios(ctx);
    change([](Watched& w) { ++w.returned; });
    return r;
  }

  // Waits (at most `bound`) until `n` listings have begun.
  bool waitEntered(int n, std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    // The predicate form of wait_for returns false if `bound` passes before `entered` reaches `n`,
    // and it rechecks the predicate after any spurious wakeup.
    return cv.wait_for(lock, bound, [&] { return entered >= n; });
  }
  int listingsReturned() {
    std::lock_guard lock(mu);
    return returned;
  }

 private:
  // Applies `f` under the mutex and then notifies after releasing it, so a woken waiter does not
  // immediately block on the lock again.
  template <typename F>
  void change(F f) {
    {
      std::lock_guard lock(mu);
      f(*this);
    }
    cv.notify_all();
  }

  // Guards both counters. The condition variable is signalled after every change to them.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int returned = 0;
};

// Makes the listing hang and checks three things. The read that needs the listing answers 503
// after the configured 1500 ms limit. Requests needing only the controller's lock are answered
// while the listing is still pending. The session's stored state is unchanged afterwards.
TEST(ControllerStudio, AHungEditorListIs503AfterItsLimitAndHoldsNoOtherRequestUp) {
  constexpr std::chrono::milliseconds kLimit{1500};
  std::shared_ptr<Watched> watched;
  std::optional<Inside> in;
  ControllerRig::Options o;
  o.limits.list = kLimit;
  // Wraps the port the rig builds, so every Studio call passes through Watched and can be counted.
  o.wrapStudio = [&](std::shared_ptr<studio::Port> real) {
    watched = std::make_shared<Watched>(std::move(real));
    return watched;
  };
  o.install = [&](Controller& c) {
    InstallSessions(c);
    c.Plug([&](Inside i) { in.emplace(i); });
  };
  ControllerRig rig(o);
  rig.Scene(scene({editor("w1", "156", "1818", "13058")}));
  auto conn = rig.Send("POST", "/v1/connections", Json{{"profile_id", "host_rig"}, {"expected_roblox_user_id", "156"}});
  auto ws = rig.Send("POST", "/v1/workspaces", Resources::cloud());
  auto made = rig.Send("POST", "/v1/sessions",
                       Json{{"connection_id", ControllerRig::JSON(conn)["id"]},
                            {"workspace_id", ControllerRig::JSON(ws)["id"]}});
  ASSERT_EQ(ControllerRig::JSON(made)["status"], "ready") << ControllerRig::Text(made);
  const std::string id = ControllerRig::JSON(made)["id"].get<std::string>();
  // The writer lease is taken before the hang, so it can be renewed during it.
  auto lease = rig.Send("POST", "/v1/sessions/" + id + "/writer-lease", Json{{"expected_generation", 1}});
  ASSERT_EQ(lease.status, 200) << ControllerRig::Text(lease);
  const std::string leaseID = ControllerRig::JSON(lease)["id"].get<std::string>();
  auto state = [&] { return in->Locked([&](records& r, after&) { return r.sessions.get(id)->state; }); };
  const sessionState before = state();

  // Studio stops answering the editor list.
  Json hung = scene({editor("w1", "156", "1818", "13058")});
  hung["faults"] = Json::array({Json{{"tool", "list_roblox_studios"}, {"hang", true}}});
  rig.Scene(hung);
  // Creating the session has already listed the editors, so this snapshot is the baseline that the
  // reader's listing must exceed.
  const int listed = watched->listingsReturned();
  contract::TunnelResponse waited;
  std::chrono::steady_clock::duration took{};
  std::thread reader([&] {
    const auto start = std::chrono::steady_clock::now();
    waited = rig.Send("GET", "/v1/sessions/" + id);
    took = std::chrono::steady_clock::now() - start;
  });
  // Blocks until the reader's own listing has begun, so the requests below are sent while it
  // hangs. The 30 s bound stops a hung wait from stalling the test forever.
  ASSERT_TRUE(watched->waitEntered(listed + 1, std::chrono::seconds(30)));

  // While the listing waits, requests that need only the controller's lock are answered.
  auto profiles = rig.Send("GET", "/v1/profiles");
  // Renewal names generation 1 and fence 1. The answer below shows the fence stays 1 after the
  // renewal.
  auto renewed = rig.Send("POST", "/v1/sessions/" + id + "/writer-lease/" + leaseID + "/renew",
                          Json{{"expected_generation", 1}, {"expected_fence", 1}});
  // This is checked before join: if the listing had already returned, the two answers above would
  // prove nothing about waiting.
  const bool stillWaiting = watched->listingsReturned() == listed;
  reader.join();
  EXPECT_TRUE(stillWaiting) << "a request waited for the Studio call to end";
  EXPECT_EQ(profiles.status, 200) << ControllerRig::Text(profiles);
  EXPECT_EQ(renewed.status, 200) << ControllerRig::Text(renewed);
  EXPECT_EQ(ControllerRig::JSON(renewed)["fence"], 1);

  expectRefusal(waited, 503, Json{{"code", "studio_unavailable"}});
  // The read must take at least the limit, allowing 100 ms of slack, and end well before 15 s.
  EXPECT_GE(took, kLimit - std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(15)) << "the limit, not the default 20 s, ended the wait";
  EXPECT_EQ(state(), before);

  // Once the scene answers again, the same session reads as ready.
  rig.Scene(scene({editor("w1", "156", "1818", "13058")}));
  auto again = rig.Send("GET", "/v1/sessions/" + id);
  EXPECT_EQ(ControllerRig::JSON(again)["status"], "ready") << ControllerRig::Text(again);
}

// Starts 24 creations at once, six on each of four places, and checks that each place gets exactly
// one session. Every refusal names the session that won its place.
TEST(ControllerStudio, ManyCreationsAtOnceMakeOneSessionPerPlace) {
  Resources t;
  const std::string conn = t.connect();
  constexpr int kPlaces = 4, kEach = 6;
  std::vector<std::string> workspaces;
  for (int p = 0; p < kPlaces; ++p) workspaces.push_back(t.workspace(Resources::cloud(std::to_string(100 + p))));

  std::vector<contract::TunnelResponse> answers(kPlaces * kEach);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPlaces * kEach; ++i) {
    // Thread i writes only answers[i], and all threads are joined before any answer is read. Its
    // workspace is i % 4, so each place gets six tries.
    threads.emplace_back([&, i] { answers[i] = t.create(conn, workspaces[i % kPlaces]); });
  }
  for (auto& th : threads) th.join();

  std::vector<std::set<std::string>> made(kPlaces), named(kPlaces);
  for (int i = 0; i < kPlaces * kEach; ++i) {
    const Json body = ControllerRig::JSON(answers[i]);
    if (answers[i].status == 200) {
      made[i % kPlaces].insert(body["id"].get<std::string>());
    } else {
      ASSERT_EQ(answers[i].status, 409) << ControllerRig::Text(answers[i]);
      EXPECT_EQ(body["code"], "place_open");
      named[i % kPlaces].insert(body["session_id"].get<std::string>());
    }
  }
  for (int p = 0; p < kPlaces; ++p) {
    // All the 200 answers for a place carry one id, and there is at least one.
    ASSERT_EQ(made[p].size(), 1u) << "place " << p;
    EXPECT_EQ(named[p], made[p]) << "every refusal names the one session";
  }
  // Four sessions in all confirm that no concurrent creation slipped a second session past the
  // place check.
  EXPECT_EQ(t.in->Locked([](records& r, after&) { return r.sessions.len(); }), static_cast<size_t>(kPlaces));
}

}  // namespace
}  // namespace corvantis::controller
