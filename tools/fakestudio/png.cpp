/*
 * Builds an uncompressed PNG in memory. ViewportPNG lays out raw RGB scanlines, each starting with
 * a filter byte, and wraps them in a zlib stream of stored deflate blocks. It then frames the
 * signature, IHDR, IDAT and IEND chunks, each with its big-endian length and a CRC-32 over type
 * and data.
 */
#include "png.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace fakestudio {

namespace {

uint32_t crc32(std::string_view data) {
  // The 256-entry table is built once, on the first call; initialising a function-local static is
  // thread-safe in C++.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // Standard CRC-32: the register starts all ones and the result is inverted again at the end.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t adler32(std::string_view data) {
  uint32_t a = 1, b = 0;
  for (unsigned char x : data) {
    // Reducing after every byte keeps a and b below 65521, so b << 16 cannot overflow 32 bits.
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void putBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts only the data, but the CRC covers type plus data, which is why body is
  // assembled first.
  putBE32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  putBE32(out, crc32(body));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlibStored(std::string_view raw) {
  std::string out = "\x78\x01";
  size_t pos = 0;
  do {
    // A stored block holds at most 65535 bytes, so 70000 raw bytes become blocks of 65535 and
    // 4465; the do-while still emits one final empty block for empty input.
    const size_t n = std::min<size_t>(raw.size() - pos, 65535);
    const bool last = pos + n == raw.size();
    // BFINAL in bit 0 with BTYPE 00 (stored); LEN and NLEN then follow as little-endian 16-bit
    // values.
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(raw.substr(pos, n));
    pos += n;
  } while (pos < raw.size());
  // The zlib trailer is the Adler-32 of the uncompressed bytes, big-endian.
  putBE32(out, adler32(raw));
  return out;
}

}  // namespace

std::string ViewportPNG(int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
  // For height 36 the horizon is 21, so rows 0–20 are sky.
  const int horizon = height * 3 / 5;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < width; ++x) {
      uint8_t r, g, b;
      if (y < horizon) {
        // Sky, lighter towards the horizon.
        const int t = horizon > 1 ? y * 255 / (horizon - 1) : 0;
        r = static_cast<uint8_t>(90 + t * 80 / 255);
        g = static_cast<uint8_t>(150 + t * 60 / 255);
        b = static_cast<uint8_t>(230 - t * 20 / 255);
      } else {
        // The baseplate with a faint grid.
        const bool line = (x % 8 == 0) || ((y - horizon) % 8 == 0);
        r = g = b = static_cast<uint8_t>(line ? 80 : 91);
      }
      raw += static_cast<char>(r);
      raw += static_cast<char>(g);
      raw += static_cast<char>(b);
    }
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  putBE32(ihdr, static_cast<uint32_t>(width));
  putBE32(ihdr, static_cast<uint32_t>(height));
  ihdr += '\x08';  // bit depth
  ihdr += '\x02';  // colour type: RGB
  ihdr += '\0';    // compression
  ihdr += '\0';    // filter
  ihdr += '\0';    // interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", zlibStored(raw));
  chunk(png, "IEND", "");
  return png;
}

}  // namespace fakestudio
