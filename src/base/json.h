// JSON. Records use nlohmann::ordered_json (members in the order they are set).
// `Value` is the small value type for outside bodies whose numbers must stay exact:
// a number keeps its decimal text and is written back unchanged. Two limits come from the
// parser underneath: an integer "-0" reads as "0", and a number beyond a double's range
// (1e400) is refused as invalid.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace corvantis::base {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON value (white space around it allowed).
Result<Json> ParseJson(std::string_view text);
// Compact form; invalid UTF-8 in strings becomes U+FFFD; nothing is HTML-escaped.
std::string DumpCompact(const Json& j);
// Indented by two blanks per level.
std::string DumpIndented(const Json& j);

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;  // written back in ascending key order

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Number(std::string text);  // the caller vouches that `text` is a JSON number
  static Value Integer(int64_t v);
  static Value String(std::string s);
  static Value MakeArray(Array a = {});
  static Value MakeObject(Object o = {});

  // Exactly one value; anything but white space after it is an error.
  static Result<Value> Parse(std::string_view text);
  static Value FromJson(const Json& j);
  // Numbers become integers when their text is one that fits, else doubles.
  Json ToJson() const;

  std::string Dump() const;  // compact, no HTML escaping
  void DumpTo(std::string& out) const;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  bool AsBool() const { return std::get<bool>(v_); }
  const std::string& NumberText() const { return std::get<NumberBox>(v_).text; }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return *std::get<ArrayPtr>(v_); }
  Array& AsArray() { return *std::get<ArrayPtr>(v_); }
  const Object& AsObject() const { return *std::get<ObjectPtr>(v_); }
  Object& AsObject() { return *std::get<ObjectPtr>(v_); }

  // The member `key` of an object, or nothing (also when this is not an object).
  const Value* Find(std::string_view key) const;

  Value(const Value& o);
  Value& operator=(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  bool operator==(const Value& o) const;

 private:
  struct NumberBox {
    std::string text;
  };
  using ArrayPtr = std::unique_ptr<Array>;
  using ObjectPtr = std::unique_ptr<Object>;
  std::variant<std::monostate, bool, NumberBox, std::string, ArrayPtr, ObjectPtr> v_;
};

// Appends `s` as a JSON string (quotes included), without HTML escaping.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace corvantis::base
