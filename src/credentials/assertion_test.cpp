#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "credentials/credentials.h"
#include "testing/locations.h"

namespace corvantis::credentials {
namespace {

using std::chrono::system_clock;

struct Decoded {
  std::string header;
  std::string claims;
  std::string signature;
  std::string signing_input;
};

Decoded decode(const std::string& jwt) {
  auto parts = base::Split(jwt, '.');
  EXPECT_EQ(parts.size(), 3u);
  if (parts.size() != 3) return {};
  return Decoded{base::Base64Decode(parts[0], base::B64::RawURL).value_or("?"),
                 base::Base64Decode(parts[1], base::B64::RawURL).value_or("?"),
                 base::Base64Decode(parts[2], base::B64::RawURL).value_or("?"),
                 std::string(parts[0]) + "." + std::string(parts[1])};
}

TEST(CredentialsAssertion, FixedHeaderClaimsInOrderAndSignature) {
  auto key = base::Ed25519Generate();
  ASSERT_TRUE(key);
  const auto at = system_clock::time_point(std::chrono::milliseconds(1740821405999));
  auto jwt = Assertion(*key, "pair_12345678", kClaimAudience, at);
  ASSERT_TRUE(jwt);
  Decoded d = decode(*jwt);
  EXPECT_EQ(d.header, R"({"alg":"EdDSA","typ":"JWT"})");
  EXPECT_EQ(d.header.size(), 27u);
  auto claims = base::ParseJson(d.claims);
  ASSERT_TRUE(claims);
  std::vector<std::string> order;
  for (auto it = claims->begin(); it != claims->end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"aud", "exp", "iat", "iss", "jti", "sub"}));
  const std::string jti = (*claims)["jti"];
  EXPECT_EQ(d.claims, R"({"aud":"corvantis:studio-host:claim","exp":1740821525,"iat":1740821405,)"
                      R"("iss":"pair_12345678","jti":")" + jti + R"(","sub":"pair_12345678"})");
  EXPECT_EQ(jti.size(), 36u);
  EXPECT_EQ(jti[14], '4');
  EXPECT_TRUE(base::Ed25519Verify(key->public_key, d.signing_input, d.signature));
  EXPECT_EQ(d.signature.size(), 64u);
}

TEST(CredentialsAssertion, EveryAssertionIsFresh) {
  auto key = base::Ed25519Generate();
  ASSERT_TRUE(key);
  const auto at = system_clock::now();
  auto a = Assertion(*key, "host_12345678", kTokenAudience, at);
  auto b = Assertion(*key, "host_12345678", kTokenAudience, at);
  ASSERT_TRUE(a && b);
  auto ca = *base::ParseJson(decode(*a).claims);
  auto cb = *base::ParseJson(decode(*b).claims);
  EXPECT_NE(ca["jti"], cb["jti"]);
  EXPECT_EQ(ca["iat"], cb["iat"]);
  EXPECT_EQ(ca["exp"].get<int64_t>() - ca["iat"].get<int64_t>(), 120);
}

// The source tree's tests/jwt folder, found from this file's path.
std::string jwtProject() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tests" / "jwt").string();
}

struct JoseResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

JoseResult verifyWithJose(const std::string& assertion, const std::string& public_key, std::string_view audience,
                          std::string_view subject) {
  base::Json input = {{"assertion", assertion},
                      {"publicKey", public_key},
                      {"audience", std::string(audience)},
                      {"subject", std::string(subject)}};
  base::ProcessOptions opts;
  opts.argv = {"sh", jwtProject() + "/run.sh", testing::ToolsDir() + "/../jwt-check"};
  opts.in = opts.out = opts.err = base::Stdio::Pipe;
  auto r = base::RunCommand(opts, base::DumpCompact(input), std::chrono::seconds(280));
  if (!r) return JoseResult{-1, "", r.error().message()};
  return JoseResult{r->exit_code, r->out, r->err};
}

TEST(CredentialsAssertion, VerifiesWithAnIndependentJWTLibrary) {
  auto creds = New("https://corvantis.example");
  ASSERT_TRUE(creds);
  auto jwt = Assertion(creds->Key, "host_abcdefgh", kTokenAudience, system_clock::now());
  ASSERT_TRUE(jwt);
  JoseResult r = verifyWithJose(*jwt, creds->PublicKey, kTokenAudience, "host_abcdefgh");
  if (r.exit_code == 77) GTEST_SKIP() << "jose cannot run: " << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto j = base::ParseJson(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["header"], base::Json::parse(R"({"alg":"EdDSA","typ":"JWT"})"));
  EXPECT_EQ((*j)["claimOrder"], base::Json::parse(R"(["aud","exp","iat","iss","jti","sub"])"));
  EXPECT_EQ((*j)["claims"]["aud"], "corvantis:studio-host:token");

  // The same library refuses an assertion for another audience and one signed by another key.
  r = verifyWithJose(*jwt, creds->PublicKey, kClaimAudience, "host_abcdefgh");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  auto other = New("https://corvantis.example");
  ASSERT_TRUE(other);
  r = verifyWithJose(*jwt, other->PublicKey, kTokenAudience, "host_abcdefgh");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // An assertion made three minutes ago has expired.
  auto old = Assertion(creds->Key, "host_abcdefgh", kTokenAudience, system_clock::now() - std::chrono::minutes(3));
  r = verifyWithJose(*old, creds->PublicKey, kTokenAudience, "host_abcdefgh");
  EXPECT_EQ(r.exit_code, 1) << r.out;
}

}  // namespace
}  // namespace corvantis::credentials
