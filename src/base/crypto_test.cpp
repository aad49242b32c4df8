#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvantis::base {
namespace {

TEST(Crypto, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(HexLower(DigestBytes(Sha256("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexLower(DigestBytes(HmacSha256("Jefe", "what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A prepared key gives the one-shot HMAC, for texts given whole or in parts.
TEST(Crypto, PreparedHmacKeyMatchesTheOneShot) {
  struct Case {
    std::string key;
    std::vector<std::string> parts;
  };
  const std::string longKey(131, '\xaa');  // longer than a block: hashed first (RFC 4231 case 6)
  const Case cases[] = {
      {"Jefe", {"what do ya want ", "for nothing?"}},
      {longKey, {"Test Using Larger Than Block-Size Key - Hash Key First"}},
      {"", {""}},
      {"", {"a", "", "b"}},
      {"k", {}},
      {std::string("\0\x01", 2), {std::string("x\0y", 3), std::string(200, 'z')}},
  };
  for (const Case& c : cases) {
    std::string whole;
    for (const auto& p : c.parts) whole += p;
    const HmacSha256Key key(c.key);
    Digest d{};
    switch (c.parts.size()) {
      case 0: d = key.Sum({}); break;
      case 1: d = key.Sum({c.parts[0]}); break;
      case 2: d = key.Sum({c.parts[0], c.parts[1]}); break;
      default: d = key.Sum({c.parts[0], c.parts[1], c.parts[2]}); break;
    }
    EXPECT_EQ(HexLower(DigestBytes(d)), HexLower(DigestBytes(HmacSha256(c.key, whole)))) << whole;
    EXPECT_EQ(key.Sum({whole}), d) << "used again";
  }
  EXPECT_EQ(HexLower(DigestBytes(HmacSha256Key(longKey).Sum({"Test Using Larger Than Block-Size Key - Hash Key First"}))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Crypto, RandomAndConstantTimeEqual) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace corvantis::base
