// JSON records declared once. A record lists its members, each with its JSON key, the
// member and a rule, in a `Fields(Tag<T>)` function found beside the type:
//
//   constexpr auto Fields(base::Tag<HelloStudio>) {
//     using T = HelloStudio;
//     return std::tuple{base::Field{"available", &T::available},
//                       base::Field{"robloxUserId", &T::robloxUserId},  // null when absent
//                       base::Field{"issue", &T::issue, base::Rule::OmitEmpty}};
//   }
//
// WriteRecord writes exactly those keys in that order. ReadRecord reads them back: names
// matched without regard to ASCII case (the last matching member counts), unknown members
// ignored, an absent or null member leaving its target as it was, and the first member of
// the wrong type failing the whole record ("invalid_json"). Null where a record or a list
// element is expected reads as its zero value.
//
// Member types: std::string, int64_t (an exact JSON integer within int64: no fraction, no
// exponent form), bool, double, base::Json and base::Value (taken as they are), records,
// std::optional, std::vector and std::map<std::string, ...> of those, and any type with a
// Codec<T> specialization (Write and Read) for forms that are not a plain member list.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvantis::base {

enum class Rule {
  Always,     // always written; an absent std::optional as null
  OmitEmpty,  // left out when empty: "", 0, false, an absent optional, an empty list or map
  Required,   // always written; reading fails when the member is absent or null
};

template <typename T, typename M>
struct Field {
  std::string_view key;
  M T::*member;
  Rule rule = Rule::Always;
};
template <typename T, typename M>
Field(std::string_view, M T::*, Rule = Rule::Always) -> Field<T, M>;

template <typename T>
struct Tag {};

// A type whose members are declared by a `Fields(Tag<T>)` found by argument-dependent lookup.
template <typename T>
concept Record = requires { Fields(Tag<T>{}); };

// A type with a JSON form of its own: `static Json Write(const T&)` and
// `static Status Read(const Json&, T&)`.
template <typename T>
struct Codec;
template <typename T>
concept HasCodec = requires(const T& c, T& m, const Json& j) {
  { Codec<T>::Write(c) } -> std::same_as<Json>;
  { Codec<T>::Read(j, m) } -> std::same_as<Status>;
};

// The member named `key` of object `j` (the last one whose name equals it without regard to
// ASCII case), or nothing when absent or when `j` is not an object. A null member is returned.
const Json* FindMember(const Json& j, std::string_view key);
// A JSON integer within int64; anything else (a fraction, an exponent form, text) is nothing.
std::optional<int64_t> ExactInteger(const Json& j);

template <Record T>
Json WriteRecord(const T& v);
template <Record T>
Status ReadRecord(const Json& j, T& v);

namespace record_detail {

template <typename M>
inline constexpr bool kIsOptional = false;
template <typename X>
inline constexpr bool kIsOptional<std::optional<X>> = true;
template <typename M>
inline constexpr bool kIsVector = false;
template <typename X>
inline constexpr bool kIsVector<std::vector<X>> = true;
template <typename M>
inline constexpr bool kIsMap = false;
template <typename X>
inline constexpr bool kIsMap<std::map<std::string, X>> = true;

// What a member of type M must be, as its error says.
template <typename M>
constexpr std::string_view want() {
  if constexpr (kIsOptional<M>) {
    return want<typename M::value_type>();
  } else if constexpr (kIsVector<M>) {
    return std::is_same_v<typename M::value_type, std::string> ? "a list of strings" : "a list";
  } else if constexpr (kIsMap<M>) {
    return std::is_same_v<typename M::mapped_type, std::string> ? "an object of strings" : "an object";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return "an integer";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<M, double>) {
    return "a number";
  } else {
    return "an object";
  }
}

Status wrongType(std::string_view key, std::string_view want);
Status missing(std::string_view key);
Status wrapped(std::string_view key, const Status& inner);

template <typename M>
bool empty(const M& v) {
  if constexpr (kIsOptional<M>) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v == M{}; }) {
    return v == M{};
  } else {
    return false;  // a record is never empty
  }
}

