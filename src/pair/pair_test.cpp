/*
 * Drives pair::Run against a scripted HTTP server and against the development service. FakeTime
 * replaces both the clock and the wait, so a run's timing is exact and each recorded wait advances
 * the clock. The scripted handler tells the start request by a path ending in /pair and counts
 * claims by /claim. Cases cover name cutting, pending then claimed, gone, expiry, refusal after
 * transient failures, cancellation at each stage, key reuse by origin and denial. Each case checks
 * that the credentials file is written only on approval.
 */
#include "pair/pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "base/timefmt.h"
#include "testing/devservice.h"
#include "testing/raw_http_server.h"
#include "testing/temp_dir.h"

namespace corvantis::pair {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpServer;
using Action = RawHttpServer::Action;
using Request = RawHttpServer::Request;
using SysClock = std::chrono::system_clock;

// A claimed answer; its fields reappear in the saved pairing.
const std::string kClaimed =
    R"({"hostId":"host_abcdefgh","controlToken":")" + std::string(32, 'c') + R"(","robloxUserId":"42"})";

// A start answer with a 5-second interval and the given expiry.
std::string startAnswer(const std::string& expires_at) {
  return R"({"pairingId":"pair_1234","userCode":"abcd-efgh","verificationUrl":"https://corvantis.example/pair",)"
         R"("expiresAt":")" +
         expires_at + R"(","interval":5})";
}

// A fixed clock well before the code's expiry, moved on by each wait.
struct FakeTime {
  std::mutex mu;
  SysClock::time_point t = SysClock::time_point(std::chrono::milliseconds(*base::ParseRFC3339("2030-01-01T00:00:00.250Z")));
  std::vector<std::chrono::nanoseconds> waits;
  size_t claims_seen_at_code = 0;

  SysClock::time_point Now() {
    std::lock_guard lock(mu);
    return t;
  }
  // Each wait adds its full length to the clock and reports cancellation, so claims land 5, 10, 15
  // s and so on after the start.
  bool Wait(const base::Context& ctx, std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    t += std::chrono::duration_cast<SysClock::duration>(d);
    return !ctx.Done();
  }
};

// Builds options that point at the scripted server and use FakeTime's clock and wait; ft must
// outlive the run.
Options fakeOptions(const std::string& server, const std::string& path, FakeTime& ft) {
  Options o;
  o.Server = server;
  o.Version = "1.2.3";
  o.CredentialsPath = path;
  o.Name = "Desk PC";
  o.Now = [&ft] { return ft.Now(); };
  o.Wait = [&ft](const base::Context& ctx, std::chrono::nanoseconds d) { return ft.Wait(ctx, d); };
  return o;
}

size_t claims(const RawHttpServer& srv) {
  size_t n = 0;
  for (const auto& r : srv.Seen()) n += r.target.ends_with("/claim") ? 1 : 0;
  return n;
}

