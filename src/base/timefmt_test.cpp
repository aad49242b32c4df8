/*
 * Pins ISO output and RFC 3339 parsing to fixed millisecond values, and pins the short duration
 * form.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace corvantis::base {
namespace {

TEST(TimeFormat, ISOTruncatesToMilliseconds) {
  EXPECT_EQ(ISO(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(ISO(1738314307042), "2025-01-31T09:05:07.042Z");
  // Negative input floors to the previous day rather than giving a negative time.
  EXPECT_EQ(ISO(-1), "1969-12-31T23:59:59.999Z");
  using namespace std::chrono;
  // 42.999 ms truncates to 042; it does not round to 043.
  EXPECT_EQ(ISO(system_clock::time_point(microseconds(1738314307042999))), "2025-01-31T09:05:07.042Z");
}

TEST(TimeFormat, ParseRFC3339) {
  // Covers both offset signs, lowercase t and z, and each reason the parser refuses input.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"2025-01-31T09:05:07Z", 1738314307000},
      {"2025-01-31T09:05:07.042Z", 1738314307042},
      {"2025-01-31T09:05:07.0429999Z", 1738314307042},
      {"2025-01-31t09:05:07.5z", 1738314307500},
      {"2025-01-31T10:05:07+01:00", 1738314307000},
      {"2025-01-31T08:35:07-00:30", 1738314307000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-01-31T09:05:07", std::nullopt},
      {"2025-01-31 09:05:07Z", std::nullopt},
      {"2025-01-31T09:05:07.Z", std::nullopt},
      {"2025-01-31T24:00:00Z", std::nullopt},
      {"2025-01-31T09:05:07Zjunk", std::nullopt},
      {"", std::nullopt},
      // The clock counts nanoseconds since 1970 in 64 bits: later or earlier times overflow it.
      {"2262-01-01T00:00:00Z", 9214646400000},
      {"4050-01-31T10:05:07+01:00", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
  };
  // Refused inputs must compare equal to nullopt.
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseRFC3339(text), want) << text;
}

TEST(TimeFormat, DurationsWrittenShort) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(seconds(20)), "20s");
  EXPECT_EQ(FormatDuration(minutes(1)), "1m0s");
  EXPECT_EQ(FormatDuration(milliseconds(598765)), "9m58.765s");
  EXPECT_EQ(FormatDuration(hours(1)), "1h0m0s");
  EXPECT_EQ(FormatDuration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  // The sign is written before the number, and the magnitude is formatted as for a positive
  // duration.
  EXPECT_EQ(FormatDuration(milliseconds(-1500)), "-1.5s");
}

}  // namespace
}  // namespace corvantis::base
