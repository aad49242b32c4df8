// The main road of the service to Studio through a paired `corvantis host run`: requests
// relayed by the stand-in service reach the controller, which works the stand-in StudioMCP
// server and its scene of open editors: profile, connection, upload, workspace, session,
// writer leases, the editor going away, a Studio crash and a replayed request.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "host_env.h"
#include "testing/devservice.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using e2e::HostEnv;
using e2e::RunningHost;
using e2e::SceneEditor;
using e2e::SessionsHost;
using Json = base::Json;

TEST(SessionsE2E, TheMainRoadThroughRelays) {
  SessionsHost t;
  t.Scene(Json{{"studios", {SceneEditor("e1", "1818", "Obby"), SceneEditor("e2", "2020", "Race"), SceneEditor("e3", "3030", "Maze")}}});
  ASSERT_TRUE(t.Start()) << (t.host ? t.host->Log() : "");

  // The profile, and the same capabilities in the hello.
  Json profiles = t.Relay("GET", "/v1/profiles");
  ASSERT_EQ(profiles["status"], 200) << profiles.dump();
  const Json capabilities = {"templates", "places", "windows"};
  EXPECT_EQ(profiles["json"], (Json::array({{{"id", "host_" + t.hostID}, {"slots", 8}, {"capabilities", capabilities}}})));
  Json hosts = t.svc.CallJSON("GET", "/dev/hosts");
  ASSERT_EQ(hosts["hosts"].size(), 1u) << hosts.dump();
  EXPECT_EQ(hosts["hosts"][0]["hello"]["capabilities"], capabilities) << hosts.dump();

  // Connection, an upload, a workspace on a place the scene shows, a session.
  Json conn = t.Relay("POST", "/v1/connections",
                      Json{{"profile_id", "host_" + t.hostID}, {"expected_roblox_user_id", "4242"}});
  ASSERT_EQ(conn["status"], 200) << conn.dump();
  const std::string connID = conn["json"]["id"];
  Json upload = t.Relay("PUT", "/v1/places", std::nullopt,
                        Json{{"bodyBase64", base::Base64Encode("<roblox version=\"4\"></roblox>", base::B64::Std)}});
  ASSERT_EQ(upload["status"], 200) << upload.dump();
  EXPECT_EQ(upload["json"]["format"], "rbxlx");
  Json ws = t.Relay("POST", "/v1/workspaces",
                    Json{{"kind", "live_cloud_place"},
                         {"target", {{"place_id", "2020"}, {"universe_id", "92020"}, {"creator", {{"type", "user"}, {"id", "4242"}}}}}});
  ASSERT_EQ(ws["status"], 200) << ws.dump();
  const Json create = {{"connection_id", connID}, {"workspace_id", ws["json"]["id"]}};
  Json session = t.Relay("POST", "/v1/sessions", create);
  ASSERT_EQ(session["status"], 200) << session.dump();
  const std::string id = session["json"]["id"];
  EXPECT_EQ(session["json"]["status"], "ready") << session.dump();
  EXPECT_EQ(session["json"]["data"]["attestation"]["native_id"], "e2") << session.dump();
  EXPECT_EQ(session["json"]["data"]["attestation"]["place_id"], "2020");

  Json again = t.Relay("POST", "/v1/sessions", create);
  EXPECT_EQ(again["status"], 409);
  EXPECT_EQ(again["json"], (Json{{"code", "place_open"}, {"session_id", id}}));
  Json windows = t.Relay("GET", "/v1/windows");
  ASSERT_EQ(windows["status"], 200) << windows.dump();
  ASSERT_EQ(windows["json"].size(), 3u) << windows.dump();
  EXPECT_EQ(windows["json"][1]["native_id"], "e2");
  EXPECT_EQ(windows["json"][1]["session_id"], id);
  EXPECT_TRUE(windows["json"][0]["session_id"].is_null());

  // Two leases: the first is fenced out.
  const std::string base = "/v1/sessions/" + id;
  Json l1 = t.Relay("POST", base + "/writer-lease", Json{{"expected_generation", 1}})["json"];
  Json l2 = t.Relay("POST", base + "/writer-lease", Json{{"expected_generation", 1}})["json"];
  EXPECT_EQ(l1["fence"], 1);
  EXPECT_EQ(l2["fence"], 2);
  Json lost = t.Relay("POST", base + "/access",
                      Json{{"expected_generation", 1}, {"lease_id", l1["id"]}, {"expected_lease_fence", 1}});
  EXPECT_EQ(lost["status"], 409);
  EXPECT_EQ(lost["json"], (Json{{"code", "writer_lease_lost"}, {"session_id", id}}));
  Json renew = t.Relay("POST", base + "/writer-lease/" + l1["id"].get<std::string>() + "/renew",
                       Json{{"expected_generation", 1}, {"expected_fence", 1}});
  EXPECT_EQ(renew["status"], 409);
  Json access = t.Relay("POST", base + "/access",
                        Json{{"expected_generation", 1}, {"lease_id", l2["id"]}, {"expected_lease_fence", 2}});
  EXPECT_EQ(access["status"], 200) << access.dump();
  EXPECT_EQ(access["bodyText"].get<std::string>().find(access["json"]["access_token"].get<std::string>()) !=
                std::string::npos,
            true);

  // A Studio crash while listing: unavailable, and the session is as it was once Studio is back.
  Json crashing = {{"studios", {SceneEditor("e1", "1818", "Obby"), SceneEditor("e2", "2020", "Race"), SceneEditor("e3", "3030", "Maze")}},
                   {"faults", {{{"tool", "list_roblox_studios"}, {"exitAfterMs", 0}}}}};
  t.Scene(crashing);
  Json down = t.Relay("GET", base);
  EXPECT_EQ(down["status"], 503) << down.dump();
  EXPECT_EQ(down["json"], (Json{{"code", "studio_unavailable"}}));
  t.Scene(Json{{"studios", {SceneEditor("e1", "1818", "Obby"), SceneEditor("e2", "2020", "Race"), SceneEditor("e3", "3030", "Maze")}}});
  Json back = t.Relay("GET", base);
  EXPECT_EQ(back["status"], 200) << back.dump();
  EXPECT_EQ(back["json"]["status"], "ready") << back.dump();

  // A replayed request is refused and changes nothing.
  Json replay = t.Relay("POST", "/dev/unused", std::nullopt, Json{{"replayOf", access["id"]}});
  EXPECT_EQ(replay["status"], 401) << replay.dump();

  // The bound editor goes: the session fails, and a stop leaves it failed.
  t.Scene(Json{{"studios", {SceneEditor("e1", "1818", "Obby"), SceneEditor("e3", "3030", "Maze")}}});
  Json gone = t.Relay("GET", base);
  EXPECT_EQ(gone["json"]["status"], "failed") << gone.dump();
  EXPECT_EQ(gone["json"]["diagnostic"], "native_studio_closed");
  EXPECT_EQ(t.Relay("POST", base + "/stop", Json{{"expected_generation", 1}})["json"]["status"], "failed");

  // A live session stops; a stale generation is refused.
  Json ws2 = t.Relay("POST", "/v1/workspaces", Json{{"kind", "open_window"}, {"native_id", "e1"}});
  Json second = t.Relay("POST", "/v1/sessions", Json{{"connection_id", connID}, {"workspace_id", ws2["json"]["id"]}});
  ASSERT_EQ(second["json"]["status"], "ready") << second.dump();
  const std::string base2 = "/v1/sessions/" + second["json"]["id"].get<std::string>();
  Json stale = t.Relay("POST", base2 + "/stop", Json{{"expected_generation", 2}});
  EXPECT_EQ(stale["status"], 409);
  EXPECT_EQ(stale["json"], (Json{{"code", "stale_generation"}}));
  Json stopped = t.Relay("POST", base2 + "/stop", Json{{"expected_generation", 1}});
  EXPECT_EQ(stopped["status"], 200) << stopped.dump();
  EXPECT_EQ(stopped["json"]["status"], "stopped");
}

}  // namespace
}  // namespace corvantis
