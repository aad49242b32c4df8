#include "controller/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/timefmt.h"
#include "contract/tunnel_signature.h"
#include "testing/temp_dir.h"

namespace corvantis::controller {

// Looks at the controller's bounded state.
struct ControllerProbe {
  static std::mutex& mu(Controller& c) { return c.mu; }
  static ordered<contract::TunnelResponse>& replies(Controller& c) { return c.replies; }
  static size_t seen(Controller& c) {
    std::lock_guard lock(c.mu);
    return c.seen.size();
  }
  static int64_t readyTimeout(const Controller& c) { return c.readyTimeout; }
  static const std::string& placesDir(const Controller& c) { return c.placesDir; }
  static const std::string& inputsDir(const Controller& c) { return c.inputsDir; }
  static bool mcpOff(const Controller& c, std::string_view user) { return c.mcpOff(user); }
};

namespace {

using contract::TunnelRequest;
using contract::TunnelResponse;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
constexpr int64_t kStart = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr int64_t kMinute = 60000;

// Whether another thread finds `m` taken.
bool lockTaken(std::mutex& m) {
  bool got = false;
  std::thread([&] {
    got = m.try_lock();
    if (got) m.unlock();
  }).join();
  return !got;
}

// A view port that records the peers it closes and whether the controller lock was held.
class RecordingView : public ViewPort {
 public:
  base::Status Close(std::string_view peer) override {
    if (lock != nullptr && lockTaken(*lock)) closedUnderLock = true;
    std::lock_guard l(mu_);
    closed.emplace_back(peer);
    return base::Ok();
  }
  base::Result<std::string> Editor(std::string_view, std::string_view) override {
    return base::Fail("not_found", "no editors here");
  }
  base::Result<bool> EditorGone(std::string_view) override { return true; }
  std::mutex* lock = nullptr;
  std::mutex mu_;
  std::vector<std::string> closed;
  std::atomic<bool> closedUnderLock{false};
};

class FixedWake : public WakeHelper {
 public:
  std::string Target() override { return "target-host-1"; }
};

// What the echo handler saw of its last request.
struct Seen {
  std::vector<std::string> params;
  std::string path;
  Query query;
  std::optional<std::string> body;  // dumped JSON
  std::string raw;
  int64_t deadline = 0;
  int calls = 0;
};

class ControllerHandle : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  void make(ControllerOptions opts = {}) {
    opts.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    auto c = Controller::New(kToken, "host_h1", nullptr, true, dir.path() + "/places", dir.path() + "/inputs",
                             std::move(opts));
    ASSERT_TRUE(c) << c.error().message();
    ctl = *c;
  }

  // Installs a handler on `r` that records what it saw and answers {"route": r}.
  void echo(Route r) {
    ctl->Install(r, [this, r](ctx& c) -> base::Result<TunnelResponse> {
      std::lock_guard l(seenMu);
      seen.params = c.params;
      seen.path = c.path;
      seen.query = c.query;
      seen.body = c.body ? std::optional<std::string>(c.body->Dump()) : std::nullopt;
      seen.raw = c.raw;
      seen.deadline = c.deadline;
      ++seen.calls;
      return respond(200, base::Json{{"route", static_cast<int>(r)}, {"call", seen.calls}});
    });
  }

  TunnelRequest request(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                        int64_t deadlineIn = 5 * kMinute) {
    TunnelRequest r;
    r.id = "req-" + std::to_string(++nextID);
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.deadline = base::ISO(nowMs.load() + deadlineIn);
    return r;
  }
  static TunnelRequest signed_(TunnelRequest r) {
    r.headers[std::string(contract::kSignatureHeader)] = contract::TunnelSignatureHeader(kToken, r);
    return r;
  }
  TunnelResponse send(std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
    return ctl->Handle(signed_(request(std::move(method), std::move(path), std::move(body))));
  }
  static std::string bodyOf(const TunnelResponse& r) {
    return r.body ? base::Base64Decode(*r.body, base::B64::Std).value_or("<bad base64>") : "<null>";
  }
  static std::string b64(std::string_view s) { return base::Base64Encode(s, base::B64::Std); }

  testing::TempDir dir;
  std::atomic<int64_t> nowMs{kStart};
  std::shared_ptr<Controller> ctl;
  std::mutex seenMu;
  Seen seen;
  int nextID = 0;
};

void expectRefusal(const TunnelResponse& r, int64_t status, std::string_view json) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  ASSERT_TRUE(r.body);
  EXPECT_EQ(base::Base64Decode(*r.body, base::B64::Std).value_or(""), json);
}

