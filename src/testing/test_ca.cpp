/*
 * Builds two self-signed EC P-256 authorities and a server certificate signed by the first, then
 * writes them and the server key as PEM files under the given folder. Key and Cert free their
 * OpenSSL objects on every return path. make fills in fields and extensions before signing, since
 * signing must come last. Every step is chained with &&, so the first failure skips the rest and
 * the test gets empty paths.
 */
#include "testing/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace corvantis::testing {
namespace {

struct Key {
  // Null on failure, which MakeTestCA checks before using any key.
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ~Key() { EVP_PKEY_free(p); }
};
struct Cert {
  X509* x = X509_new();
  ~Cert() { X509_free(x); }
};

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the signer and the certificate, which values such as "hash" need.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed either way.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subject` with `key`, signed by `issuerKey` as `issuer` (itself when null).
bool make(Cert& c, EVP_PKEY* key, const char* subject, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  // Value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(c.x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.x), serial);
  // Valid from an hour ago to a day ahead, so small clock differences do not matter.
  X509_gmtime_adj(X509_getm_notBefore(c.x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.x), 86400);
  X509_set_pubkey(c.x, key);
  X509_NAME* name = X509_get_subject_name(c.x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(c.x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : c.x;
  bool ok = ca ? addExtension(c.x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
                     addExtension(c.x, signer, NID_key_usage, "critical,keyCertSign,cRLSign")
               : addExtension(c.x, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
                     addExtension(c.x, signer, NID_ext_key_usage, "serverAuth");
  ok = ok && addExtension(c.x, signer, NID_subject_key_identifier, "hash");
  return ok && X509_sign(c.x, issuerKey, EVP_sha256()) > 0;
}

bool writeCert(const std::string& path, X509* x) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, x) == 1;
  // fclose is checked too, since buffered output may fail only when flushed.
  return std::fclose(f) == 0 && ok;
}

bool writeKey(const std::string& path, EVP_PKEY* k) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

TestCA MakeTestCA(const std::string& dir) {
  Key caKey, otherKey, serverKey;
  Cert ca, other, server;
  TestCA out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/other-ca.pem"};
  // Serials 1, 2 and 3 keep the three certificates distinct.
  const bool ok = caKey.p != nullptr && otherKey.p != nullptr && serverKey.p != nullptr &&
                  make(ca, caKey.p, "Corvantis test CA", nullptr, caKey.p, 1, true) &&
                  make(other, otherKey.p, "Another test CA", nullptr, otherKey.p, 2, true) &&
                  make(server, serverKey.p, "127.0.0.1", ca.x, caKey.p, 3, false) && writeCert(out.caFile, ca.x) &&
                  writeCert(out.otherCA, other.x) && writeCert(out.certFile, server.x) &&
                  writeKey(out.keyFile, serverKey.p);
  EXPECT_TRUE(ok) << "the test certificates could not be made";
  return ok ? out : TestCA{};
}

}  // namespace corvantis::testing
