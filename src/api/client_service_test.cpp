// The service client against the stand-in service (tools/devservice), started as a
// child process and reached over real HTTP on loopback.
#include <gtest/gtest.h>

#include <future>

#include "api/client.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "contract/ids.h"
#include "contract/tunnel_signature.h"
#include "testing/devservice.h"
#include "testing/temp_dir.h"

namespace corvantis::api {
namespace {

using testing::DevService;

// A host paired with the stand-in: its credentials and a client.
struct PairedHost {
  credentials::Credentials creds;
  std::shared_ptr<Client> client;
};

contract::PairStartInput startInput(const credentials::Credentials& c) {
  return contract::PairStartInput{contract::kProtocol, c.PublicKey, "Test PC", std::string(contract::kPlatform),
                                  "1.2.3"};
}

// Runs the whole pairing (start, approval by user code as roblox_user, then claim) and fills
// creds.Paired from the claim so later calls can mint tokens. It uses EXPECT, because ASSERT
// cannot be used in a function that returns a value. On failure it returns early with Paired
// unset, which each caller checks with ASSERT_TRUE(h.creds.Paired).
PairedHost pair(const DevService& svc, const std::string& roblox_user = "123") {
  PairedHost h;
  auto c = Client::New(svc.Origin(), "1.2.3");
  EXPECT_TRUE(c);
  h.client = *c;
  auto creds = credentials::New(h.client->Origin());
  EXPECT_TRUE(creds);
  h.creds = *creds;
  auto ctx = base::Context::Background();
  auto start = h.client->PairStart(ctx, startInput(h.creds));
  EXPECT_TRUE(start) << start.error().message();
  if (!start) return h;
  EXPECT_FALSE(svc.Approve(start->userCode, roblox_user).empty());
  auto claim = h.client->Claim(ctx, start->pairingId, h.creds);
  EXPECT_TRUE(claim && claim->State == ClaimState::Claimed);
  if (!claim) return h;
  h.creds.Paired = credentials::Paired{claim->Claimed.hostId, claim->Claimed.controlToken,
                                       claim->Claimed.robloxUserId, "2025-03-01T09:30:05.123Z"};
  return h;
}

contract::HelloInput helloInput() {
  contract::HelloInput in;
  in.protocol = contract::kProtocol;
  in.version = "1.2.3";
  in.capabilities = {"sessions"};
  in.studio.available = true;
  return in;
}

// Passes only when the result failed with a service Error of this code and HTTP status; a failure
// of any other kind stops the test and prints its message.
template <typename R>
void expectError(const R& r, std::string_view code, int status) {
  ASSERT_FALSE(r);
  auto e = AsError(r.error());
  ASSERT_TRUE(e) << r.error().message();
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Status, status);
}

TEST(ApiService, PairingFromCodeToClaim) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  auto c = *Client::New(svc.Origin(), "1.2.3");
  auto creds = *credentials::New(c->Origin());
  auto ctx = base::Context::Background();
  auto start = c->PairStart(ctx, startInput(creds));
  ASSERT_TRUE(start) << start.error().message();
  // The client keeps the code without dashes, which here is 8 characters.
  EXPECT_EQ(start->userCode.size(), 8u);
  EXPECT_TRUE(start->verificationUrl.starts_with(svc.Origin() + "/pair?code="));

  // The development surface lists exactly one pending pairing, and it carries the public key and
  // name sent by startInput.
  auto pending = svc.CallJSON("GET", "/dev/pairings");
  ASSERT_EQ(pending["pairings"].size(), 1u);
  EXPECT_EQ(pending["pairings"][0]["userCode"], start->userCode);
  EXPECT_EQ(pending["pairings"][0]["publicKey"], creds.PublicKey);
  EXPECT_EQ(pending["pairings"][0]["name"], "Test PC");

  // Before approval the service answers 202, which Claim reports as Pending.
  auto claim = c->Claim(ctx, start->pairingId, creds);
  ASSERT_TRUE(claim) << claim.error().message();
  EXPECT_EQ(claim->State, ClaimState::Pending);

  // Another key cannot claim this pairing.
  auto stranger = *credentials::New(c->Origin());
  // The stranger's assertion is signed by a key the pairing does not know; refusal takes
  // invalid_assertion from the 401 body.
  expectError(c->Claim(ctx, start->pairingId, stranger), "invalid_assertion", 401);

