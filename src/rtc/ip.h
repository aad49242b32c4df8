// IP addresses as plain values: read from and written as text without the platform's socket
// library, so the SDP, ICE URL and multicast DNS readers stay pure and build everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::rtc {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4

  // Dotted IPv4 ("127.0.0.1", four decimal parts, no leading zeros) or RFC 4291 IPv6 text
  // ("::1", "fe80::1", "::ffff:1.2.3.4"), without brackets or a zone.
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  // IPv4 dotted; IPv6 in the RFC 5952 form (lower case, the longest zero run as "::").
  std::string ToString() const;
  bool IsLoopback() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

}  // namespace corvantis::rtc
