/*
 * Checks, for both profiles, that SplitKeyingMaterial cuts material into client key, server key,
 * client salt and server salt at the right offsets. It also checks that SrtpMasterKey gives each
 * role its own half for sending and the other half for receiving, and that material one byte short
 * is refused.
 */
#include "rtc/srtp_keys.h"

#include <gtest/gtest.h>

#include <numeric>

namespace corvantis::rtc {
namespace {

TEST(RtcSrtpKeys, SplitsClientKeyServerKeyClientSaltServerSalt) {
  struct Case {
    SrtpProfile profile;
    size_t salt;
  };
  for (const Case c : {Case{SrtpProfile::kAes128CmSha1_80, 14}, Case{SrtpProfile::kAeadAes128Gcm, 12}}) {
    SCOPED_TRACE(SrtpProfileName(c.profile));
    std::vector<uint8_t> m(SrtpKeyingMaterialLength(c.profile));
    ASSERT_EQ(m.size(), 2 * (16 + c.salt));
    // Counting bytes 0, 1, 2, ... make every byte distinct, so any slice taken from the wrong
    // offset fails the comparisons below.
    std::iota(m.begin(), m.end(), uint8_t(0));
    auto k = SplitKeyingMaterial(c.profile, m);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->client_key, std::vector<uint8_t>(m.begin(), m.begin() + 16));
    EXPECT_EQ(k->server_key, std::vector<uint8_t>(m.begin() + 16, m.begin() + 32));
    EXPECT_EQ(k->client_salt, std::vector<uint8_t>(m.begin() + 32, m.begin() + 32 + c.salt));
    EXPECT_EQ(k->server_salt, std::vector<uint8_t>(m.begin() + 32 + c.salt, m.end()));

    // Each side sends with its own half and receives with the other's.
    auto client_key = k->client_key;
    client_key.insert(client_key.end(), k->client_salt.begin(), k->client_salt.end());
    auto server_key = k->server_key;
    server_key.insert(server_key.end(), k->server_salt.begin(), k->server_salt.end());
    EXPECT_EQ(SrtpMasterKey(*k, DtlsRole::kClient, true), client_key);
    EXPECT_EQ(SrtpMasterKey(*k, DtlsRole::kClient, false), server_key);
    EXPECT_EQ(SrtpMasterKey(*k, DtlsRole::kServer, true), server_key);
    EXPECT_EQ(SrtpMasterKey(*k, DtlsRole::kServer, false), client_key);

    // At 59 or 55 bytes the exact-length check fails, so no keys come back.
    m.pop_back();
    EXPECT_FALSE(SplitKeyingMaterial(c.profile, m).has_value());
  }
}

}  // namespace
}  // namespace corvantis::rtc
