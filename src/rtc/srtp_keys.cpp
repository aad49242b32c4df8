/*
 * Works out SRTP key and salt sizes from the negotiated profile and splits DTLS-exported keying
 * material into the client's and the server's key and salt. It also joins one half into the
 * key-then-salt buffer that a session passes to libsrtp. SplitKeyingMaterial checks for the exact
 * length before it slices anything, and SrtpMasterKey picks the half from the role and the
 * direction. SrtpKeys zeroes its four vectors when it is destroyed.
 */
#include "rtc/srtp_keys.h"

#include <string>

namespace corvantis::rtc {

std::string_view SrtpProfileName(SrtpProfile profile) {
  return profile == SrtpProfile::kAeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}

size_t SrtpKeyLength(SrtpProfile) { return 16; }

size_t SrtpSaltLength(SrtpProfile profile) { return profile == SrtpProfile::kAeadAes128Gcm ? 12 : 14; }

size_t SrtpKeyingMaterialLength(SrtpProfile profile) {
  // GCM needs 2 * (16 + 12) = 56 bytes; CM-SHA1-80 needs 2 * (16 + 14) = 60.
  return 2 * (SrtpKeyLength(profile) + SrtpSaltLength(profile));
}

void WipeBytes(std::span<uint8_t> bytes) {
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

// A copy made by the defaulted copy constructor owns separate vectors, and each copy wipes its own
// bytes.
SrtpKeys::~SrtpKeys() {
  WipeBytes(client_key);
  WipeBytes(client_salt);
  WipeBytes(server_key);
  WipeBytes(server_salt);
}

base::Result<SrtpKeys> SplitKeyingMaterial(SrtpProfile profile, std::span<const uint8_t> material) {
  const size_t key = SrtpKeyLength(profile), salt = SrtpSaltLength(profile);
  if (material.size() != SrtpKeyingMaterialLength(profile)) {
    return base::Fail("srtp_keys", "the keying material for " + std::string(SrtpProfileName(profile)) + " is " +
                                       std::to_string(material.size()) + " bytes, not " +
                                       std::to_string(SrtpKeyingMaterialLength(profile)));
  }
  SrtpKeys k;
  k.profile = profile;
  auto take = [&](size_t offset, size_t n) {
    auto part = material.subspan(offset, n);
    return std::vector<uint8_t>(part.begin(), part.end());
  };
  k.client_key = take(0, key);
  // The layout puts both keys first and then both salts. For CM-SHA1-80 that is client key 0..15,
  // server key 16..31, client salt 32..45 and server salt 46..59.
  k.server_key = take(key, key);
  k.client_salt = take(2 * key, salt);
  k.server_salt = take(2 * key + salt, salt);
  return k;
}

std::vector<uint8_t> SrtpMasterKey(const SrtpKeys& keys, DtlsRole role, bool sending) {
  // A client that sends and a server that receives both use the client half; the other two cases
  // use the server half.
  const bool client_half = (role == DtlsRole::kClient) == sending;
  const auto& key = client_half ? keys.client_key : keys.server_key;
  const auto& salt = client_half ? keys.client_salt : keys.server_salt;
  std::vector<uint8_t> out(key);
  out.insert(out.end(), salt.begin(), salt.end());
  return out;
}

}  // namespace corvantis::rtc
