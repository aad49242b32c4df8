#include <gtest/gtest.h>

#include "base/crypto.h"

namespace corvantis::base {
namespace {

TEST(Ed25519, KnownAnswerFromRfc8032) {
  // RFC 8032 section 7.1, test 1: empty message.
  std::string seed;
  for (const char* h = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"; *h; h += 2) {
    seed += static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16));
  }
  auto key = Ed25519FromSeed(seed);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(HexLower(key->public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = Ed25519Sign(*key, "");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(HexLower(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(key->public_key, "", *sig));
  EXPECT_FALSE(Ed25519Verify(key->public_key, "x", *sig));
  EXPECT_FALSE(Ed25519Verify(key->public_key, "", sig->substr(1)));
}

TEST(Ed25519, PemRoundTrip) {
  auto key = Ed25519Generate();
  ASSERT_TRUE(key.has_value());
  auto pem = Ed25519ToPEM(*key);
  ASSERT_TRUE(pem.has_value());
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto back = Ed25519FromPEM(*pem);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->seed, key->seed);
  EXPECT_EQ(back->public_key, key->public_key);
  EXPECT_FALSE(Ed25519FromPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").has_value());
}

}  // namespace
}  // namespace corvantis::base
