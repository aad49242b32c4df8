/*
 * Reads typed members from one library record. find treats an absent and a null member alike, and
 * each reader then leaves its target untouched. Otherwise a reader sets the target when the type
 * matches, or returns bad's message naming what_ and the key. The reader holds a reference to the
 * record and a view of the label, so both must outlive it.
 */
#include "base/json_members.h"

#include <fmt/format.h>

#include <climits>

#include "base/timefmt.h"

namespace corvantis::base {

const Json* JsonMembers::find(const char* key) const {
  auto it = j_.find(key);
  // Null counts as absent, so "port": null leaves the target unchanged.
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

Status JsonMembers::text(const char* key, std::string& out) const {
  const Json* v = find(key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return bad(key, "a string");
  out = v->get<std::string>();
  return Ok();
}

Status JsonMembers::text(const char* key, std::optional<std::string>& out) const {
  const Json* v = find(key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return bad(key, "a string or null");
  out = v->get<std::string>();
  return Ok();
}

// Goes through the optional form, so the range check lives in one place.
Status JsonMembers::integer(const char* key, int64_t& out) const {
  std::optional<int64_t> v;
  if (auto st = integer(key, v); !st) return st;
  if (v) out = *v;
  return Ok();
}

Status JsonMembers::integer(const char* key, std::optional<int64_t>& out) const {
  const Json* v = find(key);
  if (v == nullptr) return Ok();
  // is_number_integer is true for unsigned numbers too; those above INT64_MAX are refused, as is
  // any fraction such as 1.0.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    return bad(key, "an integer");
  }
  out = v->get<int64_t>();
  return Ok();
}

Status JsonMembers::boolean(const char* key, bool& out) const {
  const Json* v = find(key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return bad(key, "true or false");
  out = v->get<bool>();
  return Ok();
}

Status JsonMembers::time(const char* key, std::chrono::system_clock::time_point& out) const {
  std::string s;
  if (auto st = text(key, s); !st) return st;
  // text leaves s empty both for an absent member and for "", so find tells them apart.
  if (find(key) == nullptr) return Ok();
  auto ms = ParseRFC3339(s);
  if (!ms) return bad(key, "an RFC 3339 time");
  out = std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms));
  return Ok();
}

std::unexpected<Error> JsonMembers::bad(const char* key, std::string_view want) const {
  // For what_ "config", key "port" and want "an integer", the message is "invalid config: port
  // must be an integer".
  return Fail(fmt::format("invalid {}: {} must be {}", what_, key, want));
}

}  // namespace corvantis::base
