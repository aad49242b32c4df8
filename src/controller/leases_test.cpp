// Writer leases and access tokens over fences and the controller's clock.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "controller/answers.h"
#include "controller/sessions.h"
#include "testing/controller_rig.h"

namespace corvantis::controller {
namespace {

using testing::ControllerRig;
using Json = base::Json;

// A rig with the lease routes and, on the MCP route, a probe answering 200 when the
// request's bearer token is granted and 403 when not.
class Leases : public ::testing::Test {
 protected:
  Leases() : rig(options(this)) {}

  static ControllerRig::Options options(Leases* self) {
    ControllerRig::Options o;
    o.install = [self](Controller& c) {
      InstallLeases(c);
      c.Plug([&c, self](Inside in) {
        self->in.emplace(in);
        c.Install(Route::Mcp, [in](ctx& x) -> base::Result<contract::TunnelResponse> {
          const bool ok = in.Locked([&](records& r, after&) { return granted(r, in.Now(), x) != nullptr; });
          return respond(ok ? 200 : 403);
        });
      });
    };
    return o;
  }

  // A session made ready directly in the records, expiring `ttl` from now.
  std::string session(std::string_view mode = kFullStudio, stateKind kind = stateKind::ready,
                      std::chrono::milliseconds ttl = std::chrono::hours(1)) {
    const std::string id = "s" + std::to_string(++made);
    in->Locked([&](records& r, after&) {
      controller::session s;
      s.id = id;
      s.authorityMode = std::string(mode);
      s.expiresAt = rig.Now() + ttl.count();
      s.state.kind = kind;
      s.state.nativeID = kind == stateKind::ready ? "e1" : "";
      r.sessions.set(id, std::move(s));
    });
    return id;
  }

  contract::TunnelResponse lease(const std::string& s, Json body = Json{{"expected_generation", 1}}) {
    return rig.Send("POST", "/v1/sessions/" + s + "/writer-lease", body);
  }
  contract::TunnelResponse renew(const std::string& s, const Json& l) {
    return rig.Send("POST", "/v1/sessions/" + s + "/writer-lease/" + l["id"].get<std::string>() + "/renew",
                    Json{{"expected_generation", 1}, {"expected_fence", l["fence"]}});
  }
  contract::TunnelResponse access(const std::string& s, Json body, std::map<std::string, std::string> headers = {}) {
    return rig.Send("POST", "/v1/sessions/" + s + "/access", body, std::move(headers));
  }
  // Access under the lease `l`.
  contract::TunnelResponse accessWith(const std::string& s, const Json& l) {
    return access(s, Json{{"expected_generation", 1}, {"lease_id", l["id"]}, {"expected_lease_fence", l["fence"]}});
  }
  // Whether the MCP route of session `s` grants `authorization`.
  bool grants(const std::string& s, const std::string& authorization) {
    auto r = rig.Send("POST", "/v1/sessions/" + s + "/mcp", std::optional<std::string>("{}"),
                      {{"authorization", authorization}});
    EXPECT_TRUE(r.status == 200 || r.status == 403) << r.status;
    return r.status == 200;
  }
  static std::string bearer(const contract::TunnelResponse& a) {
    return "Bearer " + ControllerRig::JSON(a)["access_token"].get<std::string>();
  }
  static Json refusal(const contract::TunnelResponse& r) { return ControllerRig::JSON(r); }

