/*
 * Draws bytes from the secure random source through one helper that aborts the process when the
 * source fails, then shapes them into a UUID with its version and variant bits set, base64url or
 * hex text, or big-endian unsigned integers.
 */
#include "rnd/rnd.h"

#include <cstdlib>
#include <cstdio>

#include "base/base64.h"
#include "base/crypto.h"

namespace corvantis::rnd {
namespace {

// The secure random source failing leaves nothing safe to hand out: stop the process.
std::string bytes(size_t n) {
  auto b = base::RandomBytes(n);
  if (!b) {
    std::fprintf(stderr, "the secure random source failed: %s\n", b.error().message().c_str());
    std::abort();
  }
  return std::move(*b);
}

}  // namespace

std::string UUID() {
  std::string b = bytes(16);
  // The high nibble of byte 6 becomes 4, the version; for example, 0xA7 turns into 0x47.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  // The top two bits of byte 8 become binary 10, the variant; for example, 0xF3 turns into 0xB3.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string h = base::HexLower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string Token(size_t n) { return base::Base64Encode(bytes(n), base::B64::RawURL); }

std::string Hex(size_t n) { return base::HexLower(bytes(n)); }

uint32_t U32() {
  const std::string b = bytes(4);
  uint32_t v = 0;
  // Shifts in bytes most significant first, so the bytes 01 02 03 04 give 0x01020304.
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

uint64_t U64() { return (uint64_t{U32()} << 32) | U32(); }

}  // namespace corvantis::rnd