TEST_F(ControllerHandle, UnknownPathIs404BeforeAnyCheckAndAKnownOneNeedsTheSignature) {
  echo(Route::ListWindows);
  expectRefusal(ctl->Handle(request("GET", "/v1/nothing")), 404, R"({"code":"not_found"})");
  // A route whose handler is not installed answers as an unknown path does.
  expectRefusal(ctl->Handle(request("GET", "/v1/profiles")), 404, R"({"code":"not_found"})");
  expectRefusal(send("GET", "/v1/profiles"), 404, R"({"code":"not_found"})");

  expectRefusal(ctl->Handle(request("GET", "/v1/windows")), 401, R"({"code":"unauthorized"})");
  auto wrongKey = request("GET", "/v1/windows");
  wrongKey.headers["x-corvantis-signature"] = contract::TunnelSignatureHeader(kToken + "x", wrongKey);
  expectRefusal(ctl->Handle(wrongKey), 401, R"({"code":"unauthorized"})");
  auto tampered = signed_(request("GET", "/v1/windows"));
  tampered.id += "x";
  expectRefusal(ctl->Handle(tampered), 401, R"({"code":"unauthorized"})");
  auto empty = request("GET", "/v1/windows");
  empty.headers["x-corvantis-signature"] = "";
  expectRefusal(ctl->Handle(empty), 401, R"({"code":"unauthorized"})");
  EXPECT_EQ(seen.calls, 0);

  auto ok = send("GET", "/v1/windows");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(bodyOf(ok), R"({"route":7,"call":1})");
}

TEST_F(ControllerHandle, SignatureIsHMACOfTheLabelledLinesKeyedWithTheControlToken) {
  echo(Route::CreateSession);
  TunnelRequest r = request("POST", "/v1/sessions/../sessions", b64(R"({"a":1})"));
  // The signed text, written out here rather than taken from the signing code.
  const std::string text = "corvantis-tunnel-v1\n" + r.id + "\nPOST\n/v1/sessions/../sessions\n" + r.deadline + "\n" +
                           base::HexLower(base::DigestBytes(base::Sha256(*r.body)));
  r.headers["x-corvantis-signature"] = b64(base::DigestBytes(base::HmacSha256(kToken, text)));
  EXPECT_EQ(ctl->Handle(r).status, 200);
  EXPECT_EQ(contract::kSignatureLabel.size(), 19u);
}

TEST_F(ControllerHandle, MethodIsCheckedAfterThePatternAndTheSearchGoesOn) {
  echo(Route::ListSessions);
  echo(Route::CreateSession);
  echo(Route::GetSession);
  EXPECT_EQ(bodyOf(send("GET", "/v1/sessions")), R"({"route":8,"call":1})");
  EXPECT_EQ(bodyOf(send("POST", "/v1/sessions")), R"({"route":9,"call":2})");
  expectRefusal(send("DELETE", "/v1/sessions"), 404, R"({"code":"not_found"})");
  expectRefusal(send("get", "/v1/sessions"), 404, R"({"code":"not_found"})");  // methods are case-sensitive
  EXPECT_EQ(bodyOf(send("GET", "/v1/sessions/abc_1-2")), R"({"route":10,"call":3})");
  EXPECT_EQ(seen.params, std::vector<std::string>{"abc_1-2"});
  expectRefusal(send("GET", "/v1/sessions/" + std::string(101, 'a')), 404, R"({"code":"not_found"})");
  EXPECT_EQ(send("GET", "/v1/sessions/" + std::string(100, 'a')).status, 200);
}

