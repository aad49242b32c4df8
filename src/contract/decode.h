// Reading the members of the service's JSON records: names matched without regard to
// case, unknown members ignored, null leaving a member at its zero value, and a member
// of the wrong type failing the whole record.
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

namespace corvantis::contract {

class ObjectReader {
 public:
  // `j` must be an object or null (null reads as an object without members).
  explicit ObjectReader(const base::Json& j);

  // The member named `key` (the last one whose name equals it without regard to ASCII
  // case), or nothing when absent. A null member is returned as null.
  const base::Json* Find(std::string_view key) const;

  void Str(std::string_view key, std::string& out);
  void OptStr(std::string_view key, std::optional<std::string>& out);
  void Int(std::string_view key, int64_t& out);
  void Bool(std::string_view key, bool& out);
  void StrList(std::string_view key, std::vector<std::string>& out);
  void StrMap(std::string_view key, std::map<std::string, std::string>& out);
  // Calls `read` with the member when it is present and not null.
  void Sub(std::string_view key, const std::function<base::Status(const base::Json&)>& read);

  // The first failure, or success.
  base::Status Done() const;

 private:
  void fail(std::string_view key, std::string_view want);

  const base::Json* obj_ = nullptr;
  std::optional<base::Error> err_;
};

// Reads an integer the way a record does: a JSON integer within int64; anything else
// (a fraction, an exponent form, a string) is nothing.
std::optional<int64_t> AsInteger(const base::Json& j);

}  // namespace corvantis::contract
