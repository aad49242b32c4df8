// SHA-256, HMAC-SHA256 and secure random bytes from OpenSSL.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <string>

#include "base/crypto.h"

namespace corvantis::base {
namespace {

// The algorithms are fetched from the provider once, on first use, and shared: handing
// OpenSSL EVP_sha256() or calling HMAC() looks them up again on every call, which costs
// more than hashing a short text.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

EVP_MAC* hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// The one-shot HMAC, for when a prepared context cannot be had.
Digest hmacOnce(std::string_view key, std::initializer_list<std::string_view> parts) {
  std::string data;
  for (std::string_view p : parts) data.append(p);
  Digest d{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), d.data(), &n);
  return d;
}

}  // namespace

Digest Sha256(std::string_view data) {
  // One digest context per thread, set up again for each text: making and freeing one
  // per call (as EVP_Digest does) costs more than a short text's hashing.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local const Context mine;
  Digest d{};
  unsigned int n = 0;
  if (mine.ctx != nullptr && EVP_DigestInit_ex(mine.ctx, sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(mine.ctx, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(mine.ctx, d.data(), &n) == 1) {
    return d;
  }
  ERR_clear_error();
  EVP_Digest(data.data(), data.size(), d.data(), &n, sha256(), nullptr);
  return d;
}

Digest HmacSha256(std::string_view key, std::string_view data) { return HmacSha256Key(key).Sum({data}); }

// The key's context, initialised once; each use works on a duplicate of it.
struct HmacSha256Key::Impl {
  std::string key;
  EVP_MAC_CTX* ctx = nullptr;

  ~Impl() { EVP_MAC_CTX_free(ctx); }
};

HmacSha256Key::HmacSha256Key(std::string_view key) : impl_(std::make_unique<Impl>()) {
  impl_->key = key;
  EVP_MAC* mac = hmac();
  if (mac == nullptr) return;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A key pointer, even for the empty key: a null key means "keep the previous key".
  static const unsigned char kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx, k, key.size(), params) != 1) {
    ERR_clear_error();
    EVP_MAC_CTX_free(ctx);
    return;
  }
  impl_->ctx = ctx;
}

HmacSha256Key::~HmacSha256Key() = default;
HmacSha256Key::HmacSha256Key(HmacSha256Key&&) noexcept = default;
HmacSha256Key& HmacSha256Key::operator=(HmacSha256Key&&) noexcept = default;

Digest HmacSha256Key::Sum(std::initializer_list<std::string_view> parts) const {
  EVP_MAC_CTX* c = impl_->ctx != nullptr ? EVP_MAC_CTX_dup(impl_->ctx) : nullptr;
  if (c == nullptr) return hmacOnce(impl_->key, parts);
  bool ok = true;
  for (std::string_view p : parts) {
    ok = ok && EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(p.data()), p.size()) == 1;
  }
  Digest d{};
  size_t n = 0;
  ok = ok && EVP_MAC_final(c, d.data(), &n, d.size()) == 1 && n == d.size();
  EVP_MAC_CTX_free(c);
  if (!ok) {
    ERR_clear_error();
    return hmacOnce(impl_->key, parts);
  }
  return d;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    ERR_clear_error();
    return Fail("crypto_failed", "the secure random source failed");
  }
  return out;
}

}  // namespace corvantis::base
