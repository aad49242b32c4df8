/*
 * Converts between milliseconds since 1970 in UTC and text. ISO renders through the std::chrono
 * calendar types. ParseRFC3339 checks the fixed-position fields by hand, turns the date into days
 * with daysFromCivil, then adds the time and subtracts the offset. It refuses results that the
 * system clock's duration cannot hold. LocalClock reads the local time zone through the C library,
 * and FormatDuration picks its unit from the size of a nanosecond count.
 */
#include "base/timefmt.h"

#include <ctime>
#include <fmt/format.h>

namespace corvantis::base {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls at the end of the year. For
  // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  // Floor division, so the era is still right for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n ASCII digits starting at pos; on failure out is left untouched.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ISO(int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{unix_ms}};
  // floor rounds toward the past, so -1 ms lands on 1969-12-31 with 23:59:59.999 left over instead
  // of giving a negative time of day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string ISO(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rather than a cast, so times before 1970 truncate toward the past just as in the
  // millisecond form.
  return ISO(floor<milliseconds>(t).time_since_epoch().count());
}

std::optional<int64_t> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // digits checks its own bounds, which is why the year can be read before the length check. 20
  // bytes is the shortest valid form, YYYY-MM-DDTHH:MM:SSZ, and it also makes s[4] to s[19] safe
  // to index.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // Hour 24 and second 60 are refused.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets a 29th day only in leap years, so 2024-02-29 passes and 2025-02-29 does not.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  size_t pos = 19;
  int64_t ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Fraction digits are weighted 100, 10, 1 and then 0, so digits after the third are read but
    // add nothing: .0429999 gives 42.
    int64_t scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ms += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone must follow, so a time with neither Z nor an offset is refused.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The bound check on pos + 3 makes s[pos + 3] safe to read before the colon is compared.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below. +01:00 gives 3600, so 10:05:07+01:00 becomes 09:05:07 UTC;
    // -00:30 gives -1800.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 +
                 se - offset;
  // Every reader turns the time into a clock time: one past the clock's range would overflow.
  using namespace std::chrono;
  constexpr int64_t kClockLimitMs = duration_cast<milliseconds>(system_clock::duration::max()).count();
  const int64_t total = secs * 1000 + ms;
  // The comparison happens in milliseconds, the unit the result is returned in.
  if (total >= kClockLimitMs || total <= -kClockLimitMs) return std::nullopt;
  return total;
}

std::string LocalClock(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Adding 1 after negating n + 1 avoids overflow when n is the smallest int64_t.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string whole = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return whole;
    std::string f;
    // Writes rest padded to the digits of unit, then drops trailing zeros: 500 of 1000 becomes
    // 500, then 5.
    for (uint64_t p = unit / 10; p > 0; p /= 10) {
      f += static_cast<char>('0' + (rest / p) % 10);
    }
    while (!f.empty() && f.back() == '0') f.pop_back();
    return whole + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\u00b5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  // For 598765 ms this gives mins 9 and secsPart 58.765 s, so the result is 9m58.765s.
  uint64_t secsPart = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  std::string out = sign;
  // Once there are hours, the minutes are always written, even 0, which gives 1h0m0s.
  if (mins >= 60) {
    out += std::to_string(mins / 60) + "h";
    mins %= 60;
    out += std::to_string(mins) + "m";
  } else if (mins > 0) {
    out += std::to_string(mins) + "m";
  }
  // Seconds are always written, which is how one minute comes out as 1m0s.
  out += frac(secsPart, 1000000000ULL) + "s";
  return out;
}


}  // namespace corvantis::base
