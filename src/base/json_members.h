// Reads the members of one JSON object with their types checked: an absent or null
// member leaves its target as it was; a member of the wrong type fails with
// "invalid <what>: <key> must be <kind>".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace corvantis::base {

class JsonMembers {
 public:
  JsonMembers(const Json& j, std::string_view what) : j_(j), what_(what) {}

  // The member, or nothing when absent or null.
  const Json* find(const char* key) const;

  Status text(const char* key, std::string& out) const;
  Status text(const char* key, std::optional<std::string>& out) const;
  Status integer(const char* key, int64_t& out) const;
  Status integer(const char* key, std::optional<int64_t>& out) const;
  Status boolean(const char* key, bool& out) const;
  // An RFC 3339 text, to a point in time.
  Status time(const char* key, std::chrono::system_clock::time_point& out) const;

  std::unexpected<Error> bad(const char* key, std::string_view want) const;

 private:
  const Json& j_;
  std::string_view what_;
};

}  // namespace corvantis::base
