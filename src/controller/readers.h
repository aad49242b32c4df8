// The readers with which handlers take values out of request bodies. Each refusal is
// the invalid-request error; `body` is the decoded JSON object (any other value reads as
// an object without members).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace re2 {
class RE2;
}

namespace corvantis::controller {

// The largest integer a request may carry: 2^53 - 1.
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;

// The member `key`, a string of min to max UTF-16 code units.
base::Result<std::string> strLen(const base::Value& body, std::string_view key, size_t min, size_t max);
// The member `key`, a string that `pattern` matches (anywhere, unless the pattern is anchored).
base::Result<std::string> strMatch(const base::Value& body, std::string_view key, const re2::RE2& pattern);
// A JSON number that is a whole number within +-(2^53 - 1), in any form: 12, 1e3, 5.0.
base::Result<int64_t> integer(const base::Value& v);
// Absent member: nothing; present: an `integer`.
base::Result<std::optional<int64_t>> optInteger(const base::Value& body, std::string_view key);
// The member `key`, which must be present: an `integer`.
base::Result<int64_t> requiredInteger(const base::Value& body, std::string_view key);
// Absent member: `def`; present: an `integer`; the result must lie within min and max.
base::Result<int64_t> integerOr(const base::Value& body, std::string_view key, int64_t def, int64_t min, int64_t max);

// Like JavaScript's Number(): nothing gives NaN, null 0, booleans 1 and 0, a number its
// value, a string by jsNumberText, lists and objects NaN.
double jsNumber(const base::Value* v);
// Like JavaScript's Number() of a text: blank 0, "Infinity", decimal numbers, and
// "0x"/"0o"/"0b" integers; anything else NaN.
double jsNumberText(std::string_view text);
// NaN or 0 becomes `def`; then rounded half up and kept within min and max (as
// Math.min(max, Math.max(min, x)) does, so max wins when min > max).
int64_t clampOr(int64_t def, int64_t min, int64_t max, double x);

}  // namespace corvantis::controller
