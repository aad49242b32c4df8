/*
 * Byte-level UTF-8 helpers built around DecodeRune, which reads one code point at a position and
 * reports how many bytes it took. CodePoints, UTF16Units, ValidUTF8 and Quote all walk text by
 * decoding at a position and then advancing by that length. An invalid byte decodes as U+FFFD with
 * length 1, so each walk moves forward at least one byte and never stalls. ValidUTF8 and Quote
 * tell a real invalid byte from an encoded U+FFFD by that length of 1 on a byte of 0x80 or above.
 * The remaining functions work on single bytes only.
 */
#include "base/text.h"

#include <fmt/format.h>

namespace corvantis::base {

// Precondition: pos must be below s.size(), because the lead byte is read with no bounds check.
Rune DecodeRune(std::string_view s, size_t pos) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  if (c < 0x80) return {c, 1};
  size_t need;
  char32_t cp;
  char32_t min;
  // Lead bytes 0xc0, 0xc1 and 0xf5 and above, as well as stray continuation bytes 0x80 to 0xbf,
  // fall through to the invalid branch.
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1, cp = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2, cp = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return {0xfffd, 1};
  }
  // The last continuation byte sits at pos + need, so text that ends early, such as e2 82, decodes
  // one invalid byte at a time.
  if (pos + need >= s.size()) return {0xfffd, 1};
  for (size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size() || (b(pos + i) & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (b(pos + i) & 0x3f);
  }
  // min rejects overlong forms: e0 80 af builds 0x2f, which is below 0x800, so it is refused.
  // Surrogates and values above U+10FFFF are refused as well.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0xfffd, 1};
  return {cp, need + 1};
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).len) ++n;
  return n;
}

size_t UTF16Units(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // A code point above U+FFFF needs a surrogate pair, while an invalid byte counts as one unit.
    n += r.cp > 0xffff ? 2 : 1;
    i += r.len;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // A real U+FFFD in the text decodes with length 3 and passes this check; only a length of 1 on
    // a high byte marks an invalid byte.
    if (r.cp == 0xfffd && r.len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += r.len;
  }
  return true;
}

// Expects a code point no larger than U+10FFFF. For example, U+00E9 takes the two-byte branch:
// 0xc0 | 3 gives c3 and 0x80 | 0x29 gives a9.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // An invalid byte is written as \xNN of the raw byte, which keeps it distinct from a real
    // U+FFFD.
    if (r.len == 1 && r.cp == 0xfffd && c >= 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (r.cp < 0x20 || r.cp == 0x7f) {
      switch (r.cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.cp));
      }
    } else if ((r.cp >= 0x80 && r.cp < 0xa0) || r.cp == 0x2028 || r.cp == 0x2029 || r.cp == 0xfeff) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
    } else {
      // The original bytes are copied rather than re-encoding cp.
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    // Each separator ends one field, so n separators give n + 1 fields. An empty text gives one
    // empty field.
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string ToLowerASCII(std::string_view s) {
  // Only A to Z change; every byte of a multibyte character is kept as it is.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

}  // namespace corvantis::base
