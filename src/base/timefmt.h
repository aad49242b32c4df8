// Time texts: the ISO form (UTC, milliseconds, "Z"), RFC 3339 parsing and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::base {

// Milliseconds since 1970 now, from the system clock.
int64_t UnixMillis();

// 2025-01-31T09:05:07.042Z: UTC, milliseconds truncated, always 24 characters for years 0-9999.
std::string ISO(int64_t unix_ms);
std::string ISO(std::chrono::system_clock::time_point t);

// RFC 3339 date-time (upper- or lower-case "T"/"Z", optional fraction of any length,
// "Z" or a numeric offset) to milliseconds since 1970, the fraction truncated. Times the
// system clock cannot hold (it counts nanoseconds: the years 1678 to 2262) are refused.
std::optional<int64_t> ParseRFC3339(std::string_view text);

// Local time of day as hours:minutes:seconds.
std::string LocalClock(std::chrono::system_clock::time_point t);

// A duration written the short way: 20s, 1m0s, 9m58.765s, 1h0m0s, 1.5ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace corvantis::base
