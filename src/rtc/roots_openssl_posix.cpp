/*
 * Fills the context's verification store from OpenSSL's default certificate file and directory.
 */
#include "rtc/roots.h"

namespace corvantis::rtc {

base::Status AddSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return base::Fail("tls_roots", "the system's certificate store could not be read");
  return {};
}

}  // namespace corvantis::rtc
