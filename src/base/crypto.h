// Thin wrappers over OpenSSL 3: SHA-256, HMAC-SHA256, secure random bytes and Ed25519.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantis::base {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view data);

// HMAC-SHA256 under one key, prepared once so that each use only hashes: for a key that
// signs or verifies many messages. Safe to use from many tasks at once.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::string_view key);
  ~HmacSha256Key();
  HmacSha256Key(HmacSha256Key&&) noexcept;
  HmacSha256Key& operator=(HmacSha256Key&&) noexcept;

  // The HMAC of the parts one after the other, as if they were joined into one text.
  Digest Sum(std::initializer_list<std::string_view> parts) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
std::string DigestBytes(const Digest& d);  // the 32 bytes as a byte string
std::string HexLower(std::string_view bytes);

// Bytes from the system's secure random source.
Result<std::string> RandomBytes(size_t n);

// Compares two byte strings in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// An Ed25519 private key: its 32-byte seed and the 32-byte public key.
struct Ed25519Key {
  std::string seed;
  std::string public_key;
};

Result<Ed25519Key> Ed25519Generate();
Result<Ed25519Key> Ed25519FromSeed(std::string_view seed);
Result<std::string> Ed25519Sign(const Ed25519Key& key, std::string_view message);  // 64 bytes
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// PKCS #8 "PRIVATE KEY" PEM, as written by OpenSSL.
Result<std::string> Ed25519ToPEM(const Ed25519Key& key);
Result<Ed25519Key> Ed25519FromPEM(std::string_view pem);
// Parses PKCS #8 DER. Fails when the bytes are not a PKCS #8 private key; gives nothing
// when they hold a private key of another algorithm.
Result<std::optional<Ed25519Key>> Ed25519FromPKCS8(std::string_view der);

}  // namespace corvantis::base
