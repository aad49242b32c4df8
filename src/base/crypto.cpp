#include "base/crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace corvantis::base {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string msg(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  return Error("crypto_failed", msg);
}

Result<Ed25519Key> fromPkey(EVP_PKEY* p) {
  Ed25519Key k;
  k.seed.resize(32);
  k.public_key.resize(32);
  size_t n = 32;
  if (EVP_PKEY_get_raw_private_key(p, reinterpret_cast<unsigned char*>(k.seed.data()), &n) != 1 || n != 32) {
    return Fail(sslError("reading the Ed25519 private key"));
  }
  n = 32;
  if (EVP_PKEY_get_raw_public_key(p, reinterpret_cast<unsigned char*>(k.public_key.data()), &n) != 1 || n != 32) {
    return Fail(sslError("reading the Ed25519 public key"));
  }
  return k;
}

Result<Pkey> privatePkey(const Ed25519Key& key) {
  if (key.seed.size() != 32) return Fail("crypto_failed", "an Ed25519 seed has 32 bytes");
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(key.seed), key.seed.size()));
  if (!p) return Fail(sslError("making the Ed25519 key"));
  return p;
}

}  // namespace

Digest Sha256(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

Digest HmacSha256(std::string_view key, std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), d.data(), &n);
  return d;
}

std::string DigestBytes(const Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(sslError("reading the secure random source"));
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Ed25519Key> Ed25519Generate() {
  auto seed = RandomBytes(32);
  if (!seed) return Fail(seed.error());
  return Ed25519FromSeed(*seed);
}

Result<Ed25519Key> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != 32) return Fail("crypto_failed", "an Ed25519 seed has 32 bytes");
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()));
  if (!p) return Fail(sslError("making the Ed25519 key"));
  return fromPkey(p.get());
}

Result<std::string> Ed25519Sign(const Ed25519Key& key, std::string_view message) {
  auto p = privatePkey(key);
  if (!p) return Fail(p.error());
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, p->get()) != 1) {
    return Fail(sslError("starting the Ed25519 signature"));
  }
  std::string sig(64, '\0');
  size_t n = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, u8(message), message.size()) != 1) {
    return Fail(sslError("signing with Ed25519"));
  }
  sig.resize(n);
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(public_key), public_key.size()));
  if (!p) {
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  bool ok = EVP_DigestVerify(ctx.get(), u8(signature), signature.size(), u8(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<std::string> Ed25519ToPEM(const Ed25519Key& key) {
  auto p = privatePkey(key);
  if (!p) return Fail(p.error());
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), p->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(sslError("encoding the private key"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<Ed25519Key> Ed25519FromPEM(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(sslError("reading the private key"));
  Pkey p(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!p) return Fail(sslError("reading the private key"));
  if (EVP_PKEY_get_id(p.get()) != EVP_PKEY_ED25519) return Fail("crypto_failed", "the private key is not an Ed25519 key");
  return fromPkey(p.get());
}

Result<std::optional<Ed25519Key>> Ed25519FromPKCS8(std::string_view der) {
  const unsigned char* p = u8(der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return Fail(sslError("not a PKCS #8 private key"));
  const bool trailing = p != u8(der) + der.size();
  Pkey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (trailing) return Fail("crypto_failed", "not a PKCS #8 private key: trailing data");
  if (!key) return Fail(sslError("not a usable PKCS #8 private key"));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::optional<Ed25519Key>();
  auto k = fromPkey(key.get());
  if (!k) return Fail(k.error());
  return std::optional<Ed25519Key>(std::move(*k));
}

}  // namespace corvantis::base
