// SHA-256, HMAC-SHA256 and secure random bytes from Windows CNG.
#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "base/crypto.h"

namespace corvantis::base {
namespace {

// The providers are opened once and shared; CNG allows that across threads.
BCRYPT_ALG_HANDLE provider(bool hmac) {
  // Each handle is opened once, on the first call, by a function-local static; the keyed one
  // carries the HMAC flag, so its key is given later to each hash object.
  static const BCRYPT_ALG_HANDLE plain = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return h;
  }();
  static const BCRYPT_ALG_HANDLE keyed = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return h;
  }();
  return hmac ? keyed : plain;
}

Digest hash(std::string_view key, std::string_view data, bool hmac) {
  Digest d{};
  BCRYPT_HASH_HANDLE h = nullptr;
  BCRYPT_ALG_HANDLE alg = provider(hmac);
  // const_cast only because CNG's parameter types are non-const.
  auto* k = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  // Passing null and 0 leaves the hash object's memory to CNG; the plain hash gets no key. On
  // failure the zero-filled digest comes back.
  if (BCryptCreateHash(alg, &h, nullptr, 0, hmac ? k : nullptr, hmac ? static_cast<ULONG>(key.size()) : 0, 0) != 0) {
    return d;
  }
  BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
  BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0);
  BCryptDestroyHash(h);
  return d;
}

}  // namespace

// The key argument is empty and unused here.
Digest Sha256(std::string_view data) { return hash({}, data, false); }

Digest HmacSha256(std::string_view key, std::string_view data) { return hash(key, data, true); }

// CNG keys a hash object when it is made; the key is kept and each use makes one.
struct HmacSha256Key::Impl {
  // An owned copy, so the key outlives the caller's string_view.
  std::string key;
};

HmacSha256Key::HmacSha256Key(std::string_view key) : impl_(std::make_unique<Impl>()) { impl_->key = key; }
HmacSha256Key::~HmacSha256Key() = default;
HmacSha256Key::HmacSha256Key(HmacSha256Key&&) noexcept = default;
HmacSha256Key& HmacSha256Key::operator=(HmacSha256Key&&) noexcept = default;

// Parts are hashed in order as one stream, so parts "ab" and "c" give the same digest as
// HmacSha256 of the same key and "abc".
Digest HmacSha256Key::Sum(std::initializer_list<std::string_view> parts) const {
  Digest d{};
  BCRYPT_HASH_HANDLE h = nullptr;
  auto* k = reinterpret_cast<PUCHAR>(const_cast<char*>(impl_->key.data()));
  if (BCryptCreateHash(provider(true), &h, nullptr, 0, k, static_cast<ULONG>(impl_->key.size()), 0) != 0) return d;
  for (std::string_view p : parts) {
    BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(p.data())), static_cast<ULONG>(p.size()), 0);
  }
  BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0);
  BCryptDestroyHash(h);
  return d;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes asks nothing of CNG and returns an empty string; with no algorithm handle,
  // BCRYPT_USE_SYSTEM_PREFERRED_RNG selects the system generator.
  if (n > 0 && BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return Fail("crypto_failed", "the secure random source failed");
  }
  return out;
}

}  // namespace corvantis::base
