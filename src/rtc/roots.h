// The system's trusted roots for TLS connections OpenSSL makes itself (not through libcurl).
#pragma once

#include <openssl/ssl.h>

#include "base/error.h"

namespace corvantis::rtc {

// Adds the system's roots to `ctx`: OpenSSL's default paths, or on Windows the ROOT store.
base::Status AddSystemRoots(SSL_CTX* ctx);

}  // namespace corvantis::rtc