  // The code is approved in its written form, in any case.
  std::string host_id = svc.Approve(base::ToLowerASCII(contract::FormatUserCode(start->userCode)), "987");
  ASSERT_FALSE(host_id.empty());
  claim = c->Claim(ctx, start->pairingId, creds);
  ASSERT_TRUE(claim) << claim.error().message();
  ASSERT_EQ(claim->State, ClaimState::Claimed);
  EXPECT_EQ(claim->Claimed.hostId, host_id);
  EXPECT_EQ(claim->Claimed.robloxUserId, "987");
  // The control token must be at least 32 characters long.
  EXPECT_GE(claim->Claimed.controlToken.size(), 32u);
  // A claimed pairing no longer appears among the pending ones.
  EXPECT_EQ(svc.CallJSON("GET", "/dev/pairings")["pairings"].size(), 0u);

  // A denied code is gone; so is a pairing the service never made.
  auto start2 = c->PairStart(ctx, startInput(creds));
  ASSERT_TRUE(start2);
  // Denying answers 204 with no body.
  EXPECT_EQ(svc.Call("POST", "/dev/deny", R"({"userCode":")" + start2->userCode + "\"}").status, 204);
  claim = c->Claim(ctx, start2->pairingId, creds);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->State, ClaimState::Gone);
  // Claim escapes this id into the path, and the service answers 410 for it too.
  claim = c->Claim(ctx, "never_made_by_it", creds);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->State, ClaimState::Gone);
}

TEST(ApiService, HelloPollRelayAndAnswer) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  PairedHost h = pair(svc);
  ASSERT_TRUE(h.creds.Paired);
  const std::string host_id = h.creds.Paired->HostID;
  auto ctx = base::Context::Background();

  auto hello = h.client->Hello(ctx, h.creds, helloInput());
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->hostId, host_id);
  EXPECT_EQ(hello->protocol, 1);
  ASSERT_TRUE(hello->account);
  auto hosts = svc.CallJSON("GET", "/dev/hosts")["hosts"];
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["hostId"], host_id);
  EXPECT_TRUE(hosts[0]["lastHelloAt"].is_string());
  EXPECT_EQ(hosts[0]["hello"]["capabilities"][0], "sessions");

  // A person relays a request; the host polls it, checks its signature and answers.
  for (std::string signature : {"good", "bad", "none"}) {
    base::Json relay = {{"method", "POST"},
                        {"path", "/v1/sessions?x=1"},
                        {"headers", {{"content-type", "application/json"}}},
                        {"body", R"({"a":1})"},
                        {"signature", signature}};
    // The relay call waits for the host's answer, so it runs on another thread while this one
    // polls and responds; answer.get() then yields what the relaying side received.
    auto answer = std::async(std::launch::async, [&] {
      return svc.CallJSON("POST", "/dev/hosts/" + host_id + "/relay", base::DumpCompact(relay));
    });
    auto polled = h.client->Poll(ctx, h.creds);
    ASSERT_TRUE(polled) << polled.error().message();
    ASSERT_EQ(polled->size(), 1u);
    const contract::TunnelRequest& req = (*polled)[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/sessions?x=1");
    // The relayed body arrives base64 encoded with the standard alphabet.
    EXPECT_EQ(base::Base64Decode(*req.body, base::B64::Std), R"({"a":1})");
    auto deadline = base::ParseRFC3339(req.deadline);
    ASSERT_TRUE(deadline);
    // The deadline must still lie ahead when the request is polled.
    EXPECT_GT(*deadline, base::UnixMillis());
    // The header is recomputed from the control token and the polled request: "good" must equal
    // it, "bad" must be present but differ, and "none" must carry no header at all.
    const std::string expected = contract::TunnelSignatureHeader(h.creds.Paired->ControlToken, req);
    auto header = req.headers.find(std::string(contract::kSignatureHeader));
    if (signature == "none") {
      EXPECT_EQ(header, req.headers.end());
    } else {
      ASSERT_NE(header, req.headers.end());
      EXPECT_EQ(header->second == expected, signature == "good");
    }

    contract::TunnelResponse resp{201, {{"content-type", "application/json"}},
                                  base::Base64Encode(R"({"ok":true})", base::B64::Std)};
    ASSERT_TRUE(h.client->Respond(ctx, req.id, resp, h.creds));
    auto got = answer.get();
    // The relaying side gets back the status, the headers and the decoded body that the host sent.
    EXPECT_EQ(got["status"], 201);
    EXPECT_EQ(got["headers"]["content-type"], "application/json");
    EXPECT_EQ(got["bodyText"], R"({"ok":true})");
    // A second answer is refused with 410, which still counts as delivered.
    EXPECT_TRUE(h.client->Respond(ctx, req.id, resp, h.creds));
  }
}

