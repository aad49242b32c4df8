/*
 * Holds the non-template helpers used when reading records: finding a member by name without
 * regard to ASCII case, taking an exact int64 out of a JSON number, and building invalid_json
 * statuses that name the member.
 */
#include "base/record.h"

#include <fmt/format.h>

#include <limits>

#include "base/text.h"

namespace corvantis::base {

const Json* FindMember(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // There is no break, so a later match overwrites an earlier one: for "must" then "Must", the
    // second one is returned.
    if (EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

std::optional<int64_t> ExactInteger(const Json& j) {
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    // An unsigned value above the int64 maximum, such as 9223372036854775808, reads as nothing.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return std::nullopt;
}

namespace record_detail {

Status wrongType(std::string_view key, std::string_view want) {
  return Fail("invalid_json", fmt::format("member {} is not {}", key, want));
}

Status missing(std::string_view key) { return Fail("invalid_json", fmt::format("member {} is missing", key)); }

Status wrapped(std::string_view key, const Status& inner) {
  return Fail(Error::Wrap(fmt::format("member {}", key), inner.error()));
}

}  // namespace record_detail
}  // namespace corvantis::base