TEST(PairName, CutAndDefault) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    std::string in, want;
  };
  // With 62 bytes of 'a', two bytes remain: exactly enough for the two-byte character, but not for
  // the four-byte one.
  const Case cases[] = {
      {"", "Computer"},
      {"Desk PC", "Desk PC"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(70, 'a'), std::string(64, 'a')},
      // A two-byte character straddling byte 64 is left out whole.
      {std::string(63, 'a') + e_acute + "bc", std::string(63, 'a')},
      {std::string(62, 'a') + e_acute + "bc", std::string(62, 'a') + e_acute},
      // A four-byte character starting at byte 62.
      {std::string(62, 'a') + "\xF0\x9F\x98\x80" + "x", std::string(62, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayName(c.in), c.want) << c.in;
}

TEST(Pair, PendingTwiceThenClaimedSavesTheRecord) {
  std::atomic<int> claim_no{0};
  RawHttpServer srv([&](const Request& r) {
    if (r.target.ends_with("/pair")) return Action{RawHttpServer::JSON(200, startAnswer("2030-01-01T00:10:00.000Z"))};
    // The first two claims get 202 (pending), and the third gets the claimed record.
    if (++claim_no <= 2) return Action{RawHttpServer::Answer(202, "")};
    return Action{RawHttpServer::JSON(200, kClaimed)};
  });
  testing::TempDir dir;
  const std::string path = dir.path() + "/credentials.json";
  FakeTime ft;
  auto o = fakeOptions(srv.Origin(), path, ft);
  // A 70-byte name, which is sent cut to 64.
  o.Name = std::string(70, 'n');
  int codes = 0;
  o.OnCode = [&](const contract::PairStartOutput& out) {
    ++codes;
    // The server sent abcd-efgh; the test expects it to reach OnCode as ABCDEFGH.
    EXPECT_EQ(out.userCode, "ABCDEFGH");
    // No claim and no wait has happened yet when the code is shown.
    EXPECT_EQ(claims(srv), 0u);
    EXPECT_TRUE(ft.waits.empty());
  };
  auto r = pair::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, OutcomeKind::Paired);
  EXPECT_EQ(codes, 1);
  EXPECT_EQ(claims(srv), 3u);
  // Every claim, the first among them, comes one full interval after the one before.
  EXPECT_EQ(ft.waits, std::vector<std::chrono::nanoseconds>(3, std::chrono::nanoseconds(5s)));

  // The start request body is the first request the server saw.
  auto start = base::ParseJson(srv.Seen()[0].body);
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["name"], std::string(64, 'n'));
  EXPECT_EQ((*start)["platform"], "windows");
  EXPECT_EQ((*start)["protocol"], 1);
  EXPECT_EQ((*start)["version"], "1.2.3");

  auto saved = credentials::Load(path);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(saved->Paired);
  EXPECT_EQ(saved->Paired->HostID, "host_abcdefgh");
  EXPECT_EQ(saved->Paired->ControlToken, std::string(32, 'c'));
  EXPECT_EQ(saved->Paired->RobloxUserID, "42");
  // Three 5-second waits put the fake clock 15 s past its start, and the pairing time is read
  // after the last one.
  EXPECT_EQ(saved->Paired->PairedAt, "2030-01-01T00:00:15.250Z");
  EXPECT_EQ(saved->Server, srv.Origin());
  // The stored key is the one the start request announced.
  EXPECT_EQ(saved->PublicKey, (*start)["publicKey"]);
  ASSERT_TRUE(r->Credentials.Paired);
  EXPECT_EQ(r->Credentials.Paired->HostID, "host_abcdefgh");
}

TEST(Pair, EndsWithoutSavingOnGoneExpiryAndRefusal) {
  struct Case {
    std::string name;
    std::string expires;
    std::vector<std::string> claim_answers;  // the last one repeats
    bool want_error;
    OutcomeKind want;
    size_t want_claims;
  };
  // The test expects 410 to end as CodeGone, 202 to keep polling, 503 to be retried, and 400 to
  // end the run with its code as the error.
  const std::string gone = RawHttpServer::JSON(410, R"({"code":"expired"})");
  const std::string pending = RawHttpServer::Answer(202, "");
  const std::string unavailable = RawHttpServer::JSON(503, R"({"code":"unavailable"})");
  const std::string refused = RawHttpServer::JSON(400, R"({"code":"bad_request"})");
  // For "expiry passes", claims go out 5, 10, 15 and 20 s after the fake start, while the code
  // expires 19.75 s after it. The loop notices only after the fourth claim. "already expired"
  // never enters the loop but still calls OnCode.
  const Case cases[] = {
      {"gone before expiry", "2030-01-01T00:10:00.000Z", {pending, gone}, false, OutcomeKind::CodeGone, 2},
      {"expiry passes", "2030-01-01T00:00:20.000Z", {pending}, false, OutcomeKind::CodeGone, 4},
      {"already expired", "2020-01-01T00:00:00.000Z", {pending}, false, OutcomeKind::CodeGone, 0},
      {"transient then refused", "2030-01-01T00:10:00.000Z", {unavailable, "", refused}, true, OutcomeKind::Cancelled, 3},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> claim_no{0};
    RawHttpServer srv([&](const Request& r) {
      if (r.target.ends_with("/pair")) return Action{RawHttpServer::JSON(200, startAnswer(c.expires))};
      const size_t i = std::min(claim_no++, c.claim_answers.size() - 1);
      // An empty answer drops the connection without replying, and the test expects it to be
      // retried like the 503, so the 400 arrives on the third claim.
      if (c.claim_answers[i].empty()) return Action{"", true};  // no answer at all
      return Action{c.claim_answers[i]};
    });
    testing::TempDir dir;
    const std::string path = dir.path() + "/credentials.json";
    FakeTime ft;
    auto o = fakeOptions(srv.Origin(), path, ft);
    bool coded = false;
    o.OnCode = [&](const contract::PairStartOutput&) { coded = true; };
    auto r = pair::Run(base::Context::Background(), o);
    EXPECT_TRUE(coded) << c.name;
    if (c.want_error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code(), "bad_request") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Kind, c.want) << c.name;
    }
    EXPECT_EQ(claims(srv), c.want_claims) << c.name;
    // No case may leave a credentials file behind, whether it ends in an error or not.
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
}