TEST(ApiService, RevokedHostAndInjectedFaults) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  PairedHost h = pair(svc);
  ASSERT_TRUE(h.creds.Paired);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(h.client->Hello(ctx, h.creds, helloInput()));

  // One poll is made to fail with 503 and body code busy; refusal takes that code, and the error
  // counts as transient.
  EXPECT_EQ(svc.Call("POST", "/dev/faults", R"({"call":"poll","status":503,"count":1,"body":"{\"code\":\"busy\"}"})")
                .status,
            204);
  auto r = h.client->Poll(ctx, h.creds);
  expectError(r, "busy", 503);
  EXPECT_TRUE(IsTransient(r.error()));

  EXPECT_EQ(svc.Call("POST", "/dev/faults", R"({"call":"hello","status":302,"count":1})").status, 204);
  // send turns the injected 302 into redirected before Hello looks at the status.
  expectError(h.client->Hello(ctx, h.creds, helloInput()), "redirected", 302);

  EXPECT_EQ(svc.Call("POST", "/dev/protocol", R"({"protocol":2})").status, 204);
  // Protocol 2 passes, since Hello refuses only a protocol below 1.
  auto hello = h.client->Hello(ctx, h.creds, helloInput());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->protocol, 2);

  EXPECT_EQ(svc.Call("POST", "/dev/hosts/" + h.creds.Paired->HostID + "/revoke").status, 204);
  auto revoked = h.client->Hello(ctx, h.creds, helloInput());
  // A revoked host gets 403 host_revoked, which is not transient.
  expectError(revoked, "host_revoked", 403);
  EXPECT_FALSE(IsTransient(revoked.error()));
}

// The origins hello announces start as the --input-origin list; the development surface
// replaces them for the hellos after it, and refuses a list it cannot announce.
TEST(ApiService, InputOriginsFromTheFlagsAndTheDevelopmentSurface) {
  DevService svc({"--input-origin", "https://127.0.0.1:8443", "--input-origin", "https://localhost:8443"});
  ASSERT_TRUE(svc.ok());
  PairedHost h = pair(svc);
  ASSERT_TRUE(h.creds.Paired);
  auto ctx = base::Context::Background();
  auto origins = [&] {
    auto hello = h.client->Hello(ctx, h.creds, helloInput());
    EXPECT_TRUE(hello) << hello.error().message();
    // An absent list counts as empty, and a failed hello yields a one-entry marker list, so the
    // comparison that follows fails visibly.
    return hello ? hello->inputOrigins.value_or(std::vector<std::string>{}) : std::vector<std::string>{"no hello"};
  };
  const std::vector<std::string> start{"https://127.0.0.1:8443", "https://localhost:8443"};
  EXPECT_EQ(origins(), start);

  // Nine origins is one more than the eight the service accepts below.
  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += std::string(i > 0 ? "," : "") + "\"https://o" + std::to_string(i) + ".example\"";
  nine += "]";
  struct Refused {
    const char* name;
    std::string body;
  };
  const Refused refused[] = {
      {"nine origins", R"({"origins":)" + nine + "}"},
      {"a number among them", R"({"origins":["https://a.example",7]})"},
      {"a null among them", R"({"origins":[null]})"},
      {"origins a string", R"({"origins":"https://a.example"})"},
      {"origins null", R"({"origins":null})"},
      {"no origins", R"({})"},
      {"a list, not an object", R"(["https://a.example"])"},
      {"not JSON", "origins"},
  };
  // Each refused body gets 400 invalid_request and leaves the announced list as the flags set it.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    auto answer = svc.Call("POST", "/dev/input-origins", r.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"code":"invalid_request"})");
    EXPECT_EQ(origins(), start);
  }

  struct Accepted {
    const char* name;
    std::vector<std::string> origins;
  };
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back("https://o" + std::to_string(i) + ".example");
  // An upper-case origin is announced exactly as sent, eight origins are allowed, and an empty
  // list clears the origins.
  const Accepted accepted[] = {
      {"one, written as given", {"HTTPS://LOCALHOST:9443"}},
      {"eight", eight},
      {"none", {}},
      {"back to one", {"https://127.0.0.1:1"}},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.name);
    const base::Json body = {{"origins", a.origins}};
    auto answer = svc.Call("POST", "/dev/input-origins", base::DumpCompact(body));
    EXPECT_EQ(answer.status, 200);
    // An accepted list is echoed back in the same compact form.
    EXPECT_EQ(answer.body, base::DumpCompact(body));
    EXPECT_EQ(origins(), a.origins);
  }
}

TEST(ApiService, UnpairEndsTheHostAtTheService) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  PairedHost h = pair(svc);
  ASSERT_TRUE(h.creds.Paired);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(h.client->Unpair(ctx, h.creds));
  // The service no longer lists the host.
  EXPECT_EQ(svc.CallJSON("GET", "/dev/hosts")["hosts"].size(), 0u);
  // The cached token is refused, and a fresh one cannot be had for an unknown host.
  expectError(h.client->Hello(ctx, h.creds, helloInput()), "invalid_assertion", 401);
}

