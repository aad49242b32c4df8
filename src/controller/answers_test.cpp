#include "controller/answers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/base64.h"
#include "controller/ports.h"

namespace corvantis::controller {
namespace {

std::string bodyText(const contract::TunnelResponse& r) {
  return r.body ? base::Base64Decode(*r.body, base::B64::Std).value_or("<not base64>") : "<null>";
}

TEST(ControllerAnswers, RespondWritesCompactJSONInPaddedBase64) {
  base::Json v = base::Json::object();
  v["b"] = "<a href='x'>&amp;</a>";
  v["a"] = std::vector<int>{1, 2};
  auto r = respond(201, v);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"content-type", "application/json"}}));
  EXPECT_EQ(bodyText(r), R"({"b":"<a href='x'>&amp;</a>","a":[1,2]})");
  EXPECT_EQ(*respond(200, base::Json::object()).body, "e30=");  // "{}" padded

  // Exact numbers stay as they came.
  auto exact = base::Value::Parse(R"({"n":12345678901234567890123,"f":1.50})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(bodyText(respond(200, *exact)), R"({"f":1.50,"n":12345678901234567890123})");

  auto none = respond(204);
  EXPECT_EQ(none.status, 204);
  EXPECT_TRUE(none.headers.empty());
  EXPECT_FALSE(none.body.has_value());

  auto bad = respond(200, base::Json{{"x", std::nan("")}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bodyText(bad), R"({"code":"controller_error"})");
}

TEST(ControllerAnswers, RefusalBodyLeavesOutAnEmptySessionID) {
  EXPECT_EQ(base::DumpCompact(refusalBody("not_found")), R"({"code":"not_found"})");
  EXPECT_EQ(base::DumpCompact(refusalBody("session_not_ready", "s1")), R"({"code":"session_not_ready","session_id":"s1"})");
  EXPECT_EQ(bodyText(refuse(409, "stale_generation")), R"({"code":"stale_generation"})");
}

TEST(ControllerAnswers, RejectionsAreFoundThroughWrapping) {
  base::Error e = reject(409, "session_not_ready", "s-1");
  EXPECT_EQ(e.message(), "session_not_ready");
  EXPECT_EQ(e.code(), "session_not_ready");
  for (const base::Error& err : {e, base::Error::Wrap("starting", e)}) {
    auto r = asRejection(err);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->code, "session_not_ready");
    EXPECT_EQ(r->sessionID, "s-1");
  }
  EXPECT_FALSE(asRejection(base::Error("session_not_ready", "session_not_ready")));
  EXPECT_FALSE(asRejection(base::Error(kInvalidRequest)));
}

TEST(ControllerAnswers, StudioErrorKindReadsTheBridgeCodes) {
  EXPECT_EQ(StudioErrorKind(base::Error("studio_timeout", "tools/call took longer than 20s")), "timeout");
  EXPECT_EQ(StudioErrorKind(base::Error::Wrap("open", base::Error("studio_unavailable", "StudioMCP exited"))),
            "unavailable");
  EXPECT_EQ(StudioErrorKind(base::Error::WithCause("x", "y", base::Error("studio_rpc", "z"))), "rpc");
  EXPECT_EQ(StudioErrorKind(base::Error("studio_not_found", "no such studio")), "");
  EXPECT_EQ(StudioErrorKind(base::Error("timeout", "plain")), "");
}

TEST(ControllerAnswers, HeaderPrefersTheExactNameThenAnyCase) {
  std::map<std::string, std::string> h = {{"Idempotency-Key", "upper"}, {"x-other", "o"}};
  EXPECT_EQ(header(h, "idempotency-key"), "upper");
  h["idempotency-key"] = "exact";
  EXPECT_EQ(header(h, "idempotency-key"), "exact");
  EXPECT_EQ(header(h, "missing"), "");
  EXPECT_EQ(header({{"IDEMPOTENCY-KEY", "A"}, {"Idempotency-KEY", "B"}}, "idempotency-key"), "A");  // first in order
}

TEST(ControllerAnswers, LenientBase64KeepsOnlyAlphabetCharacters) {
  const std::string bytes("\xfb\xff\xbf\x00\x01", 5);
  const std::string std = base::Base64Encode(bytes, base::B64::Std);     // "+/+/AAE="
  const std::string url = base::Base64Encode(bytes, base::B64::RawURL);  // "-_-_AAE"
  EXPECT_EQ(lenientBase64(std), bytes);
  EXPECT_EQ(lenientBase64(url), bytes);
  EXPECT_EQ(lenientBase64(" +/+/\r\nAA E=\n=\n"), bytes);
  EXPECT_EQ(lenientBase64("QR"), "A");        // stray trailing bits are ignored
  EXPECT_EQ(lenientBase64("QUJDR"), "ABC");   // a lone last character is dropped
  EXPECT_EQ(lenientBase64("====**"), "");
  EXPECT_EQ(lenientBase64(""), "");
  // Characters to drop anywhere among whole groups, which are read four at a time.
  const std::string text = base::Base64Encode(std::string("0123456789abcdefghijklmnopqrstuvwxyz"), base::B64::Std);
  for (size_t at = 0; at <= text.size(); ++at) {
    for (std::string_view junk : {"\n", "==", " \r\n", "*"}) {
      std::string t = text;
      t.insert(at, junk);
      EXPECT_EQ(lenientBase64(t), "0123456789abcdefghijklmnopqrstuvwxyz") << t;
    }
  }
}

}  // namespace
}  // namespace corvantis::controller
