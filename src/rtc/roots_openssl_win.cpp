// The ROOT store of the current user (which includes the machine's), copied into OpenSSL's.
#include <windows.h>
#include <wincrypt.h>

#include "rtc/roots.h"

namespace corvantis::rtc {

base::Status AddSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return base::Fail("tls_roots", "the ROOT certificate store could not be opened");
  X509_STORE* roots = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    const unsigned char* der = c->pbCertEncoded;
    // d2i_X509 advances the pointer it is given, so a copy is passed rather than the certificate
    // context's own field.
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    // A certificate OpenSSL cannot parse is skipped, and the rest are still loaded.
    if (x == nullptr) continue;
    if (X509_STORE_add_cert(roots, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(store, 0);
  // Fails only when not one certificate was added, for example when the store is empty.
  if (added == 0) return base::Fail("tls_roots", "the ROOT certificate store has no certificate OpenSSL reads");
  return {};
}

}  // namespace corvantis::rtc
