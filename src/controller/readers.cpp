/*
 * Implements the body readers and the JavaScript-style number conversions. integer reads a JSON
 * number's own text through splitDecimal, never through a double, so its whole-number checks are
 * exact; jsNumber and jsNumberText build on trimJS and decimalValue, and clampOr turns their
 * double into a bounded integer.
 */
#include "controller/readers.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "controller/answers.h"

namespace corvantis::controller {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a decimal number text [+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?.
struct Decimal {
  bool negative = false;
  std::string_view whole;     // digits before the point
  std::string_view fraction;  // digits after it
  bool point = false;
  bool hasExponent = false;
  int64_t exponent = 0;  // saturated at +-1e12
};

// Accepts no white space and must consume all of s; a digit must stand before or after the point
// and an exponent marker needs digits, so "1e", "." and "12px" give nothing.
std::optional<Decimal> splitDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.negative = s[i++] == '-';
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  d.whole = s.substr(start, i - start);
  if (i < s.size() && s[i] == '.') {
    d.point = true;
    start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    d.fraction = s.substr(start, i - start);
  }
  if (d.whole.empty() && d.fraction.empty()) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    d.hasExponent = true;
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    start = i;
    while (i < s.size() && isDigit(s[i])) {
      // Digits stop being added once the exponent reaches 1e12, so it stays below 1e13 however
      // many follow.
      if (d.exponent < 1000000000000) d.exponent = d.exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (neg) d.exponent = -d.exponent;
  }
  if (i != s.size()) return std::nullopt;
  return d;
}

// The value of a decimal number text (see splitDecimal): beyond a double's range it is
// an infinity or zero, as JavaScript gives.
double decimalValue(std::string_view s) {
  auto d = splitDecimal(s);
  if (!d) return kNaN;
  // from_chars takes no leading '+', so it is dropped here.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc() && p == s.data() + s.size()) return v;
  if (ec != std::errc::result_out_of_range) return kNaN;
  // Out of range: large when the first significant digit stands left of the point.
  int64_t lead = static_cast<int64_t>(d->whole.size());
  std::string_view digits = d->whole;
  size_t skip = digits.find_first_not_of('0');
  if (skip == std::string_view::npos) {
    lead = 0;
    skip = d->fraction.find_first_not_of('0');
    lead -= static_cast<int64_t>(skip == std::string_view::npos ? d->fraction.size() : skip);
  } else {
    lead -= static_cast<int64_t>(skip);
  }
  const bool large = lead + d->exponent > 0;
  const double mag = large ? kInf : 0.0;
  return d->negative ? -mag : mag;
}

// JavaScript's white space and line terminators.
size_t spaceAt(std::string_view s, size_t i) {
  // The byte length of the white-space character at i, or 0; only bytes from 0x80 up are decoded
  // as UTF-8.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  base::Rune r = base::DecodeRune(s, i);
  switch (r.cp) {
    case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
      return r.len;
    default:
      return r.cp >= 0x2000 && r.cp <= 0x200a ? r.len : 0;
  }
}

// Cuts leading and trailing white space but keeps interior runs, so " 4 2 " becomes "4 2", which
// later reads as NaN.
std::string_view trimJS(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    const size_t n = spaceAt(s, i);
    if (n != 0) {
      i += n;
    } else {
      i += base::DecodeRune(s, i).len;
      end = i;
    }
  }
  return s.substr(start, end - start);
}

}  // namespace

// Bounds are inclusive UTF-16 counts, so a character outside the Basic Multilingual Plane counts
// twice.
base::Result<std::string> strLen(const base::Value& body, std::string_view key, size_t min, size_t max) {
  const base::Value* v = body.Find(key);
  if (v == nullptr || !v->IsString()) return base::Fail(kInvalidRequest);
  const size_t n = base::UTF16Units(v->AsString());
  if (n < min || n > max) return base::Fail(kInvalidRequest);
  return v->AsString();
}

base::Result<std::string> strMatch(const base::Value& body, std::string_view key, const re2::RE2& pattern) {
  const base::Value* v = body.Find(key);
  if (v == nullptr || !v->IsString() || !re2::RE2::PartialMatch(v->AsString(), pattern)) {
    return base::Fail(kInvalidRequest);
  }
  return v->AsString();
}

