// Reading the members of a JSON object one by one, by the rules of records (base/record.h):
// names matched without regard to case, unknown members ignored, null leaving a member at
// its zero value, and a member of the wrong type failing the whole object. For objects that
// are read in steps rather than declared as a record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace corvantis::contract {

class ObjectReader {
 public:
  // `j` must be an object or null (null reads as an object without members).
  explicit ObjectReader(const base::Json& j);

  // The member named `key` (the last one whose name equals it without regard to ASCII
  // case), or nothing when absent. A null member is returned as null.
  const base::Json* Find(std::string_view key) const { return base::FindMember(*obj_, key); }

  void Str(std::string_view key, std::string& out) { read(key, out); }
  void OptStr(std::string_view key, std::optional<std::string>& out) { read(key, out); }
  void Int(std::string_view key, int64_t& out) { read(key, out); }
  void Bool(std::string_view key, bool& out) { read(key, out); }
  void StrList(std::string_view key, std::vector<std::string>& out) { read(key, out); }
  void StrMap(std::string_view key, std::map<std::string, std::string>& out) { read(key, out); }
  // Calls `read` with the member when it is present and not null.
  void Sub(std::string_view key, const std::function<base::Status(const base::Json&)>& read);

  // The first failure, or success.
  base::Status Done() const { return status_; }

 private:
  template <typename M>
  void read(std::string_view key, M& out) {
    if (status_) status_ = base::ReadMember(*obj_, key, out);
  }

  const base::Json* obj_;
  base::Status status_;
};

}  // namespace corvantis::contract