TEST_F(ControllerHandle, GroupsQueryAndBoundsReachTheHandler) {
  echo(Route::WakeComputer);
  echo(Route::Renew);
  echo(Route::RtcClose);
  EXPECT_EQ(send("POST", "/v1/wake/abcdefg").status, 404);  // 7 characters
  EXPECT_EQ(send("POST", "/v1/wake/abcdefgh").status, 200);
  EXPECT_EQ(send("POST", "/v1/wake/" + std::string(64, 'w')).status, 200);
  EXPECT_EQ(send("POST", "/v1/wake/" + std::string(65, 'w')).status, 404);
  EXPECT_EQ(send("POST", "/v1/wake/abcd%41efgh").status, 404);  // escapes are not decoded for routing

  EXPECT_EQ(send("POST", "/v1/sessions/s1/writer-lease/L-2/renew?fence=3&x=a%20b").status, 200);
  EXPECT_EQ(seen.params, (std::vector<std::string>{"s1", "L-2"}));
  EXPECT_EQ(seen.path, "/v1/sessions/s1/writer-lease/L-2/renew");
  EXPECT_EQ(seen.query, (Query{{"fence", {"3"}}, {"x", {"a b"}}}));

  EXPECT_EQ(send("DELETE", "/v1/sessions/s1/viewport/rtc/peer-1234").status, 200);
  EXPECT_EQ(seen.params, (std::vector<std::string>{"s1", "peer-1234"}));
  EXPECT_EQ(send("DELETE", "/v1/sessions/s1/viewport/rtc/peer").status, 404);
}

TEST_F(ControllerHandle, DotSegmentsAreRoutedWhileTheSignatureCoversThePathAsRelayed) {
  echo(Route::ListWindows);
  EXPECT_EQ(send("GET", "/v1/x/../windows").status, 200);
  EXPECT_EQ(seen.path, "/v1/windows");

  // Signed over the normalised path instead of the relayed one: refused.
  TunnelRequest r = request("GET", "/v1/windows");
  r.headers["x-corvantis-signature"] = contract::TunnelSignatureHeader(kToken, r);
  r.path = "/v1/x/../windows";
  expectRefusal(ctl->Handle(r), 401, R"({"code":"unauthorized"})");

  expectRefusal(send("GET", "/v1/%zz/../windows"), 500, R"({"code":"controller_error"})");
  expectRefusal(ctl->Handle(request("GET", "/v1/\x01")), 500, R"({"code":"controller_error"})");
}

TEST_F(ControllerHandle, SignatureIsReadLeniently) {
  echo(Route::ListWindows);
  for (int form = 0; form < 4; ++form) {
    TunnelRequest r = request("GET", "/v1/windows");
    const std::string mac = contract::TunnelSignature(kToken, r);
    std::string name = "x-corvantis-signature";
    std::string value;
    switch (form) {
      case 0: value = base::Base64Encode(mac, base::B64::RawURL); break;
      case 1: value = base::Base64Encode(mac, base::B64::Std) + "\r\n"; break;
      case 2: value = " " + base::Base64Encode(mac, base::B64::URL).insert(20, "\n"); break;
      default:
        value = base::Base64Encode(mac, base::B64::Std);
        name = "X-Corvantis-Signature";  // found without regard to case
    }
    r.headers[name] = value;
    EXPECT_EQ(ctl->Handle(r).status, 200) << value;
  }
  // A signature one byte short or long is refused.
  TunnelRequest shortSig = request("GET", "/v1/windows");
  shortSig.headers["x-corvantis-signature"] = b64(contract::TunnelSignature(kToken, shortSig).substr(0, 31));
  EXPECT_EQ(ctl->Handle(shortSig).status, 401);
  TunnelRequest longSig = request("GET", "/v1/windows");
  longSig.headers["x-corvantis-signature"] = b64(contract::TunnelSignature(kToken, longSig) + "A");
  EXPECT_EQ(ctl->Handle(longSig).status, 401);
}

TEST_F(ControllerHandle, DeadlineMustLieWithinSixteenMinutesAhead) {
  echo(Route::ListWindows);
  struct Case {
    const char* name;
    int64_t in;
    int status;
  };
  const Case cases[] = {
      {"now", 0, 401},
      {"one millisecond ago", -1, 401},
      {"an hour ago", -60 * kMinute, 401},
      {"17 minutes ahead", 17 * kMinute, 401},
      {"16 minutes and 1 ms ahead", 16 * kMinute + 1, 401},
      {"16 minutes ahead", 16 * kMinute, 200},
      {"15 minutes ahead", 15 * kMinute, 200},
      {"1 ms ahead", 1, 200},
  };
  for (const auto& c : cases) {
    auto r = ctl->Handle(signed_(request("GET", "/v1/windows", std::nullopt, c.in)));
    EXPECT_EQ(r.status, c.status) << c.name;
  }

  // The handler's deadline: the request's, or now plus 10 minutes when that is sooner.
  ASSERT_EQ(ctl->Handle(signed_(request("GET", "/v1/windows", std::nullopt, 15 * kMinute))).status, 200);
  EXPECT_EQ(seen.deadline, kStart + 10 * kMinute);
  ASSERT_EQ(ctl->Handle(signed_(request("GET", "/v1/windows", std::nullopt, 3 * kMinute))).status, 200);
  EXPECT_EQ(seen.deadline, kStart + 3 * kMinute);

  // Other written forms of a time are read; texts that are not times are refused.
  for (const std::string& text : {base::ISO(kStart + kMinute), std::string("2026-01-01T01:00:30.5+01:00"),
                                  std::string("2026-01-01t00:01:00.123456789z")}) {
    TunnelRequest r = request("GET", "/v1/windows");
    r.deadline = text;
    EXPECT_EQ(ctl->Handle(signed_(r)).status, 200) << text;
  }
  for (const char* text : {"", "soon", "2026-01-01 00:01:00Z", "2026-01-01T00:01:00"}) {
    TunnelRequest r = request("GET", "/v1/windows");
    r.deadline = text;
    EXPECT_EQ(ctl->Handle(signed_(r)).status, 401) << text;
  }
}

