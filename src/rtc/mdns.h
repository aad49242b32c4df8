// A query-only multicast DNS resolver for the viewers' ".local" candidates: it asks for a
// name's A and AAAA records and reads the answers; it never announces or answers anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rtc/ip.h"

namespace corvantis::rtc {

// A query message (id 0, no flags) with two questions for `name`, A and AAAA, both asking
// for multicast answers (QU bit off). The name must end in ".local"; a final dot is allowed.
base::Result<std::vector<uint8_t>> mdnsQuery(std::string_view name);

// The addresses a response message gives `name` (compared ignoring case) in its A and AAAA
// records of class IN, in order. Queries, records of other names, types or classes and
// records with a zero TTL (goodbyes) give nothing; a message that runs past its end or has
// a looping name fails.
base::Result<std::vector<IpAddress>> mdnsAnswers(std::span<const uint8_t> message, std::string_view name);

class MdnsResolver {
 public:
  virtual ~MdnsResolver() = default;
  // The first address found for a ".local" name, waiting at most until `ctx` ends (and no
  // longer than the resolver's own limit).
  virtual base::Result<IpAddress> Resolve(std::string_view name, const base::Context& ctx) = 0;
};

// Where the real resolver asks. The defaults are the multicast DNS groups and port; tests
// aim it at a responder on loopback instead.
struct MdnsOptions {
  std::optional<IpAddress> v4_group = IpAddress::V4(224, 0, 0, 251);
  std::optional<IpAddress> v6_group = IpAddress::Parse("ff02::fb");
  uint16_t port = 5353;         // where queries go
  uint16_t listen_port = 5353;  // where answers come (shared with other listeners); 0: any
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds resend{1000};  // asks again after this long without an answer
};

// The resolver over this platform's sockets.
std::shared_ptr<MdnsResolver> NewMdnsResolver(MdnsOptions options = {});

}  // namespace corvantis::rtc