TEST(Pair, CancelledWhileWaitingOrClaimingWritesNothing) {
  // false cancels inside the first wait, before any claim. true lets one claim go out and cancels
  // while the server holds it unanswered.
  for (bool during_claim : {false, true}) {
    RawHttpServer srv([&](const Request& r) {
      if (r.target.ends_with("/pair")) return Action{RawHttpServer::JSON(200, startAnswer("2030-01-01T00:10:00.000Z"))};
      return Action{"", false, true};  // the claim never gets an answer
    });
    testing::TempDir dir;
    const std::string path = dir.path() + "/credentials.json";
    FakeTime ft;
    auto o = fakeOptions(srv.Origin(), path, ft);
    // A cancellable context, shared by Run, the canceller thread and the injected wait.
    const base::Context ctx = base::Context::Background().WithCancel();
    if (!during_claim) {
      o.Wait = [](const base::Context& c, std::chrono::nanoseconds) {
        c.Cancel();
        return false;
      };
    }
    std::jthread canceller([&] {
      // The two requests are the start and the first claim, so cancelling at that point catches
      // the claim in flight.
      if (during_claim && srv.WaitRequests(2)) ctx.Cancel();
    });
    auto r = pair::Run(ctx, o);
    ctx.Cancel();
    // A cancelled run is a normal Cancelled outcome, never an error.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Kind, OutcomeKind::Cancelled) << during_claim;
    EXPECT_EQ(claims(srv), during_claim ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(Pair, CancelledBeforeTheStart) {
  // The server answers nothing, so the start request itself is still pending when the canceller
  // fires after the first request.
  RawHttpServer srv([](const Request&) { return Action{"", false, true}; });
  testing::TempDir dir;
  FakeTime ft;
  auto o = fakeOptions(srv.Origin(), dir.path() + "/credentials.json", ft);
  const base::Context ctx = base::Context::Background().WithCancel();
  std::jthread canceller([&] {
    if (srv.WaitRequests(1)) ctx.Cancel();
  });
  auto r = pair::Run(ctx, o);
  ctx.Cancel();
  ASSERT_TRUE(r) << r.error().message();
  // Cancellation during PairStart yields Cancelled rather than an error or CodeGone.
  EXPECT_EQ(r->Kind, OutcomeKind::Cancelled);
}

// Against the stand-in service: the key is kept for the same origin and replaced for
// another, and the file changes only once the code is approved.
TEST(PairService, KeyReuseAndFileReplacedOnlyOnApproval) {
  // A development service with a 1-second claim interval, used across both iterations.
  testing::DevService svc({"--interval", "1"});
  ASSERT_TRUE(svc.ok());
  for (bool same_origin : {true, false}) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/credentials.json";
    // When same_origin is false, the stored credentials name another origin, so Run must make a
    // new key.
    auto old = credentials::New(same_origin ? svc.Origin() : std::string("http://127.0.0.1:1"));
    ASSERT_TRUE(old);
    old->Paired = credentials::Paired{"host_oldoldold", std::string(40, 'o'), "7", "2025-03-01T09:30:05.123Z"};
    ASSERT_TRUE(credentials::Save(path, *old));
    // The serialised form of the old record, compared byte for byte while the code waits.
    const std::string before = credentials::Marshal(*old).value_or("");
    ASSERT_FALSE(before.empty());

    Options o;
    o.Server = svc.Origin();
    o.Version = "1.2.3";
    o.CredentialsPath = path;
    o.Name = "";
    std::string code;
    o.OnCode = [&](const contract::PairStartOutput& out) { code = out.userCode; };
    // The first wait checks that the file is unchanged and that one pairing is registered. That
    // pairing should be named Computer for the empty name and carry the old key only for the same
    // origin. The wait then approves the code so the next claim succeeds.
    o.Wait = [&](const base::Context& ctx, std::chrono::nanoseconds d) {
      EXPECT_EQ(d, std::chrono::nanoseconds(1s));
      // Still the old file while the code waits for approval.
      auto now_file = credentials::Load(path);
      EXPECT_TRUE(now_file && credentials::Marshal(*now_file).value_or("") == before);
      auto pairings = svc.CallJSON("GET", "/dev/pairings");
      EXPECT_EQ(pairings["pairings"].size(), 1u);
      if (pairings["pairings"].size() == 1) {
        EXPECT_EQ(pairings["pairings"][0]["name"], "Computer");
        EXPECT_EQ(pairings["pairings"][0]["publicKey"] == old->PublicKey, same_origin);
      }
      EXPECT_FALSE(svc.Approve(code, "555").empty());
      return !ctx.Done();
    };
    auto r = pair::Run(base::Context::Background(), o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Kind, OutcomeKind::Paired);
    auto saved = credentials::Load(path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Server, svc.Origin());
    // The key survives only when the stored origin matched the service.
    EXPECT_EQ(saved->PublicKey == old->PublicKey, same_origin);
    ASSERT_TRUE(saved->Paired);
    // The new pairing has replaced the old host.
    EXPECT_NE(saved->Paired->HostID, "host_oldoldold");
    EXPECT_EQ(saved->Paired->RobloxUserID, "555");
  }
}

TEST(PairService, DeniedCodeIsGoneAndTheFileStays) {
  testing::DevService svc({"--interval", "1"});
  ASSERT_TRUE(svc.ok());
  testing::TempDir dir;
  const std::string path = dir.path() + "/credentials.json";
  auto old = credentials::New("http://127.0.0.1:1");
  ASSERT_TRUE(old);
  ASSERT_TRUE(credentials::Save(path, *old));
  Options o;
  o.Server = svc.Origin();
  o.Version = "1.2.3";
  o.CredentialsPath = path;
  std::string code;
  o.OnCode = [&](const contract::PairStartOutput& out) { code = out.userCode; };
  // Denies the code during the first wait, so the following claim reports it gone.
  o.Wait = [&](const base::Context& ctx, std::chrono::nanoseconds) {
    base::Json req = {{"userCode", code}};
    EXPECT_EQ(svc.Call("POST", "/dev/deny", base::DumpCompact(req)).status / 100, 2);
    return !ctx.Done();
  };
  auto r = pair::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, OutcomeKind::CodeGone);
  auto still = credentials::Load(path);
  ASSERT_TRUE(still);
  // The old record is untouched: same key, and still no pairing.
  EXPECT_EQ(still->PublicKey, old->PublicKey);
  EXPECT_FALSE(still->Paired);
}

}  // namespace
}  // namespace corvantis::pair
