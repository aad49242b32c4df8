// Random identifiers from the system's secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace corvantis::rnd {

// A version 4 UUID in lower-case hexadecimal, 36 characters.
std::string UUID();
// `n` random bytes as unpadded base64url.
std::string Token(size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
std::string Hex(size_t n);

}  // namespace corvantis::rnd
