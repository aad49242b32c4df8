// The service client against a tiny raw HTTP server on loopback: every answer is
// written byte for byte by the test, including those a real service would never send.
#include "api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/app.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/env.h"
#include "testing/raw_http_server.h"

namespace corvantis::api {
namespace {

using testing::RawHttpServer;
using Action = RawHttpServer::Action;
using Request = RawHttpServer::Request;

// Fresh credentials for `server` with a pairing record attached; a failed creation is reported
// without stopping the test. The record's host id is what later tests expect back as hostId and as
// the token assertion's issuer.
credentials::Credentials paired(std::string server = "http://127.0.0.1") {
  auto c = credentials::New(server);
  EXPECT_TRUE(c);
  c->Paired = credentials::Paired{"host_abcdefgh", std::string(43, 't'), "123", "2025-03-01T09:30:05.123Z"};
  return *c;
}

// A client for the test server's own origin with version "1.2.3", which the tests expect in the
// User-Agent; on failure the reason is printed and nullptr is returned.
std::shared_ptr<Client> client(const RawHttpServer& srv, Client::Options opts = {}) {
  auto c = Client::New(srv.Origin(), "1.2.3", std::move(opts));
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

// Expects `r` to have failed with the service Error (code, status).
template <typename R>
void expectError(const R& r, std::string_view code, int status, const char* what = "") {
  // An ASSERT inside this helper returns from the helper only, so the calling test goes on after a
  // failed check here.
  ASSERT_FALSE(r) << what;
  // The service Error must be recoverable from the generic error; AsError gives nothing for errors
  // the client did not make, such as cancellations.
  auto e = AsError(r.error());
  ASSERT_TRUE(e) << what << ": " << r.error().message();
  EXPECT_EQ(e->Code, code) << what;
  EXPECT_EQ(e->Status, status) << what;
  // The generic error carries the same code, and its message names the status and the code. For
  // example, status 403 with code host_revoked gives "Corvantis answered 403 host_revoked";
  // failures without any answer use status 0.
  EXPECT_EQ(r.error().code(), code) << what;
  EXPECT_EQ(r.error().message(), "Corvantis answered " + std::to_string(status) + " " + std::string(code)) << what;
}

// Decodes the JWT's middle part (unpadded base64url) as JSON. A token without exactly three parts
// gives JSON null, and so does an undecodable part, through the "null" fallback.
base::Json claimsOf(const std::string& jwt) {
  auto parts = base::Split(jwt, '.');
  if (parts.size() != 3) return nullptr;
  return base::Json::parse(base::Base64Decode(parts[1], base::B64::RawURL).value_or("null"));
}

bool signedBy(const std::string& jwt, const std::string& public_key) {
  // The signature is the text after the last dot, and the signed input is everything before it,
  // header and claims together.
  size_t dot = jwt.rfind('.');
  auto sig = base::Base64Decode(jwt.substr(dot + 1), base::B64::RawURL);
  return sig && base::Ed25519Verify(public_key, jwt.substr(0, dot), *sig);
}

// A valid pairing start answer. PairStartChecksItsAnswer breaks it one substring at a time, and
// its lower-case, hyphenated user code is the form the client must normalise.
const std::string kGoodStart =
    R"({"pairingId":"pair_1234","userCode":"abcd-efgh","verificationUrl":"https://corvantis.example/pair",)"
    R"("expiresAt":"2025-03-01T09:40:05.123Z","interval":5})";

TEST(ApiClientNew, OriginsAcceptedAndRefused) {
  struct Case {
    std::string server;
    std::string origin;  // empty: refused with `error`
    std::string error;
  };
  const std::string https = "Corvantis must be reached over HTTPS";
  const std::string not_url = "the Corvantis address is not a URL";
  const Case cases[] = {
      {"http://localhost:8080", "http://localhost:8080", ""},
      {"http://127.0.0.1", "http://127.0.0.1", ""},
      {"http://[::1]:9000/x", "http://[::1]:9000", ""},
      {"https://corvantis.example/some/path?q=1#frag", "https://corvantis.example", ""},
      {"HTTPS://Corvantis.Example:8443", "https://Corvantis.Example:8443", ""},
      {"https://user:pw@corvantis.example", "https://corvantis.example", ""},
      {"http://corvantis.example", "", https},
      {"http://localhost.corvantis.example", "", https},
      {"http://127.0.0.2", "", https},
      {"ftp://corvantis.example", "", https},
      {"//corvantis.example", "", https},
      {"corvantis.example", "", not_url},
      {"localhost:8080", "", not_url},
      {"", "", not_url},
      {"https://", "", not_url},
      {"https://:8443", "", not_url},
      {"https://corvantis example", "", not_url},
      {"https://corvantis.example:port", "", not_url},
      {"1http://x", "", not_url},
  };
  for (const auto& c : cases) {
    // Default options; each case builds its own client.
    auto r = Client::New(c.server, "1.2.3");
    if (c.origin.empty()) {
      ASSERT_FALSE(r) << c.server;
      EXPECT_EQ(r.error().message(), c.error) << c.server;
      continue;
    }
    ASSERT_TRUE(r) << c.server << ": " << r.error().message();
    EXPECT_EQ((*r)->Origin(), c.origin) << c.server;
    EXPECT_EQ((*r)->Base(), c.origin + "/api/studio-host/v1") << c.server;
    EXPECT_EQ((*r)->UserAgent(), "corvantis-studio-host/1.2.3");
  }
}

TEST(ApiClient, PairStartSendsItsRecordAndNormalisesTheCode) {
  // Every request gets the good start answer, so only what the client sent and how it read the
  // answer are under test.
  RawHttpServer srv([](const Request&) { return Action{RawHttpServer::JSON(200, kGoodStart)}; });
  auto c = client(srv);
  contract::PairStartInput in{contract::kProtocol, std::string(43, 'P'), "PC", "windows", "1.2.3"};
  auto out = c->PairStart(base::Context::Background(), in);
  ASSERT_TRUE(out) << out.error().message();
  // "abcd-efgh" comes back upper-cased and without its hyphen.
  EXPECT_EQ(out->userCode, "ABCDEFGH");
  EXPECT_EQ(out->pairingId, "pair_1234");
  EXPECT_EQ(out->interval, 5);
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/studio-host/v1/pair");
  // The body must be byte for byte the contract encoding of the input.
  EXPECT_EQ(seen[0].body, contract::Encode(in));
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("User-Agent"), "corvantis-studio-host/1.2.3");
  // No Authorization value is expected: the pairing start is sent without a bearer token.
  EXPECT_EQ(seen[0].Header("Authorization"), "");
}

TEST(ApiClient, PairStartChecksItsAnswer) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  // Each case swaps the first occurrence of `from` in the good answer for `to`. "no interval"
  // drops the key together with its comma so the JSON stays well formed, and "not JSON" replaces
  // the whole body.
  const Case cases[] = {
      {"an I in the code", "abcd-efgh", "abcd-efgi"},
      {"a code too short", "abcd-efgh", "abc-efgh"},
      {"a short pairing id", "pair_1234", "pair"},
      {"a pairing id with a dot", "pair_1234", "pair.1234"},
      {"no interval", ",\"interval\":5", ""},
      {"interval 0", "\"interval\":5", "\"interval\":0"},
      {"an ftp page", "https://corvantis.example/pair", "ftp://corvantis.example/pair"},
      {"a page without host", "https://corvantis.example/pair", "https:///pair"},
      {"an expiry that is no time", "2025-03-01T09:40:05.123Z", "tomorrow"},
      {"not JSON", kGoodStart, "<html>"},
  };
  for (const auto& k : cases) {
    std::string body = kGoodStart;
    body.replace(body.find(k.from), k.from.size(), k.to);
    RawHttpServer srv([&](const Request&) { return Action{RawHttpServer::JSON(200, body)}; });
    // An empty input is enough, because only the checks on the answer are exercised.
    auto r = client(srv)->PairStart(base::Context::Background(), {});
    // The answer was a 200, so the refusal keeps status 200 with code invalid_response.
    expectError(r, "invalid_response", 200, k.name);
  }
}

TEST(ApiClient, ClaimStatuses) {
  // A valid claim answer: a 32-character control token and an all-digit user id.
  const std::string claimed =
      R"({"hostId":"host_abcdefgh","controlToken":")" + std::string(32, 'c') + R"(","robloxUserId":"42"})";
  struct Case {
    int status;
    std::string body;
    std::optional<ClaimState> state;  // nothing: fails with invalid_response
  };
  // The cases set these bounds: 32 token characters pass while 31 and 129 fail, a user id
  // containing a letter fails, and a host id of "h" fails here, though HelloChecks accepts that
  // host id.
  const Case cases[] = {
      {202, "", ClaimState::Pending},
      {410, R"({"code":"expired"})", ClaimState::Gone},
      {200, claimed, ClaimState::Claimed},
      {200, R"({"hostId":"host_abcdefgh","controlToken":")" + std::string(31, 'c') + R"(","robloxUserId":"42"})",
       std::nullopt},
      {200, R"({"hostId":"host_abcdefgh","controlToken":")" + std::string(129, 'c') + R"(","robloxUserId":"42"})",
       std::nullopt},
      {200, R"({"hostId":"host_abcdefgh","controlToken":")" + std::string(32, 'c') + R"(","robloxUserId":"4x"})",
       std::nullopt},
      {200, R"({"hostId":"h","controlToken":")" + std::string(32, 'c') + R"(","robloxUserId":"42"})", std::nullopt},
  };
  auto creds = paired();
  for (const auto& k : cases) {
    RawHttpServer srv([&](const Request&) { return Action{RawHttpServer::JSON(k.status, k.body)}; });
    // "pair/1 2" holds a slash and a space, which must both be escaped inside one path segment.
    auto r = client(srv)->Claim(base::Context::Background(), "pair/1 2", creds);
    if (!k.state) {
      // Every bad case is a 200 answer, hence status 200.
      expectError(r, "invalid_response", 200, k.body.c_str());
      continue;
    }
    ASSERT_TRUE(r) << k.status << ": " << r.error().message();
    EXPECT_EQ(r->State, *k.state);
    if (*k.state == ClaimState::Claimed) {
      EXPECT_EQ(r->Claimed.hostId, "host_abcdefgh");
      EXPECT_EQ(r->Claimed.robloxUserId, "42");
    }
    // The pairing id is one escaped path segment; the body holds a claim assertion.
    auto seen = srv.Seen();
    ASSERT_EQ(seen.size(), 1u);
    // '/' becomes %2F and ' ' becomes %20, so the id cannot add a segment to the path.
    EXPECT_EQ(seen[0].target, "/api/studio-host/v1/pair/pair%2F1%202/claim");
    auto body = base::Json::parse(seen[0].body);
    // The body has exactly one member.
    ASSERT_EQ(body.size(), 1u);
    const std::string jwt = body["assertion"];
    EXPECT_TRUE(signedBy(jwt, creds.Key.public_key));
    EXPECT_EQ(claimsOf(jwt)["aud"], "corvantis:studio-host:claim");
    // Issuer and subject are the raw, unescaped pairing id, and the audience names the claim step.
    EXPECT_EQ(claimsOf(jwt)["iss"], "pair/1 2");
    EXPECT_EQ(claimsOf(jwt)["sub"], "pair/1 2");
  }
}

TEST(ApiClient, Refusals) {
  struct Case {
    int status;
    std::string body;
    std::string code;
  };
  // The code is read from "code" or "Code". An answer that is not JSON or is empty, a 65-character
  // code (64 pass), an empty code and a non-string code all yield "unexpected", and the status
  // stays as sent. The 70000-byte pad pushes the object's end past the read limit, so the cut JSON
  // does not parse.
  const Case cases[] = {
      {403, R"({"code":"host_revoked"})", "host_revoked"},
      {400, R"({"Code":"bad_thing","more":1})", "bad_thing"},
      {500, "<html>oops</html>", "unexpected"},
      {404, "", "unexpected"},
      {400, R"({"code":")" + std::string(65, 'x') + R"("})", "unexpected"},
      {400, R"({"code":")" + std::string(64, 'x') + R"("})", std::string(64, 'x')},
      {400, R"({"code":""})", "unexpected"},
      {400, R"({"code":7})", "unexpected"},
      // Only the first 64 KiB of a refusal are read.
      {400, R"({"code":"big","pad":")" + std::string(70000, 'p') + R"("})", "unexpected"},
      {204, "", "unexpected"},
  };
  for (const auto& k : cases) {
    RawHttpServer srv([&](const Request&) { return Action{RawHttpServer::JSON(k.status, k.body)}; });
    // The pairing start wants 200: every other status is a refusal.
    auto r = client(srv)->PairStart(base::Context::Background(), {});
    // Only the first 40 bytes of the body label a failure, keeping the 70000-byte case readable.
    expectError(r, k.code, k.status, k.body.substr(0, 40).c_str());
  }
}

TEST(ApiClient, RedirectsAreNeverFollowed) {
  for (int status : {301, 302, 307, 308}) {
    // The handler answers /elsewhere properly, so a client that followed the redirect would
    // succeed instead of failing.
    RawHttpServer srv([&](const Request& req) {
      if (req.target == "/elsewhere") return Action{RawHttpServer::JSON(200, kGoodStart)};
      return Action{RawHttpServer::Answer(status, "moved", {"Location: /elsewhere"})};
    });
    auto c = client(srv);
    // The failure is "redirected", with the redirect's own status.
    expectError(c->PairStart(base::Context::Background(), {}), "redirected", status);
    // A bearer call is redirected at its token request.
    expectError(c->Hello(base::Context::Background(), paired(), {}), "redirected", status);
    // Two requests in all: the pairing start and the token request. /elsewhere was never asked
    // for, and no hello followed the redirected token request.
    EXPECT_EQ(srv.Seen().size(), 2u);
  }
}

// A scripted service for bearer calls: tokens t1, t2, ... each living `life` seconds;
// `hello` decides the status of each hello.
struct TokenService {
  // Token lifetime in seconds, sent as expires_in.
  int64_t life = 3600;
  // Maps the 1-based hello count to that hello's status; any status but 200 is sent with code
  // invalid_token.
  std::function<int(int n)> hello = [](int) { return 200; };
  // Atomic, so the counts stay exact when several client threads are served, and the test thread
  // can read them.
  std::atomic<int> tokens{0};
  std::atomic<int> hellos{0};