TEST_F(ControllerHandle, ARequestIDIsServedOnceUntilItsDeadlinePasses) {
  echo(Route::ListWindows);
  const TunnelRequest r = signed_(request("GET", "/v1/windows", std::nullopt, 2 * kMinute));
  EXPECT_EQ(ctl->Handle(r).status, 200);
  expectRefusal(ctl->Handle(r), 401, R"({"code":"unauthorized"})");
  EXPECT_EQ(seen.calls, 1);
  // A refused request leaves no trace: its id may still come.
  TunnelRequest late = request("GET", "/v1/windows", std::nullopt, 20 * kMinute);
  late.id = "later";
  EXPECT_EQ(ctl->Handle(signed_(late)).status, 401);
  late.deadline = base::ISO(kStart + kMinute);
  EXPECT_EQ(ctl->Handle(signed_(late)).status, 200);

  // Ids leave the replay set once their deadline has passed.
  EXPECT_EQ(ControllerProbe::seen(*ctl), 2u);
  nowMs += 2 * kMinute;
  EXPECT_EQ(send("GET", "/v1/windows").status, 200);
  EXPECT_EQ(ControllerProbe::seen(*ctl), 1u);
}

TEST_F(ControllerHandle, BodiesAreDecodedAsOneJSONValueWithExactNumbers) {
  echo(Route::CreateSession);
  echo(Route::Upload);
  // A null body signs as the empty text and reaches the handler as nothing.
  TunnelRequest nullBody = request("POST", "/v1/sessions");
  TunnelRequest emptyBody = nullBody;
  emptyBody.body = "";
  nullBody.headers["x-corvantis-signature"] = contract::TunnelSignatureHeader(kToken, emptyBody);
  EXPECT_EQ(ctl->Handle(nullBody).status, 200);
  EXPECT_EQ(seen.body, std::nullopt);
  EXPECT_EQ(send("POST", "/v1/sessions", "").status, 200);
  EXPECT_EQ(seen.body, std::nullopt);

  EXPECT_EQ(send("POST", "/v1/sessions", b64(R"( {"n":12345678901234567890.10,"s":"x"} )")).status, 200);
  EXPECT_EQ(seen.body, R"({"n":12345678901234567890.10,"s":"x"})");
  // Base64 split over lines, in the URL-safe alphabet, still reads.
  std::string wrapped = base::Base64Encode(R"({"k":"???>>>"})", base::B64::RawURL);
  wrapped.insert(8, "\r\n");
  EXPECT_EQ(send("POST", "/v1/sessions", wrapped).status, 200);
  EXPECT_EQ(seen.body, R"({"k":"???>>>"})");

  for (const std::string& bad : {std::string(R"({"a":1} {"b":2})"), std::string(R"({"a":1}x)"), std::string("{"),
                                 std::string("nul"), std::string("")}) {
    const std::string encoded = bad.empty() ? "====" : b64(bad);  // "====" decodes to nothing
    expectRefusal(send("POST", "/v1/sessions", encoded), 400, R"({"code":"invalid_request"})");
  }

  // A raw route takes the bytes as they are, and an absent body as no bytes.
  const std::string bytes("<roblox!\x00\x89\xff", 11);
  EXPECT_EQ(send("PUT", "/v1/places", b64(bytes)).status, 200);
  EXPECT_EQ(seen.raw, bytes);
  EXPECT_EQ(seen.body, std::nullopt);
  EXPECT_EQ(send("PUT", "/v1/places").status, 200);
  EXPECT_EQ(seen.raw, "");
}

