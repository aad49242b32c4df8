/*
 * The constructor records a failure for anything but an object or null; Sub reads a nested member
 * and prefixes its failure with the member's name.
 */
#include "contract/decode.h"

#include <fmt/format.h>

namespace corvantis::contract {

ObjectReader::ObjectReader(const base::Json& j) : obj_(&j) {
  if (!j.is_object() && !j.is_null()) status_ = base::Fail("invalid_json", "the value is not a JSON object");
}

void ObjectReader::Sub(std::string_view key, const std::function<base::Status(const base::Json&)>& read) {
  const base::Json* v = Find(key);
  // After a failure, nothing more is read.
  if (v == nullptr || v->is_null() || !status_) return;
  if (auto s = read(*v); !s) status_ = base::Fail(base::Error::Wrap(fmt::format("member {}", key), s.error()));
}

}  // namespace corvantis::contract
