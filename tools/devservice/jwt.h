// Checks the host's assertions (compact JWTs signed with EdDSA) as the service does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantis::devservice {

struct AssertionClaims {
  std::string aud;
  std::string iss;
  std::string sub;
  std::string jti;
  int64_t exp = 0;
  int64_t iat = 0;
};

// The claims of a well-formed assertion, without checking its signature (to find out
// whose key verifies it).
base::Result<AssertionClaims> PeekAssertion(std::string_view jwt);

// Checks the header (alg EdDSA), the Ed25519 signature with `public_key` (32 raw bytes),
// `aud`, that `iss` and `sub` both equal `subject`, that `exp` lies after `now_s` and
// that the assertion is short-lived (issued at most 60 s ahead, living at most 300 s).
// Replays (a `jti` seen before) are the caller's to refuse.
base::Result<AssertionClaims> VerifyAssertion(std::string_view jwt, std::string_view public_key,
                                              std::string_view audience, std::string_view subject, int64_t now_s);

}  // namespace corvantis::devservice