  std::optional<Inside> in;
  ControllerRig rig;
  int made = 0;
};

TEST_F(Leases, ANewLeaseFencesOutTheOldOneAndItsTokens) {
  const std::string s = session();
  auto first = lease(s);
  ASSERT_EQ(first.status, 200) << ControllerRig::Text(first);
  const Json l1 = ControllerRig::JSON(first);
  EXPECT_EQ(l1["fence"], 1);
  EXPECT_EQ(l1["generation"], 1);
  EXPECT_EQ(l1["expires_at"], (rig.Now() + 60000) / 1000);
  EXPECT_EQ(l1["id"].get<std::string>().size(), 36u);
  const std::string token = bearer(accessWith(s, l1));
  EXPECT_TRUE(grants(s, token));

  const Json l2 = ControllerRig::JSON(lease(s));
  EXPECT_EQ(l2["fence"], 2);
  EXPECT_NE(l2["id"], l1["id"]);
  EXPECT_FALSE(grants(s, token)) << "the first lease's token outlived it";
  EXPECT_EQ(in->Locked([](records& r, after&) { return r.grants.size(); }), 0u) << "a new lease drops every grant";
  for (const auto& r : {accessWith(s, l1), renew(s, l1)}) {
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(refusal(r), (Json{{"code", "writer_lease_lost"}, {"session_id", s}}));
  }
  EXPECT_EQ(renew(s, l2).status, 200);
  EXPECT_TRUE(grants(s, bearer(accessWith(s, l2))));
}

TEST_F(Leases, ALeaseLivesSixtySecondsFromEachRenewal) {
  const std::string s = session();
  const Json l = ControllerRig::JSON(lease(s));
  const std::string token = bearer(accessWith(s, l));
  rig.Advance(std::chrono::seconds(59));
  auto renewed = renew(s, l);
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(ControllerRig::JSON(renewed)["fence"], 1);
  EXPECT_EQ(ControllerRig::JSON(renewed)["expires_at"], (rig.Now() + 60000) / 1000);
  rig.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(grants(s, token)) << "a renewal keeps the lease's tokens";
  rig.Advance(std::chrono::seconds(1));
  // The lease ran out: its token stops at once, though the token itself lives 300 s.
  EXPECT_FALSE(grants(s, token));
  EXPECT_EQ(renew(s, l).status, 409);
  EXPECT_EQ(accessWith(s, l).status, 409);
  EXPECT_EQ(ControllerRig::JSON(lease(s))["fence"], 2);
}

TEST_F(Leases, AccessByAuthorityMode) {
  const std::string full = session(kFullStudio);
  const std::string managed = session(kManagedInspection);
  const Json bare{{"expected_generation", 1}};

  auto noLease = access(full, bare);
  EXPECT_EQ(noLease.status, 409);
  EXPECT_EQ(refusal(noLease), (Json{{"code", "writer_lease_lost"}, {"session_id", full}}));
  const Json l = ControllerRig::JSON(lease(full));
  for (const Json& wrong : {Json{{"expected_generation", 1}, {"lease_id", l["id"]}},
                            Json{{"expected_generation", 1}, {"lease_id", "other"}, {"expected_lease_fence", 1}},
                            Json{{"expected_generation", 1}, {"lease_id", l["id"]}, {"expected_lease_fence", 2}}}) {
    EXPECT_EQ(access(full, wrong).status, 409) << wrong.dump();
  }

  auto leaseManaged = lease(managed);
  EXPECT_EQ(leaseManaged.status, 409);
  EXPECT_EQ(refusal(leaseManaged), (Json{{"code", "authority_mode"}})) << "no session id with authority_mode";
  auto token = access(managed, bare);
  ASSERT_EQ(token.status, 200);
  const Json view = ControllerRig::JSON(token);
  EXPECT_EQ(view["access_token"].get<std::string>().size(), 43u);
  EXPECT_EQ(view["expires_at"], (rig.Now() + 300000) / 1000);
  EXPECT_EQ(view["generation"], 1);
  EXPECT_TRUE(grants(managed, bearer(token)));
  // A managed token has no lease to lose: it lasts its own time.
  rig.Advance(std::chrono::seconds(299));
  EXPECT_TRUE(grants(managed, bearer(token)));
  rig.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(grants(managed, bearer(token)));
}

TEST_F(Leases, TokenLifetimeIsBoundedByTheSession) {
  const std::string s = session(kManagedInspection, stateKind::ready, std::chrono::seconds(100));
  auto a = access(s, Json{{"expected_generation", 1}, {"ttl_seconds", 600}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(ControllerRig::JSON(a)["expires_at"], (rig.Now() + 100000) / 1000);
  const std::string other = session(kManagedInspection);
  auto b = access(other, Json{{"expected_generation", 1}, {"ttl_seconds", 30}});
  EXPECT_EQ(ControllerRig::JSON(b)["expires_at"], (rig.Now() + 30000) / 1000);
}

TEST_F(Leases, GrantedOnlyForExactlyTheBearerTokenOfThisSession) {
  const std::string s = session(kManagedInspection);
  const std::string other = session(kManagedInspection);
  const std::string token = ControllerRig::JSON(access(s, Json{{"expected_generation", 1}}))["access_token"];
  EXPECT_TRUE(grants(s, "Bearer " + token));
  const struct {
    std::string session, authorization;
  } refused[] = {
      {other, "Bearer " + token},  // another session's route
      {s, "bearer " + token},
      {s, "Bearer  " + token},
      {s, "Bearer " + token + " "},
      {s, "Bearer " + token + "\n"},
      {s, "Bearer "},
      {s, token},
      {s, "Bearer " + token.substr(1)},
      {s, "Bearer forged-" + token},
  };
  for (const auto& c : refused) EXPECT_FALSE(grants(c.session, c.authorization)) << c.authorization;
}

TEST_F(Leases, SameAccessKeyGivesTheSameToken) {
  const std::string s = session(kManagedInspection);
  const Json body{{"expected_generation", 1}};
  auto a = access(s, body, {{"idempotency-key", "k1"}});
  auto b = access(s, body, {{"idempotency-key", "k1"}});
  auto c = access(s, body, {{"idempotency-key", "k2"}});
  EXPECT_EQ(ControllerRig::Text(a), ControllerRig::Text(b));
  EXPECT_NE(ControllerRig::Text(a), ControllerRig::Text(c));
}

TEST_F(Leases, SessionRefusals) {
  const std::string starting = session(kFullStudio, stateKind::starting);
  const std::string expired = session(kFullStudio, stateKind::ready, std::chrono::seconds(10));
  const std::string ready = session();
  rig.Advance(std::chrono::seconds(10));
  const struct {
    std::string session;
    Json body;
    int64_t status;
    Json refusal;
  } cases[] = {
      {"nobody", Json{{"expected_generation", 1}}, 404, Json{{"code", "not_found"}}},
      {ready, Json{{"expected_generation", 2}}, 409, Json{{"code", "stale_generation"}, {"session_id", ready}}},
      {starting, Json{{"expected_generation", 1}}, 409, Json{{"code", "session_not_ready"}, {"session_id", starting}}},
      {expired, Json{{"expected_generation", 1}}, 409, Json{{"code", "session_not_ready"}, {"session_id", expired}}},
  };
  for (const auto& c : cases) {
    for (const auto& r : {lease(c.session, c.body), access(c.session, c.body)}) {
      EXPECT_EQ(r.status, c.status) << c.session;
      EXPECT_EQ(refusal(r), c.refusal) << c.session;
    }
  }
}

TEST_F(Leases, BadBodiesAreInvalidRequests) {
  const std::string s = session();
  const Json l = ControllerRig::JSON(lease(s));
  const std::string renewPath = "/v1/sessions/" + s + "/writer-lease/" + l["id"].get<std::string>() + "/renew";
  const struct {
    std::string path;
    std::string body;
  } cases[] = {
      {"/writer-lease", "[]"},
      {"/writer-lease", "{}"},
      {"/writer-lease", R"({"expected_generation":"1"})"},
      {"/writer-lease", R"({"expected_generation":1.5})"},
      {"renew", R"({"expected_generation":1})"},
      {"renew", R"({"expected_generation":1,"expected_fence":"1"})"},
      {"/access", R"({"expected_generation":1,"ttl_seconds":29})"},
      {"/access", R"({"expected_generation":1,"ttl_seconds":601})"},
      {"/access", R"({"expected_generation":1,"lease_id":5})"},
      {"/access", R"({"expected_generation":1,"lease_id":"x","expected_lease_fence":"1"})"},
      {"/access", R"({"ttl_seconds":300})"},
  };
  for (const auto& c : cases) {
    const std::string path = c.path == "renew" ? renewPath : "/v1/sessions/" + s + c.path;
    auto r = rig.Send("POST", path, std::optional<std::string>(c.body));
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(refusal(r), (Json{{"code", "invalid_request"}})) << c.body;
  }
  // 120.0 is a whole number.
  EXPECT_EQ(access(s, Json::parse(R"({"expected_generation":1.0,"ttl_seconds":120.0,"lease_id":")" +
                                   l["id"].get<std::string>() + R"(","expected_lease_fence":1})"))
                .status,
            200);
}

TEST_F(Leases, AReplayedLeaseIsNotTakenTwice) {
  const std::string s = session();
  const auto req = ControllerRig::Signed(
      rig.Request("POST", "/v1/sessions/" + s + "/writer-lease", std::optional<std::string>(R"({"expected_generation":1})")));
  EXPECT_EQ(ControllerRig::JSON(rig.ctl->Handle(req))["fence"], 1);
  EXPECT_EQ(rig.ctl->Handle(req).status, 401);
  EXPECT_EQ(ControllerRig::JSON(lease(s))["fence"], 2);
}

TEST_F(Leases, GrantsAreDroppedOncePastTheirExpiry) {
  const std::string s = session(kManagedInspection);
  access(s, Json{{"expected_generation", 1}, {"ttl_seconds", 30}});
  access(s, Json{{"expected_generation", 1}, {"ttl_seconds", 600}});
  const auto count = [&] { return in->Locked([](records& r, after&) { return r.grants.size(); }); };
  EXPECT_EQ(count(), 2u);
  rig.Advance(std::chrono::seconds(30));
  lease(s);  // any verified request prunes
  EXPECT_EQ(count(), 1u);
}

// Many writers at once: every lease gets its own fence, only the newest renews, and only
// tokens under the newest lease are granted.
TEST_F(Leases, ConcurrentWritersGetDistinctFences) {
  const std::string s = session();
  constexpr int kWriters = 16;
  std::vector<Json> leases(kWriters);
  std::vector<std::string> tokens(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        leases[i] = ControllerRig::JSON(lease(s));
        auto a = accessWith(s, leases[i]);
        if (a.status == 200) tokens[i] = bearer(a);
        grants(s, "Bearer nothing");
      });
    }
  }
  std::set<int64_t> fences;
  const Json* newest = nullptr;
  for (const Json& l : leases) {
    fences.insert(l["fence"].get<int64_t>());
    if (newest == nullptr || l["fence"] > (*newest)["fence"]) newest = &l;
  }
  EXPECT_EQ(fences.size(), static_cast<size_t>(kWriters));
  EXPECT_EQ(*fences.rbegin(), kWriters);
  for (int i = 0; i < kWriters; ++i) {
    const bool isNewest = &leases[i] == newest;
    EXPECT_EQ(renew(s, leases[i]).status, isNewest ? 200 : 409);
    if (!tokens[i].empty()) {
      EXPECT_EQ(grants(s, tokens[i]), isNewest);
    }
  }
}

}  // namespace
}  // namespace corvantis::controller
