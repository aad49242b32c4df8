// The keys a DTLS handshake gives SRTP: the protection profile both sides agreed on and the
// exported keying material, split into the client's and the server's master key and salt.
// Which half protects what depends on our DTLS role: each side sends with its own half and
// receives with the other's. Key bytes are never logged or printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvantis::rtc {

// Our side of the DTLS handshake. We answer with a=setup:active, so normally the client.
enum class DtlsRole { kClient, kServer };

// The SRTP protection profiles we offer, in order of preference.
enum class SrtpProfile {
  kAeadAes128Gcm,    // SRTP_AEAD_AES_128_GCM: 16-byte key, 12-byte salt
  kAes128CmSha1_80,  // SRTP_AES128_CM_SHA1_80: 16-byte key, 14-byte salt
};

// The profile's name as DTLS negotiates it ("SRTP_AEAD_AES_128_GCM", ...).
std::string_view SrtpProfileName(SrtpProfile profile);
size_t SrtpKeyLength(SrtpProfile profile);
size_t SrtpSaltLength(SrtpProfile profile);
// How many bytes of keying material the profile takes: 2 * (key + salt).
size_t SrtpKeyingMaterialLength(SrtpProfile profile);

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::kAes128CmSha1_80;
  std::vector<uint8_t> client_key, client_salt;
  std::vector<uint8_t> server_key, server_salt;

  SrtpKeys() = default;
  SrtpKeys(const SrtpKeys&) = default;
  SrtpKeys& operator=(const SrtpKeys&) = default;
  SrtpKeys(SrtpKeys&&) = default;
  SrtpKeys& operator=(SrtpKeys&&) = default;
  ~SrtpKeys();  // overwrites the key bytes
};

// Splits exported keying material (client key, server key, client salt, server salt).
base::Result<SrtpKeys> SplitKeyingMaterial(SrtpProfile profile, std::span<const uint8_t> material);

// The master key followed by the master salt that `role` sends with (`sending`) or that
// protects what it receives, as libsrtp takes them.
std::vector<uint8_t> SrtpMasterKey(const SrtpKeys& keys, DtlsRole role, bool sending);

// Overwrites bytes in a way the compiler does not leave out.
void WipeBytes(std::span<uint8_t> bytes);

}  // namespace corvantis::rtc
