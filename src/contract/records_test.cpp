/*
 * Tests the shared records, the id helpers and the tunnel signature. Encoding is checked against
 * exact compact text, so key order, nulls for empty optionals and left-out members all show.
 * Decoding is checked for names matched without regard to case, skipped unknown members and
 * refused wrong types. The signature tests pin the signed text byte for byte, show that each
 * signed part and the key change the result while headers do not, and compare the header value
 * with Python's hmac output when python3 can run.
 */
#include "contract/records.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "contract/ids.h"
#include "contract/tunnel_signature.h"

namespace corvantis::contract {
namespace {

TEST(ContractRecords, EncodeWritesExactKeysInOrderWithNullsAndOmissions) {
  // Positional initialisation follows the declaration order, which is also the order Encode writes
  // the keys in.
  PairStartInput start{kProtocol, "PUB", "PC", std::string(kPlatform), "1.2.3"};
  EXPECT_EQ(Encode(start), R"({"protocol":1,"publicKey":"PUB","name":"PC","platform":"windows","version":"1.2.3"})");

  HelloInput hello;
  hello.protocol = kProtocol;
  hello.version = "1.0";
  // An empty vector still appears as [], an empty optional string as null, and the empty OmitEmpty
  // members wakeTarget and issue do not appear at all.
  EXPECT_EQ(Encode(hello),
            R"({"protocol":1,"version":"1.0","capabilities":[],"studio":{"available":false,"robloxUserId":null}})");
  hello.capabilities = {"sessions", "viewport"};
  hello.wakeTarget = "wt";
  hello.studio = HelloStudio{true, "42", "mcp_off"};
  EXPECT_EQ(Encode(hello), R"({"protocol":1,"version":"1.0","capabilities":["sessions","viewport"],"wakeTarget":"wt",)"
                           R"("studio":{"available":true,"robloxUserId":"42","issue":"mcp_off"}})");

  // Empty headers are written as {}, and a nullopt body as null.
  EXPECT_EQ(Encode(TunnelResponse{204, {}, std::nullopt}), R"({"status":204,"headers":{},"body":null})");
  EXPECT_EQ(Encode(TunnelResponse{200, {{"content-type", "application/json"}}, "e30="}),
            R"({"status":200,"headers":{"content-type":"application/json"},"body":"e30="})");

  HelloOutput out;
  out.hostId = "h";
  out.protocol = 1;
  // OmitEmpty on an optional leaves the key out only while the optional is disengaged.
  EXPECT_EQ(Encode(out), R"({"hostId":"h","protocol":1})");
  out.inputOrigins = std::vector<std::string>{};
  out.account = HelloAccount{};
  // Engaged but empty, both keys come back: [] for the vector, and the account with every member
  // null, including the nested studio, which has no OmitEmpty.
  EXPECT_EQ(Encode(out), R"({"hostId":"h","protocol":1,"inputOrigins":[],"account":{"handle":null,)"
                         R"("displayName":null,"avatarUrl":null,"robloxName":null,"studio":null}})");
  EXPECT_EQ(Encode(TokenInput{"a.b.c", std::string(kJWTBearerGrant)}),
            R"({"assertion":"a.b.c","grant_type":"urn:ietf:params:oauth:grant-type:jwt-bearer"})");
}

TEST(ContractRecords, DecodeMatchesNamesWithoutCaseAndIgnoresUnknownMembers) {
  PairStartOutput out;
  // "PAIRINGID" and "usercode" still fill pairingId and userCode, and the nested "extra" value is
  // skipped whole.
  ASSERT_TRUE(Decode(R"({"PAIRINGID":"p1","usercode":"ABCD","verificationUrl":"https://x","expiresAt":"t",)"
                     R"("interval":5,"extra":{"deep":[1,2]}})",
                     out));
  EXPECT_EQ(out.pairingId, "p1");
  EXPECT_EQ(out.userCode, "ABCD");
  EXPECT_EQ(out.interval, 5);

  HelloOutput hello;
  ASSERT_TRUE(Decode(R"({"hostId":"h","protocol":2,"account":{"handle":"me","displayName":null,)"
                     R"("studio":{"name":"S","iconUrl":null}}})",
                     hello));
  // A member that is absent from the text stays nullopt.
  EXPECT_FALSE(hello.inputOrigins.has_value());
  ASSERT_TRUE(hello.account.has_value());
  EXPECT_EQ(hello.account->handle, "me");
  EXPECT_FALSE(hello.account->displayName.has_value());
  ASSERT_TRUE(hello.account->studio.has_value());
  EXPECT_EQ(hello.account->studio->name, "S");

  TunnelPoll poll;
  ASSERT_TRUE(Decode(R"({"requests":[{"id":"r1","method":"GET","path":"/v1/windows","headers":{"a":"b"},)"
                     R"("body":null,"deadline":"2025-01-01T00:00:00Z"}]})",
                     poll));
  ASSERT_EQ(poll.requests.size(), 1u);
  EXPECT_EQ(poll.requests[0].headers.at("a"), "b");
  EXPECT_FALSE(poll.requests[0].body.has_value());
}

TEST(ContractRecords, DecodeRefusesWrongTypes) {
  struct Case {
    const char* name;
    const char* json;
  };
  // Each case must fail on a fresh record: a string or a non-integral number for an integer, a
  // number for a string, a top-level array, text after the value, or text that is not JSON.
  const Case cases[] = {
      {"interval as text", R"({"interval":"5"})"},
      {"interval with a fraction", R"({"interval":1.5})"},
      {"interval in exponent form", R"({"interval":1e3})"},
      {"pairing id as number", R"({"pairingId":7})"},
      {"not an object", R"([1,2])"},
      {"trailing text", R"({} x)"},
      {"not JSON", "<html>"},
  };
  for (const auto& c : cases) {
    PairStartOutput out;
    EXPECT_FALSE(Decode(c.json, out)) << c.name;
  }
  TunnelRequest req;
  EXPECT_FALSE(Decode(R"({"headers":{"a":1}})", req));
  TokenOutput tok;
  // The value is above the int64_t maximum of 9223372036854775807, so it is refused rather than
  // wrapped.
  EXPECT_FALSE(Decode(R"({"expires_in":99999999999999999999})", tok));
  // null leaves a member empty and is not an error.
  PairClaimOutput claim;
  EXPECT_TRUE(Decode(R"({"hostId":null})", claim));
  // A null document is accepted as well, unlike the array case above.
  EXPECT_TRUE(Decode("null", claim));
}

TEST(ContractIds, FormatUserCode) {
  // Letters are upper-cased, other characters dropped and at most eight kept: "abcdefgh12" becomes
  // eight letters, and a dash goes after the fourth only when exactly eight remain, so "ab-1"
  // gives "AB1".
  EXPECT_EQ(FormatUserCode("abcd efgh 12"), "ABCD-EFGH");
  EXPECT_EQ(FormatUserCode("ab-1"), "AB1");
  EXPECT_EQ(FormatUserCode("abcd-efgh"), "ABCD-EFGH");
  EXPECT_EQ(FormatUserCode("ABCDEFGH"), "ABCD-EFGH");
  EXPECT_EQ(FormatUserCode("a\xc3\xa9" "bcdefg"), "ABCDEFG");  // é is dropped: seven remain, no dash
  EXPECT_EQ(FormatUserCode(""), "");
  EXPECT_EQ(HostProfileID("abc"), "host_abc");
}

TEST(ContractIds, Checks) {
  // Service ids need at least eight characters and fewer than 65, from letters, digits, underscore
  // and dash.
  EXPECT_TRUE(ValidServiceID("abcd_EF-"));
  EXPECT_FALSE(ValidServiceID("abcdefg"));
  EXPECT_FALSE(ValidServiceID(std::string(65, 'a')));
  EXPECT_FALSE(ValidServiceID("abcdefg!"));
  EXPECT_TRUE(ValidUserCode("ABCDEFGH"));
  EXPECT_FALSE(ValidUserCode("ABCDEFGI"));  // I is not in the alphabet
  EXPECT_FALSE(ValidUserCode("ABCDEFG0"));
  EXPECT_FALSE(ValidUserCode("ABCD-EFG"));
  // Roblox user ids are one to twenty digits; control tokens are 32 to 128 characters.
  EXPECT_TRUE(ValidRobloxUserID("1"));
  EXPECT_TRUE(ValidRobloxUserID(std::string(20, '9')));
  EXPECT_FALSE(ValidRobloxUserID(std::string(21, '9')));
  EXPECT_FALSE(ValidRobloxUserID(""));
  EXPECT_FALSE(ValidRobloxUserID("12a"));
  EXPECT_FALSE(ValidControlToken(std::string(31, 'x')));
  EXPECT_TRUE(ValidControlToken(std::string(32, 'x')));
  EXPECT_TRUE(ValidControlToken(std::string(128, 'x')));
  EXPECT_FALSE(ValidControlToken(std::string(129, 'x')));
}

TunnelRequest sampleRequest() {
  TunnelRequest r;
  r.id = "req-1";
  r.method = "POST";
  r.path = "/v1/sessions?x=1";
  r.body = "eyJhIjoxfQ==";
  r.deadline = "2025-03-01T09:30:05.123Z";
  return r;
}

TEST(ContractSignature, SignedTextJoinsTheLabelAndTheRequestsParts) {
  TunnelRequest r = sampleRequest();
  EXPECT_EQ(kSignatureLabel.size(), 19u);
  const std::string text = SigningText(r);
  EXPECT_TRUE(text.starts_with(std::string(kSignatureLabel) +
                               "\nreq-1\nPOST\n/v1/sessions?x=1\n2025-03-01T09:30:05.123Z\n"));
  // The parts are 19, 5, 4, 16, 24 and 64 characters joined by five line feeds: 137 in all.
  EXPECT_EQ(text.size(), 19 + 1 + 5 + 1 + 4 + 1 + 16 + 1 + 24 + 1 + 64u);  // no line feed at the end
  // A null body hashes as the empty text.
  r.body.reset();
  EXPECT_TRUE(SigningText(r).ends_with("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  TunnelRequest empty = r;
  empty.body = "";
  // bodyHash treats a null body and an empty one alike, so the two signatures match.
  EXPECT_EQ(TunnelSignature("k", r), TunnelSignature("k", empty));
}

TEST(ContractSignature, EveryPartAndTheKeyChangeTheSignature) {
  const std::string key(43, 'k');
  const TunnelRequest base = sampleRequest();
  const std::string sig = TunnelSignature(key, base);
  // The raw HMAC-SHA256 digest, not its base64 text.
  EXPECT_EQ(sig.size(), 32u);
  std::vector<TunnelRequest> changed(5, base);
  changed[0].id = "req-2";
  changed[1].method = "GET";
  changed[2].path = "/v1/sessions?x=2";
  changed[3].deadline = "2025-03-01T09:30:05.124Z";
  changed[4].body = "eyJhIjoyfQ==";
  for (size_t i = 0; i < changed.size(); ++i) EXPECT_NE(TunnelSignature(key, changed[i]), sig) << i;
  EXPECT_NE(TunnelSignature(key + "x", base), sig);
  // Headers are not signed: the signature travels in one of them.
  TunnelRequest with_header = base;
  with_header.headers["x-corvantis-signature"] = "whatever";
  // SigningText takes no headers, so adding one leaves the signature as it was.
  EXPECT_EQ(TunnelSignature(key, with_header), sig);
}

TEST(ContractSignature, MatchesAnIndependentHMAC) {
  // Python's hmac module computes the same signature from the documented parts.
  const TunnelRequest r = sampleRequest();
  const std::string key = "0123456789abcdef0123456789abcdef-control";
  // The script splits stdin on line feeds into seven values, so none of the parts may contain a
  // line feed.
  const std::string script =
      "import base64,hashlib,hmac,sys\n"
      "label,rid,method,path,deadline,body,key=sys.stdin.read().split('\\n')\n"
      "text='\\n'.join([label,rid,method,path,deadline,hashlib.sha256(body.encode()).hexdigest()])\n"
      "print(base64.b64encode(hmac.new(key.encode(),text.encode(),hashlib.sha256).digest()).decode())\n";
  base::ProcessOptions opts;
  opts.argv = {"python3", "-c", script};
  opts.in = opts.out = opts.err = base::Stdio::Pipe;
  std::string input = std::string(kSignatureLabel) + "\n" + r.id + "\n" + r.method + "\n" + r.path + "\n" +
                      r.deadline + "\n" + *r.body + "\n" + key;
  auto out = base::RunCommand(opts, input);
  if (!out || out->exit_code != 0) GTEST_SKIP() << "python3 is not available";
  // print adds a line feed after the base64 text.
  EXPECT_EQ(out->out, TunnelSignatureHeader(key, r) + "\n");
}

}  // namespace
}  // namespace corvantis::contract