TEST(ApiService, TokenLostByTheServiceIsRenewedOnce) {
  testing::TempDir dir;
  std::string origin;
  PairedHost h;
  {
    // The inner scope stops the first service when it ends, which frees its port, while the state
    // file stays in dir.
    DevService svc({"--state", dir.path()});
    ASSERT_TRUE(svc.ok());
    h = pair(svc);
    ASSERT_TRUE(h.creds.Paired);
    ASSERT_TRUE(h.client->Hello(base::Context::Background(), h.creds, helloInput()));
    origin = svc.Origin();
  }
  // The service restarts on the same port: it knows the host from its state file, but
  // not the token the client holds, so the first hello is refused 401 and retried.
  const std::string port = origin.substr(origin.rfind(':') + 1);
  DevService again({"--state", dir.path(), "--listen", "127.0.0.1:" + port});
  // Another process may have taken the port; in that case the test skips rather than fails.
  if (!again.ok()) GTEST_SKIP() << "port " << port << " was taken in the meantime";
  // Inside Hello, authorised gets a 401 for the cached token, calls accessToken with fresh true to
  // mint a new one, and sends once more.
  auto hello = h.client->Hello(base::Context::Background(), h.creds, helloInput());
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->hostId, h.creds.Paired->HostID);
}

// The stand-in checks assertions as a real service would.
TEST(ApiService, StandInRefusesBadAssertions) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  PairedHost h = pair(svc);
  ASSERT_TRUE(h.creds.Paired);
  const std::string host = h.creds.Paired->HostID;
  const auto now = std::chrono::system_clock::now();
  auto make = [&](std::string_view subject, std::string_view audience, std::chrono::system_clock::time_point at,
                  const base::Ed25519Key& key) { return *credentials::Assertion(key, subject, audience, at); };
  auto other = *credentials::New(svc.Origin());
  const std::string good = make(host, credentials::kTokenAudience, now, h.creds.Key);
  // The same claims under a header naming another algorithm.
  std::string none_alg = base::Base64Encode(R"({"alg":"none","typ":"JWT"})", base::B64::RawURL) +
                         good.substr(good.find('.'));
  // Unless a case says otherwise, the service must answer 401 invalid_assertion.
  struct Case {
    const char* name;
    std::string assertion;
    std::string grant = std::string(contract::kJWTBearerGrant);
    int status = 401;
    std::string code = "invalid_assertion";
  };
  const Case cases[] = {
      {"claim audience", make(host, credentials::kClaimAudience, now, h.creds.Key)},
      {"another key", make(host, credentials::kTokenAudience, now, other.Key)},
      {"expired", make(host, credentials::kTokenAudience, now - std::chrono::minutes(3), h.creds.Key)},
      {"issued in the future", make(host, credentials::kTokenAudience, now + std::chrono::minutes(5), h.creds.Key)},
      {"unknown host", make("host_unknown1", credentials::kTokenAudience, now, h.creds.Key)},
      {"alg none", none_alg},
      {"garbage", "a.b.c"},
      {"wrong grant", make(host, credentials::kTokenAudience, now, h.creds.Key), "client_credentials", 400,
       "unsupported_grant_type"},
  };
  for (const auto& k : cases) {
    // Requests go straight to the token path rather than through Client, so malformed assertions
    // and grants can be sent.
    auto r = svc.Call("POST", "/api/studio-host/v1/token",
                      base::DumpCompact(base::Json{{"assertion", k.assertion}, {"grant_type", k.grant}}));
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(base::ParseJson(r.body).value_or(nullptr).value("code", ""), k.code) << k.name;
  }
  // A good assertion works once; its replay is refused.
  const std::string body = base::DumpCompact(base::Json{{"assertion", good}, {"grant_type", contract::kJWTBearerGrant}});
  EXPECT_EQ(svc.Call("POST", "/api/studio-host/v1/token", body).status, 200);
  EXPECT_EQ(svc.Call("POST", "/api/studio-host/v1/token", body).status, 401);
}

}  // namespace
}  // namespace corvantis::api
