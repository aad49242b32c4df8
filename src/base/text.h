// Text helpers: UTF-8 counting, quoting in the %q form, trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::base {

// Code points in UTF-8 text; every byte that is not part of a valid sequence counts as one.
size_t CodePoints(std::string_view utf8);
// UTF-16 code units the text takes (two for code points above U+FFFF; one per invalid byte).
size_t UTF16Units(std::string_view utf8);
bool ValidUTF8(std::string_view s);

// Decodes one code point at `pos`; gives U+FFFD and a length of 1 for an invalid byte.
struct Rune {
  char32_t cp;
  size_t len;
};
Rune DecodeRune(std::string_view s, size_t pos);
void AppendUTF8(std::string& out, char32_t cp);

// The %q form: double quotes, backslash escapes for quotes, backslashes, control
// characters and invalid bytes; printable characters kept as they are.
std::string Quote(std::string_view s);

std::string_view TrimSpace(std::string_view s);
std::vector<std::string_view> Split(std::string_view s, char sep);
std::string ToLowerASCII(std::string_view s);
// Whether two texts are equal when ASCII letters are compared ignoring case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// The first `max` bytes of UTF-8 text at most, cut at a character boundary so that no
// character is split in two.
std::string CutUTF8(std::string_view s, size_t max);

}  // namespace corvantis::base