template <typename M>
Json write(const M& v) {
  if constexpr (Record<M>) {
    return WriteRecord(v);
  } else if constexpr (HasCodec<M>) {
    return Codec<M>::Write(v);
  } else if constexpr (kIsOptional<M>) {
    return v ? write(*v) : Json(nullptr);
  } else if constexpr (kIsVector<M>) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(write(e));
    return a;
  } else if constexpr (kIsMap<M>) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = write(e);
    return o;
  } else if constexpr (std::is_same_v<M, Value>) {
    return v.ToJson();
  } else {
    static_assert(std::is_same_v<M, Json> || std::is_same_v<M, std::string> || std::is_same_v<M, int64_t> ||
                      std::is_same_v<M, bool> || std::is_same_v<M, double>,
                  "a record member of a type without a JSON form");
    return Json(v);
  }
}

// Reads non-null `j` into `out`; `key` and `want` name the member in errors (a list's or a
// map's elements fail as the whole member).
template <typename M>
Status read(const Json& j, M& out, std::string_view key, std::string_view want) {
  if constexpr (Record<M> || HasCodec<M>) {
    Status st;
    if constexpr (Record<M>) {
      st = ReadRecord(j, out);
    } else {
      st = Codec<M>::Read(j, out);
    }
    return st ? st : wrapped(key, st);
  } else if constexpr (kIsOptional<M>) {
    typename M::value_type v{};
    if (auto st = read(j, v, key, want); !st) return st;
    out = std::move(v);
    return Ok();
  } else if constexpr (kIsVector<M>) {
    if (!j.is_array()) return wrongType(key, want);
    M list(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (j[i].is_null()) continue;
      if (auto st = read(j[i], list[i], key, want); !st) return st;
    }
    out = std::move(list);
    return Ok();
  } else if constexpr (kIsMap<M>) {
    if (!j.is_object()) return wrongType(key, want);
    M map;
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto& slot = map[it.key()];
      slot = {};
      if (it.value().is_null()) continue;
      if (auto st = read(it.value(), slot, key, want); !st) return st;
    }
    out = std::move(map);
    return Ok();
  } else if constexpr (std::is_same_v<M, Json>) {
    out = j;
    return Ok();
  } else if constexpr (std::is_same_v<M, Value>) {
    out = Value::FromJson(j);
    return Ok();
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!j.is_string()) return wrongType(key, want);
    out = j.get<std::string>();
    return Ok();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) return wrongType(key, want);
    out = j.get<bool>();
    return Ok();
  } else if constexpr (std::is_same_v<M, int64_t>) {
    auto n = ExactInteger(j);
    if (!n) return wrongType(key, want);
    out = *n;
    return Ok();
  } else {
    static_assert(std::is_same_v<M, double>, "a record member of a type without a JSON form");
    if (!j.is_number()) return wrongType(key, want);
    out = j.get<double>();
    return Ok();
  }
}

}  // namespace record_detail

// Reads member `key` of object `j` into `out` as a record member of its type is read: an
// absent or null member leaves `out` as it was.
template <typename M>
Status ReadMember(const Json& j, std::string_view key, M& out) {
  const Json* v = FindMember(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  return record_detail::read(*v, out, key, record_detail::want<M>());
}

template <Record T>
Json WriteRecord(const T& v) {
  Json j = Json::object();
  std::apply(
      [&](const auto&... f) {
        const auto one = [&](const auto& field) {
          const auto& m = v.*field.member;
          if (field.rule == Rule::OmitEmpty && record_detail::empty(m)) return;
          j[std::string(field.key)] = record_detail::write(m);
        };
        (one(f), ...);
      },
      Fields(Tag<T>{}));
  return j;
}

template <Record T>
Status ReadRecord(const Json& j, T& v) {
  if (!j.is_object() && !j.is_null()) return Fail("invalid_json", "the value is not a JSON object");
  Status st;
  std::apply(
      [&](const auto&... f) {
        const auto one = [&](const auto& field) {
          if (field.rule == Rule::Required) {
            const Json* m = FindMember(j, field.key);
            if (m == nullptr || m->is_null()) return st = record_detail::missing(field.key);
          }
          return st = ReadMember(j, field.key, v.*field.member);
        };
        ((one(f)) && ...);
      },
      Fields(Tag<T>{}));
  return st;
}

}  // namespace corvantis::base