TEST_F(ControllerHandle, IdempotentRoutesAnswerARepeatedKeyFromTheCache) {
  int sessions = 0;
  bool refuseNext = false;
  ctl->Install(Route::CreateSession, [&](ctx&) -> base::Result<TunnelResponse> {
    if (refuseNext) {
      refuseNext = false;
      return base::Fail(reject(409, "studio_busy"));
    }
    ++sessions;
    return respond(201, base::Json{{"session_id", "s" + std::to_string(sessions)}});
  });
  const auto post = [&](const std::string& key, const std::string& path = "/v1/sessions") {
    TunnelRequest r = request("POST", path, b64("{}"));
    if (!key.empty()) r.headers["idempotency-key"] = key;
    return ctl->Handle(signed_(r));
  };

  auto first = post("k1");
  auto again = post("k1");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(*again.body, *first.body);
  EXPECT_EQ(again.headers, first.headers);
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(bodyOf(post("k2")), R"({"session_id":"s2"})");
  EXPECT_EQ(sessions, 2);
  // The routed path is part of the key: the same key through dot segments is the same entry.
  EXPECT_EQ(bodyOf(post("k1", "/v1/x/../sessions")), R"({"session_id":"s1"})");
  // Without a key nothing is cached.
  post("");
  post("");
  EXPECT_EQ(sessions, 4);

  // A refused first attempt is not kept; the retry runs.
  refuseNext = true;
  expectRefusal(post("k3"), 409, R"({"code":"studio_busy"})");
  EXPECT_EQ(bodyOf(post("k3")), R"({"session_id":"s5"})");
  EXPECT_EQ(bodyOf(post("k3")), R"({"session_id":"s5"})");

  // Routes outside the five idempotent ones ignore the key.
  echo(Route::Stop);
  TunnelRequest stop = request("POST", "/v1/sessions/s1/stop");
  stop.headers["idempotency-key"] = "k1";
  ctl->Handle(signed_(stop));
  TunnelRequest stop2 = request("POST", "/v1/sessions/s1/stop");
  stop2.headers["idempotency-key"] = "k1";
  ctl->Handle(signed_(stop2));
  EXPECT_EQ(seen.calls, 2);
}

