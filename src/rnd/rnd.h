// Random identifiers from the system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvantis::rnd {

// A version 4 UUID in lower-case hexadecimal, 36 characters.
std::string UUID();
// `n` random bytes as unpadded base64url.
std::string Token(size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
std::string Hex(size_t n);
// A random 32-bit and 64-bit number (RTP's SSRC, sequence and timestamp starts, say).
uint32_t U32();
uint64_t U64();

}  // namespace corvantis::rnd