  // The token endpoint hands out t1, t2, ... in order of arrival; every other target is answered
  // as a hello.
  Action operator()(const Request& req) {
    if (req.target == "/api/studio-host/v1/token") {
      int n = ++tokens;
      return Action{RawHttpServer::JSON(
          200, R"({"access_token":"t)" + std::to_string(n) + R"(","token_type":"Bearer","expires_in":)" +
                   std::to_string(life) + "}")};
    }
    int status = hello(++hellos);
    if (status != 200) return Action{RawHttpServer::JSON(status, R"({"code":"invalid_token"})")};
    return Action{RawHttpServer::JSON(200, R"({"hostId":"host_abcdefgh","protocol":1})")};
  }
};

TEST(ApiClient, TokenRequestAndBearerHeader) {
  TokenService svc;
  RawHttpServer srv([&](const Request& r) { return svc(r); });
  auto creds = paired();
  auto c = client(srv);
  contract::HelloInput in;
  in.protocol = contract::kProtocol;
  in.version = "1.2.3";
  auto out = c->Hello(base::Context::Background(), creds, in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->hostId, "host_abcdefgh");
  auto seen = srv.Seen();
  // Exactly one token request, then the hello.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  auto body = base::Json::parse(seen[0].body);
  // The token request is a JWT-bearer grant. Its assertion is signed with the credentials' key,
  // carries the token audience and has the host id as its issuer.
  EXPECT_EQ(body["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  const std::string jwt = body["assertion"];
  EXPECT_TRUE(signedBy(jwt, creds.Key.public_key));
  EXPECT_EQ(claimsOf(jwt)["aud"], "corvantis:studio-host:token");
  EXPECT_EQ(claimsOf(jwt)["iss"], "host_abcdefgh");
  EXPECT_EQ(seen[1].target, "/api/studio-host/v1/hello");
  // The hello carries the first token.
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer t1");
  EXPECT_EQ(seen[1].body, contract::Encode(in));
}

TEST(ApiClient, CachedTokenIsReusedUntilSixtySecondsBeforeItsEnd) {
  TokenService svc;
  // A 120 s life with renewal at 60 s left leaves a 60 s window of reuse.
  svc.life = 120;
  RawHttpServer srv([&](const Request& r) { return svc(r); });
  // An injected clock; it is atomic because the client reads it through the `now` option.
  std::atomic<int64_t> now_ms{1'700'000'000'000};
  Client::Options opts;
  opts.now = [&] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
  auto c = client(srv, opts);
  auto creds = paired();
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c->Hello(ctx, creds, {}));
  EXPECT_EQ(svc.tokens, 1);
  now_ms += 59'000;  // 61 s of life left: reused
  ASSERT_TRUE(c->Hello(ctx, creds, {}));
  EXPECT_EQ(svc.tokens, 1);
  now_ms += 2'000;  // 59 s left: a new one
  ASSERT_TRUE(c->Hello(ctx, creds, {}));
  EXPECT_EQ(svc.tokens, 2);
  // The third hello used the renewed token.
  EXPECT_EQ(srv.Seen().back().Header("Authorization"), "Bearer t2");
}

TEST(ApiClient, RefusedTokenIsRenewedOnceAndTheCallRetriedOnce) {
  {
    TokenService svc;
    // Only the first hello is refused.
    svc.hello = [](int n) { return n == 1 ? 401 : 200; };
    RawHttpServer srv([&](const Request& r) { return svc(r); });
    ASSERT_TRUE(client(srv)->Hello(base::Context::Background(), paired(), {}));
    auto seen = srv.Seen();
    // The order is: token, hello with t1 (refused with 401), a fresh token, then the retried hello
    // with t2.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].Header("Authorization"), "Bearer t1");
    EXPECT_EQ(seen[2].target, "/api/studio-host/v1/token");
    EXPECT_EQ(seen[3].Header("Authorization"), "Bearer t2");
  }
  {
    // A second 401 is the answer: no third try.
    TokenService svc;
    svc.hello = [](int) { return 401; };
    RawHttpServer srv([&](const Request& r) { return svc(r); });
    // The second refusal is returned as is, with code invalid_token and status 401.
    expectError(client(srv)->Hello(base::Context::Background(), paired(), {}), "invalid_token", 401);
    // Still four requests: at most one renewal and one retry.
    EXPECT_EQ(srv.Seen().size(), 4u);
  }
}

TEST(ApiClient, BadTokenAnswers) {
  // Each body breaks one rule: an empty access token, a token type not spelled exactly "Bearer", a
  // zero lifetime, or a missing lifetime.
  const std::string cases[] = {
      R"({"access_token":"","token_type":"Bearer","expires_in":60})",
      R"({"access_token":"t","token_type":"bearer","expires_in":60})",
      R"({"access_token":"t","token_type":"Bearer","expires_in":0})",
      R"({"access_token":"t","token_type":"Bearer"})",
  };
  for (const auto& body : cases) {
    RawHttpServer srv([&](const Request&) { return Action{RawHttpServer::JSON(200, body)}; });
    // Poll needs a token first, so the bad token answer is what fails, with that answer's 200
    // status.
    expectError(client(srv)->Poll(base::Context::Background(), paired()), "invalid_response", 200, body.c_str());
  }
  // A huge lifetime is taken as a long one, not an overflow.
  TokenService svc;
  // About 9e18 seconds: this fits in int64_t but is far past what a clock value can hold once
  // converted.
  svc.life = 9'000'000'000'000'000'000;
  RawHttpServer srv([&](const Request& r) { return svc(r); });
  auto c = client(srv);
  ASSERT_TRUE(c->Hello(base::Context::Background(), paired(), {}));
  ASSERT_TRUE(c->Hello(base::Context::Background(), paired(), {}));
  // The second hello reused the first token.
  EXPECT_EQ(svc.tokens, 1);
}

TEST(ApiClient, BearerCallsWithoutPairingFailAsUnpaired) {
  RawHttpServer srv([](const Request&) { return Action{RawHttpServer::JSON(200, "{}")}; });
  auto creds = paired();
  creds.Paired.reset();
  // Without a pairing record the call fails with status 0 before any request is sent.
  expectError(client(srv)->Hello(base::Context::Background(), creds, {}), "unpaired", 0);
  EXPECT_EQ(srv.Seen().size(), 0u);
}

// Encodes n tunnel requests, with ids r0 to r(n-1), under "requests".
std::string pollBody(int n) {
  base::Json list = base::Json::array();
  for (int i = 0; i < n; ++i) {
    contract::TunnelRequest r;
    r.id = "r" + std::to_string(i);
    r.method = "GET";
    r.path = "/v1/windows";
    r.deadline = "2025-03-01T09:30:05.123Z";
    list.push_back(contract::ToJson(r));
  }
  return base::DumpCompact(base::Json{{"requests", list}});
}

TEST(ApiClient, PollAnswers) {
  struct Case {
    int status;
    std::string body;
    int requests;  // -1: invalid_response
  };
  // A 204 and a null list both give no requests; 16 requests are accepted and 17 are refused.
  const Case cases[] = {{204, "", 0}, {200, pollBody(1), 1}, {200, pollBody(16), 16}, {200, pollBody(17), -1},
                        {200, R"({"requests":null})", 0}};
  for (const auto& k : cases) {
    TokenService svc;
    RawHttpServer srv([&](const Request& r) {
      // starts_with is used because the poll's target carries a query string.
      if (r.target.starts_with("/api/studio-host/v1/requests")) return Action{RawHttpServer::JSON(k.status, k.body)};
      return svc(r);
    });
    auto r = client(srv)->Poll(base::Context::Background(), paired());
    if (k.requests < 0) {
      expectError(r, "invalid_response", 200);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), static_cast<size_t>(k.requests));
    auto seen = srv.Seen();
    EXPECT_EQ(seen.back().method, "GET");
    // The poll is a GET with wait=25 in its query, sent with no Content-Type.
    EXPECT_EQ(seen.back().target, "/api/studio-host/v1/requests?wait=25");
    EXPECT_EQ(seen.back().Header("Content-Type"), "");
  }
}

TEST(ApiClient, RespondAndUnpair) {
  // 204 and 410 both count as delivered; 500 is a refusal with code unexpected.
  for (int status : {204, 410, 500}) {
    TokenService svc;
    RawHttpServer srv([&](const Request& r) {
      if (r.target.starts_with("/api/studio-host/v1/requests/")) {
        // Only the 410 answer carries a code body.
        return Action{RawHttpServer::JSON(status, status == 410 ? R"({"code":"gone"})" : "")};
      }
      return svc(r);
    });
    auto s = client(srv)->Respond(base::Context::Background(), "req 1", {200, {}, std::nullopt}, paired());
    if (status == 500) {
      expectError(s, "unexpected", 500);
    } else {
      EXPECT_TRUE(s) << status;
    }
    auto seen = srv.Seen();
    EXPECT_EQ(seen.back().method, "POST");
    // The id "req 1" is escaped as a single segment.
    EXPECT_EQ(seen.back().target, "/api/studio-host/v1/requests/req%201/response");
    // Status 200, no headers and no body, with the absent body written as null.
    EXPECT_EQ(seen.back().body, R"({"status":200,"headers":{},"body":null})");
  }
  TokenService svc;
  RawHttpServer srv([&](const Request& r) {
    // Only unpairing uses DELETE; every other request goes to the token service.
    if (r.method == "DELETE") return Action{RawHttpServer::Answer(204, "")};
    return svc(r);
  });
  EXPECT_TRUE(client(srv)->Unpair(base::Context::Background(), paired()));
  EXPECT_EQ(srv.Seen().back().target, "/api/studio-host/v1/host");
}

// A request id is one segment of the answer's address whatever it holds: ids "." and ".."
// must not become dot segments that a normalising proxy would resolve elsewhere.
TEST(ApiClient, RequestIdsStayOneSegmentOfTheAnswersAddress) {
  // "." and ".." are written wholly as %2E, while "..." and "a.b" are left alone. The slash in
  // "../x" is escaped so its dots stay within one segment, and a literal "%" becomes %25, so "%2e"
  // cannot be read back as a dot.
  const std::pair<std::string, std::string> cases[] = {
      {".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {"a.b", "a.b"}, {"../x", "..%2Fx"}, {"%2e", "%252e"},
  };
  for (const auto& [id, segment] : cases) {
    TokenService svc;
    RawHttpServer srv([&](const Request& r) {
      if (r.target.find("/response") != std::string::npos) return Action{RawHttpServer::Answer(204, "")};
      return svc(r);
    });
    EXPECT_TRUE(client(srv)->Respond(base::Context::Background(), id, {200, {}, std::nullopt}, paired())) << id;
    EXPECT_EQ(srv.Seen().back().target, "/api/studio-host/v1/requests/" + segment + "/response") << id;
  }
}

TEST(ApiClient, NoAnswerIsANetworkFailure) {
  struct Case {
    const char* name;
    Action action;
  };
  // A garbage status line, a connection closed with nothing sent, and a truncated status line:
  // none of them is an HTTP answer.
  const Case cases[] = {
      {"garbage", Action{"NOT HTTP AT ALL\r\n\r\n", true}},
      {"closed at once", Action{"", true}},
      {"half a status line", Action{"HTTP/1.1 20", true}},
  };
  for (const auto& k : cases) {
    RawHttpServer srv([&](const Request&) { return k.action; });
    auto r = client(srv)->PairStart(base::Context::Background(), {});
    // No answer means code network with status 0, and the error is transient.
    expectError(r, "network", 0, k.name);
    EXPECT_TRUE(IsTransient(r.error())) << k.name;
  }
  // A body cut short is a read failure: network too.
  RawHttpServer srv([](const Request&) {
    // Content-Length promises 100 bytes, but far fewer arrive before the close.
    return Action{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"pairingId\":", true};
  });
  expectError(client(srv)->PairStart(base::Context::Background(), {}), "network", 0);
  // Nothing listening.
  int port;
  {
    // The server is destroyed at the end of this block, so its port is known but nothing listens
    // on it.
    RawHttpServer gone([](const Request&) { return Action{}; });
    port = gone.Port();
  }
  auto c = Client::New("http://127.0.0.1:" + std::to_string(port), "1");
  ASSERT_TRUE(c);
  expectError((*c)->PairStart(base::Context::Background(), {}), "network", 0);
}

TEST(ApiClient, BodiesPastThirtyThreeMebibytesAreCutOff) {
  // 33 × 1048576 bytes.
  const size_t limit = 34603008;
  // 1 MiB of padding stays under the limit; padding equal to the limit, plus the JSON around it,
  // goes over.
  for (size_t pad : {size_t{1} << 20, limit}) {
    std::string body = R"({"hostId":"host_abcdefgh","protocol":1,"pad":")" + std::string(pad, 'p') + R"("})";
    TokenService svc;
    RawHttpServer srv([&](const Request& r) {
      if (r.target.ends_with("/hello")) return Action{RawHttpServer::JSON(200, body)};
      return svc(r);
    });
    auto r = client(srv)->Hello(base::Context::Background(), paired(), {});
    if (body.size() <= limit) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // An oversized body is an invalid response with the 200 status, not a network failure.
      expectError(r, "invalid_response", 200);
    }
  }
}

TEST(ApiClient, HelloChecks) {
  const std::string nine = R"(["a","b","c","d","e","f","g","h","i"])";
  struct Case {
    std::string body;
    bool ok;
  };
  // Protocols 1 and 2 pass, while protocol 0 or a missing protocol fails; nine input origins fail
  // while one passes.
  const Case cases[] = {
      {R"({"hostId":"h","protocol":1,"inputOrigins":["https://a"]})", true},
      {R"({"hostId":"h","protocol":2})", true},
      {R"({"hostId":"h","protocol":0})", false},
      {R"({"hostId":"h"})", false},
      {R"({"hostId":"h","protocol":1,"inputOrigins":)" + nine + "}", false},
  };
  for (const auto& k : cases) {
    TokenService svc;
    RawHttpServer srv([&](const Request& r) {
      if (r.target.ends_with("/hello")) return Action{RawHttpServer::JSON(200, k.body)};
      return svc(r);
    });
    auto r = client(srv)->Hello(base::Context::Background(), paired(), {});
    if (k.ok) {
      EXPECT_TRUE(r) << k.body;
    } else {
      expectError(r, "invalid_response", 200, k.body.c_str());
    }
  }
}

TEST(ApiClient, ConnectionsAreReused) {
  RawHttpServer srv([](const Request&) { return Action{RawHttpServer::JSON(200, kGoodStart)}; });
  auto c = client(srv);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->PairStart(base::Context::Background(), {}));
  // Three calls used one connection, so the connection was kept and reused.
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(ApiClient, ManyTasksShareOneClient) {
  TokenService svc;
  RawHttpServer srv([&](const Request& r) { return svc(r); });
  auto c = client(srv);
  auto creds = paired();
  std::atomic<int> ok{0};
  std::vector<std::thread> tasks;
  // 34 threads making 4 hellos each: 136 calls on one client.
  for (int i = 0; i < 34; ++i) {
    tasks.emplace_back([&] {
      for (int j = 0; j < 4; ++j) {
        if (c->Hello(base::Context::Background(), creds, {})) ++ok;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok, 34 * 4);
  // Every call reached the server.
  EXPECT_EQ(svc.hellos, 34 * 4);
  // Only a lower bound: the test allows concurrent first calls to make more than one token
  // request.
  EXPECT_GE(svc.tokens, 1);
}

TEST(ApiClient, CancellingALongPollSurfacesAsTheCancellation) {
  TokenService svc;
  RawHttpServer srv([&](const Request& r) {
    // Polls are held open with no answer; every other target goes to the token service.
    if (r.target.starts_with("/api/studio-host/v1/requests")) return Action{"", false, true};  // never answers
    return svc(r);
  });
  auto c = client(srv);
  auto ctx = base::Context::Background().WithCancel();
  auto poll = std::async(std::launch::async, [&] { return c->Poll(ctx, paired()); });
  // Waits until the poll is in flight, so the cancel interrupts a pending request.
  ASSERT_TRUE(srv.WaitRequests(2));  // the token request and the poll
  ctx.Cancel();
  // A bounded wait: a client that ignores the cancel fails the test instead of hanging it.
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = poll.get();
  ASSERT_FALSE(r);
  // Cancellation surfaces as kCanceled, not as a service Error, and it is not transient.
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_FALSE(AsError(r.error()));
  EXPECT_FALSE(IsTransient(r.error()));
  // The client goes on working after a cancelled call.
  svc.hello = [](int) { return 200; };
  EXPECT_TRUE(c->Hello(base::Context::Background(), paired(), {}));

  // A caller's own deadline is its cancellation too.
  auto short_ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(200));
  // The poll still never answers, so the 200 ms deadline ends it with kDeadlineExceeded.
  auto r2 = c->Poll(short_ctx, paired());
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(base::kDeadlineExceeded));
  EXPECT_FALSE(AsError(r2.error()));

  // A context that has ended before the call sends nothing.
  size_t before = srv.Seen().size();
  auto done = base::Context::Background().WithCancel();
  done.Cancel();
  auto r3 = c->PairStart(done, {});
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().Is(base::kCanceled));
  EXPECT_EQ(srv.Seen().size(), before);
}

TEST(ApiClient, CallTimeLimitIsANetworkFailure) {
  // The limits are shortened for the test; a silent server and a body that stops halfway.
  for (const std::string& bytes : {std::string(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{")}) {
    // Each answer leaves the call hanging: either nothing at all, or a body cut after one of 50
    // promised bytes.
    RawHttpServer srv([&](const Request&) { return Action{bytes, false, true}; });
    Client::Options opts;
    opts.call_timeout = std::chrono::milliseconds(300);
    auto r = client(srv, opts)->PairStart(base::Context::Background(), {});
    // The client's own time limit gives a transient network failure, unlike a caller's deadline,
    // which surfaces as kDeadlineExceeded.
    expectError(r, "network", 0);
    EXPECT_TRUE(IsTransient(r.error()));
  }
}

TEST(ApiClient, ProxyFromTheEnvironmentButNeverForLoopback) {
  // The proxy refuses every request with 403; the direct server answers properly.
  RawHttpServer proxy([](const Request&) { return Action{RawHttpServer::Answer(403, ""), true}; });
  RawHttpServer direct([](const Request&) { return Action{RawHttpServer::JSON(200, kGoodStart)}; });
  testing::ScopedEnv env;
  // Upper- and lower-case proxy variables point at the proxy and both exclusion lists are unset,
  // so only the client's own loopback rule can keep a call direct.
  env.Set("https_proxy", proxy.Origin())
      .Set("HTTPS_PROXY", proxy.Origin())
      .Set("http_proxy", proxy.Origin())
      .Set("ALL_PROXY", proxy.Origin())
      .Set("all_proxy", proxy.Origin())
      .Set("NO_PROXY", std::nullopt)
      .Set("no_proxy", std::nullopt);
  // An https origin goes through the proxy: the proxy is asked to CONNECT (nothing else
  // leaves this machine; the proxy refuses).
  auto remote = Client::New("https://corvantis.example", "1");
  ASSERT_TRUE(remote);
  // The proxy's refusal of the tunnel is a network failure with status 0.
  expectError((*remote)->PairStart(base::Context::Background(), {}), "network", 0);
  auto seen = proxy.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  // CONNECT names the host and the default https port, 443.
  EXPECT_EQ(seen[0].target, "corvantis.example:443");
  // A loopback origin is reached directly.
  ASSERT_TRUE(client(direct)->PairStart(base::Context::Background(), {}));
  // The loopback call never touched the proxy.
  EXPECT_EQ(proxy.Seen().size(), 1u);
}

TEST(ApiClient, IsTransient) {
  // 429 and the 5xx statuses are transient; the other 4xx statuses are not.
  for (int status : {429, 500, 503}) EXPECT_TRUE(IsTransient(MakeError("x", status))) << status;
  for (int status : {400, 401, 404, 410}) EXPECT_FALSE(IsTransient(MakeError("x", status))) << status;
  EXPECT_TRUE(IsTransient(MakeError("network", 0)));
  EXPECT_FALSE(IsTransient(base::Error(base::kCanceled)));
  // Only an error made by the client counts: the same code "network" from elsewhere is not
  // transient.
  EXPECT_FALSE(IsTransient(base::Error("network", "not from the client")));
  // Wrapping keeps the service Error recognisable.
  auto wrapped = base::Error::Wrap("hello", MakeError("host_revoked", 403));
  ASSERT_TRUE(AsError(wrapped));
  EXPECT_EQ(AsError(wrapped)->Status, 403);
  EXPECT_EQ(wrapped.code(), "host_revoked");
  // Transience also survives wrapping.
  EXPECT_TRUE(IsTransient(base::Error::Wrap("poll", MakeError("busy", 503))));
}

}  // namespace
}  // namespace corvantis::api
