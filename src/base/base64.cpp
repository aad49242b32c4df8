/*
 * Encodes and decodes base64 in four forms: the standard or URL-safe alphabet, each with or
 * without padding. Encoding packs three bytes into four six-bit symbols, handles a one- or
 * two-byte tail, and adds "=" only for padded forms. Decoding checks the padding of padded forms
 * and maps each character through a 256-entry table built at compile time. It rejects characters
 * outside the alphabet and leftover bits that are not zero.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace corvantis::base {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool urlSafe(B64 f) { return f == B64::URL || f == B64::RawURL; }
bool padded(B64 f) { return f == B64::Std || f == B64::URL; }

constexpr std::array<int8_t, 256> table(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  // Every byte outside the alphabet, "=" among them, maps to -1, which Decode rejects.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kStdTable = table(kStd);
constexpr auto kURLTable = table(kURL);

}  // namespace

std::string Base64Encode(std::string_view bytes, B64 form) {
  const std::string_view a = urlSafe(form) ? kURL : kStd;
  std::string out;
  // The padded output size: 5 bytes give (5+2)/3*4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    // A one-byte tail gives two symbols and a two-byte tail gives three; "M" encodes as "TQ", then
    // "==" when padded.
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
    if (padded(form)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, B64 form) {
  const auto& t = urlSafe(form) ? kURLTable : kStdTable;
  if (padded(form)) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are stripped; a third stays and fails the table lookup.
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    // The padding must complete the last group: "TQ==" leaves 2 characters plus 2 pads, which
    // makes 4.
    if (pad > 0 && (text.size() % 4) + pad != 4) return std::nullopt;
  }
  // A lone character in the last group carries only six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = t[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Emits a byte once eight bits are gathered; acc keeps shifting, but only its low bits are
      // read.
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace corvantis::base