TEST_F(ControllerHandle, TheCacheKeepsTheNewestThousandAnswers) {
  echo(Route::ListWindows);
  auto& replies = ControllerProbe::replies(*ctl);
  for (int i = 0; i < 1005; ++i) replies.set("POST /v1/sessions k" + std::to_string(i), respond(201));
  EXPECT_EQ(send("GET", "/v1/windows").status, 200);
  EXPECT_EQ(replies.len(), 1000u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(replies.get("POST /v1/sessions k" + std::to_string(i)), nullptr) << i;
  EXPECT_NE(replies.get("POST /v1/sessions k5"), nullptr);
  EXPECT_EQ(*replies.oldest(), "POST /v1/sessions k5");
  // An unverified request prunes nothing.
  replies.set("extra", respond(201));
  EXPECT_EQ(ctl->Handle(request("GET", "/v1/windows")).status, 401);
  EXPECT_EQ(replies.len(), 1001u);
}

TEST_F(ControllerHandle, HandlerOutcomesMapToAnswers) {
  std::function<base::Result<TunnelResponse>()> outcome;
  ctl->Install(Route::GetSession, [&](ctx&) { return outcome(); });
  struct Case {
    const char* name;
    std::function<base::Result<TunnelResponse>()> outcome;
    int64_t status;
    const char* body;
  };
  const Case cases[] = {
      {"rejection with a session", [] { return base::Fail(reject(409, "session_not_ready", "s-9")); }, 409,
       R"({"code":"session_not_ready","session_id":"s-9"})"},
      {"rejection without one", [] { return base::Fail(reject(409, "stale_generation")); }, 409,
       R"({"code":"stale_generation"})"},
      {"wrapped rejection", [] { return base::Fail(base::Error::Wrap("lease", reject(423, "writer_busy", "s"))); },
       423, R"({"code":"writer_busy","session_id":"s"})"},
      {"invalid request", [] { return base::Fail(kInvalidRequest); }, 400, R"({"code":"invalid_request"})"},
      {"studio error", [] { return base::Fail(base::Error("studio_timeout", "tools/call took longer than 20s")); }, 503,
       R"({"code":"studio_unavailable"})"},
      {"wrapped studio error",
       [] { return base::Fail(base::Error::Wrap("open", base::Error("studio_closed", "StudioMCP was closed"))); }, 503,
       R"({"code":"studio_unavailable"})"},
      {"other error", [] { return base::Fail("disk_full", "no space left"); }, 500, R"({"code":"controller_error"})"},
      {"exception", []() -> base::Result<TunnelResponse> { throw std::runtime_error("boom"); }, 500,
       R"({"code":"controller_error"})"},
      {"thrown non-exception", []() -> base::Result<TunnelResponse> { throw 42; }, 500,
       R"({"code":"controller_error"})"},
      {"unencodable value", [] { return respond(200, base::Json{{"x", std::nan("")}}); }, 500,
       R"({"code":"controller_error"})"},
      {"answer as it is", [] { return respond(202, base::Json{{"ok", true}}); }, 202, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    outcome = c.outcome;
    auto r = send("GET", "/v1/sessions/s-9");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(bodyOf(r), c.body) << c.name;
  }
  outcome = [] { return respond(204); };
  auto none = send("GET", "/v1/sessions/s-9");
  EXPECT_EQ(none.status, 204);
  EXPECT_TRUE(none.headers.empty());
  EXPECT_FALSE(none.body);
}

TEST_F(ControllerHandle, LockedStepsDoTheirSideEffectsAfterTheLockIsReleased) {
  auto view = std::make_shared<RecordingView>();
  ControllerOptions opts;
  opts.view = view;
  make(std::move(opts));
  std::mutex& mu = ControllerProbe::mu(*ctl);
  view->lock = &mu;
  echo(Route::ListWindows);

  const std::string file = dir.path() + "/upload-1.rbxl";
  std::ofstream(file) << "place";
  int steps = 0;
  bool heldInStep = false;
  int64_t stepNow = 0;
  ctl->AddPruneStep([&](int64_t now, after& a) {
    ++steps;
    stepNow = now;
    heldInStep = lockTaken(mu);
    if (steps == 1) {
      EXPECT_TRUE(std::filesystem::exists(file));
      a.files = {file, dir.path() + "/never-there"};
      a.peers = {"peer-1", "peer-2"};
    }
  });
  nowMs += 1234;
  EXPECT_EQ(send("GET", "/v1/windows").status, 200);
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(heldInStep);
  EXPECT_EQ(stepNow, kStart + 1234);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(view->closed, (std::vector<std::string>{"peer-1", "peer-2"}));
  EXPECT_FALSE(view->closedUnderLock);

  // Unverified requests do not prune.
  EXPECT_EQ(ctl->Handle(request("GET", "/v1/windows")).status, 401);
  EXPECT_EQ(steps, 1);

  // StopAll runs its steps under the lock and finishes the same way.
  bool heldInStop = false;
  ctl->AddStopStep([&](after& a) {
    heldInStop = lockTaken(mu);
    a.peers.push_back("peer-3");
  });
  ctl->StopAll();
  EXPECT_TRUE(heldInStop);
  EXPECT_EQ(view->closed.back(), "peer-3");
  EXPECT_FALSE(view->closedUnderLock);
}

TEST_F(ControllerHandle, PeersAreLeftAloneWithoutAViewPort) {
  echo(Route::ListWindows);
  ctl->AddPruneStep([](int64_t, after& a) { a.peers.push_back("peer-1"); });
  EXPECT_EQ(send("GET", "/v1/windows").status, 200);
}

TEST_F(ControllerHandle, WorkChangesAreReportedOnceEachWithoutTheLock) {
  std::atomic<int> reports{0};
  std::atomic<bool> reportedUnderLock{false};
  ControllerOptions opts;
  opts.onWork = [&] {
    ++reports;
    if (lockTaken(ControllerProbe::mu(*ctl))) reportedUnderLock = true;
  };
  make(std::move(opts));
  echo(Route::ListWindows);
  // Without a work list the list is empty, as it was at the start: nothing to report.
  EXPECT_EQ(send("GET", "/v1/windows").status, 200);
  EXPECT_EQ(reports, 0);

  std::string place;  // the test's stand-in for the controller's records
  ctl->SetWorkList([&](const records&, int64_t) {
    base::Json list = base::Json::array();
    if (!place.empty()) list.push_back(base::Json{{"place", place}, {"phase", "idle"}});
    return list;
  });
  EXPECT_EQ(send("GET", "/v1/windows").status, 200);
  EXPECT_EQ(reports, 0);
  place = "Baseplate";
  EXPECT_EQ(send("GET", "/v1/windows").status, 200);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(send("GET", "/v1/windows").status, 200);
  ctl->StopAll();
  EXPECT_EQ(reports, 1);
  place.clear();
  ctl->StopAll();  // every locked step may report
  EXPECT_EQ(reports, 2);
  EXPECT_FALSE(reportedUnderLock);
}

TEST_F(ControllerHandle, ServesManyTasksAtOnce) {
  std::atomic<int> created{0};
  ctl->Install(Route::CreateSession, [&](ctx&) -> base::Result<TunnelResponse> {
    ++created;
    return respond(201, base::Json{{"n", 1}});
  });
  echo(Route::ListWindows);
  std::vector<TunnelRequest> requests;
  for (int i = 0; i < 32 * 20; ++i) {
    TunnelRequest r = request(i % 2 ? "GET" : "POST", i % 2 ? "/v1/windows" : "/v1/sessions", b64("{}"));
    if (i % 2 == 0) r.headers["idempotency-key"] = "key-" + std::to_string(i % 40);
    requests.push_back(signed_(std::move(r)));
  }
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 32; ++t) {
      tasks.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < requests.size(); i += 32) {
          const auto r = ctl->Handle(requests[i]);
          if (r.status == 200 || r.status == 201) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok, 32 * 20);
  EXPECT_GE(created, 20);  // one per key at least; keys that raced may have run twice
  EXPECT_LE(created, 32 * 10);
  EXPECT_EQ(ControllerProbe::seen(*ctl), requests.size());
  EXPECT_EQ(ControllerProbe::replies(*ctl).len(), 20u);
}

TEST(ControllerNew, RefusesShortTokensCountedInUTF16Units) {
  struct Case {
    std::string token;
    bool ok;
  };
  std::string e16, smile16;
  for (int i = 0; i < 16; ++i) e16 += "\xc3\xa9";           // 32 bytes, 16 units
  for (int i = 0; i < 16; ++i) smile16 += "\xf0\x9f\x98\x80";  // 64 bytes, 32 units
  const Case cases[] = {
      {std::string(31, 'a'), false}, {std::string(32, 'a'), true}, {e16, false}, {e16 + e16, true},
      {smile16, true},               {"", false},
  };
  for (const auto& c : cases) {
    auto r = Controller::New(c.token, "host_h", nullptr, true, "", "");
    EXPECT_EQ(r.has_value(), c.ok) << c.token;
    if (!r) {
      EXPECT_TRUE(r.error().Is(kTokenTooShort));
      EXPECT_EQ(r.error().message(), "controller: control token too short");
    }
  }
}

TEST(ControllerNew, AppliesDefaults) {
  auto c = Controller::New(kToken, "host_h", nullptr, false, "", "");
  ASSERT_TRUE(c);
  const auto tmp = std::filesystem::temp_directory_path() / "corvantis-studio-host";
  EXPECT_EQ(ControllerProbe::placesDir(**c), (tmp / "places").string());
  EXPECT_EQ(ControllerProbe::inputsDir(**c), (tmp / "inputs").string());
  EXPECT_EQ(ControllerProbe::readyTimeout(**c), 180000);
  EXPECT_FALSE(ControllerProbe::mcpOff(**c, "123"));
  EXPECT_EQ((*c)->WakeTarget(), "");

  ControllerOptions opts;
  opts.readyTimeout = 5000;
  opts.wake = std::make_shared<FixedWake>();
  opts.mcpOff = [](std::string_view user) { return user == "7"; };
  auto d = Controller::New(kToken, "host_h", nullptr, false, "/p", "/i", std::move(opts));
  ASSERT_TRUE(d);
  EXPECT_EQ(ControllerProbe::placesDir(**d), "/p");
  EXPECT_EQ(ControllerProbe::readyTimeout(**d), 5000);
  EXPECT_TRUE(ControllerProbe::mcpOff(**d, "7"));
  EXPECT_EQ((*d)->WakeTarget(), "target-host-1");
}

}  // namespace
}  // namespace corvantis::controller
