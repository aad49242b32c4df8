// Base64 in the standard and URL-safe alphabets, with and without "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantis::base {

enum class B64 {
  Std,     // A-Z a-z 0-9 + /, padded
  RawStd,  // standard alphabet, no padding
  URL,     // A-Z a-z 0-9 - _, padded
  RawURL,  // URL-safe alphabet, no padding
};

std::string Base64Encode(std::string_view bytes, B64 form);
// Strict decoding: characters outside the alphabet, wrong padding or non-zero
// trailing bits give nothing. Line breaks are not accepted.
std::optional<std::string> Base64Decode(std::string_view text, B64 form);

}  // namespace corvantis::base