base::Result<int64_t> integer(const base::Value& v) {
  if (!v.IsNumber()) return base::Fail(kInvalidRequest);
  // Reading the text instead of a double refuses 9007199254740990.5 rather than rounding it to a
  // whole number.
  auto d = splitDecimal(v.NumberText());
  if (!d || d->whole.empty()) return base::Fail(kInvalidRequest);
  // Every digit, and where the point stands among them.
  std::string digits(d->whole);
  digits.append(d->fraction);
  // The number of digits before the point once the exponent is applied: "1234500e-2" gives 7 - 2 =
  // 5.
  int64_t point = static_cast<int64_t>(d->whole.size()) + d->exponent;
  size_t lead = digits.find_first_not_of('0');
  // All-zero digits read 0 whatever the sign or exponent, as with "-0" and "0e999999999999999".
  if (lead == std::string::npos) return 0;
  digits.erase(0, lead);
  point -= static_cast<int64_t>(lead);
  // A fraction of a whole number is refused, and so is anything past 16 digits.
  if (point <= 0 || point > 16) return base::Fail(kInvalidRequest);
  // A nonzero digit at or past the point is a fraction: "12345e-2" leaves "45" there, "1234500e-2"
  // only "00".
  if (static_cast<size_t>(point) < digits.size() &&
      digits.find_first_not_of('0', static_cast<size_t>(point)) != std::string::npos) {
    return base::Fail(kInvalidRequest);
  }
  int64_t value = 0;
  // Places past the last digit are zeros: "1e3" has digits "1", point 4, and reads 1000.
  for (int64_t i = 0; i < point; ++i) {
    value = value * 10 + (static_cast<size_t>(i) < digits.size() ? digits[static_cast<size_t>(i)] - '0' : 0);
  }
  if (value > kMaxSafeInteger) return base::Fail(kInvalidRequest);
  return d->negative ? -value : value;
}

base::Result<std::optional<int64_t>> optInteger(const base::Value& body, std::string_view key) {
  const base::Value* v = body.Find(key);
  // Only absence gives nothing; a present null is refused by integer.
  if (v == nullptr) return std::optional<int64_t>();
  auto n = integer(*v);
  if (!n) return base::Fail(n.error());
  return std::optional<int64_t>(*n);
}

base::Result<int64_t> requiredInteger(const base::Value& body, std::string_view key) {
  auto v = optInteger(body, key);
  if (!v) return base::Fail(v.error());
  if (!*v) return base::Fail(kInvalidRequest);
  return **v;
}

base::Result<int64_t> integerOr(const base::Value& body, std::string_view key, int64_t def, int64_t min,
                                int64_t max) {
  int64_t n = def;
  if (const base::Value* v = body.Find(key)) {
    auto got = integer(*v);
    if (!got) return base::Fail(got.error());
    n = *got;
  }
  if (n < min || n > max) return base::Fail(kInvalidRequest);
  return n;
}

double jsNumber(const base::Value* v) {
  if (v == nullptr) return kNaN;
  switch (v->kind()) {
    case base::Value::Kind::Null: return 0;
    case base::Value::Kind::Bool: return v->AsBool() ? 1 : 0;
    case base::Value::Kind::Number: return decimalValue(v->NumberText());
    case base::Value::Kind::String: return jsNumberText(v->AsString());
    default: return kNaN;
  }
}

double jsNumberText(std::string_view text) {
  std::string_view s = trimJS(text);
  if (s.empty()) return 0;
  if (s == "Infinity" || s == "+Infinity") return kInf;
  if (s == "-Infinity") return -kInf;
  // A bare "0x" is too short for this branch and reads as NaN through decimalValue.
  if (s.size() > 2 && s[0] == '0') {
    int base = 0;
    switch (s[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 0) {
      std::string_view rest = s.substr(2);
      uint64_t u = 0;
      // from_chars takes no sign here and fails past 64 bits, so "0x-1" and values of 2^64 or more
      // read as NaN.
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), u, base);
      if (ec != std::errc() || p != rest.data() + rest.size()) return kNaN;
      return static_cast<double>(u);
    }
  }
  return decimalValue(s);
}

int64_t clampOr(int64_t def, int64_t min, int64_t max, double x) {
  if (std::isnan(x) || x == 0) x = static_cast<double>(def);
  // Half up: 2.5 gives 3, -2.5 gives floor(-2.0) = -2.
  const double r = std::floor(x + 0.5);
  // Math.min(max, Math.max(min, r)), written so that no conversion leaves int64's range.
  if (std::max(static_cast<double>(min), r) >= static_cast<double>(max)) return max;
  if (r <= static_cast<double>(min)) return min;
  return static_cast<int64_t>(r);
}

}  // namespace corvantis::controller
