#include "contract/decode.h"

#include <fmt/format.h>

#include <limits>

namespace corvantis::contract {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

ObjectReader::ObjectReader(const base::Json& j) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    err_ = base::Error("invalid_json", "the value is not a JSON object");
  }
}

const base::Json* ObjectReader::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  const base::Json* found = nullptr;
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (equalFold(it.key(), key)) found = &it.value();
  }
  return found;
}

void ObjectReader::fail(std::string_view key, std::string_view want) {
  if (!err_) err_ = base::Error("invalid_json", fmt::format("member {} is not {}", key, want));
}

void ObjectReader::Str(std::string_view key, std::string& out) {
  const base::Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return fail(key, "a string");
  out = v->get<std::string>();
}

void ObjectReader::OptStr(std::string_view key, std::optional<std::string>& out) {
  const base::Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return fail(key, "a string");
  out = v->get<std::string>();
}

void ObjectReader::Int(std::string_view key, int64_t& out) {
  const base::Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  auto n = AsInteger(*v);
  if (!n) return fail(key, "an integer");
  out = *n;
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  const base::Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return fail(key, "a boolean");
  out = v->get<bool>();
}

void ObjectReader::StrList(std::string_view key, std::vector<std::string>& out) {
  const base::Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return fail(key, "a list of strings");
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return fail(key, "a list of strings");
    }
  }
  out = std::move(list);
}

void ObjectReader::StrMap(std::string_view key, std::map<std::string, std::string>& out) {
  const base::Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return fail(key, "an object of strings");
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      m[it.key()] = "";
    } else if (it.value().is_string()) {
      m[it.key()] = it.value().get<std::string>();
    } else {
      return fail(key, "an object of strings");
    }
  }
  out = std::move(m);
}

void ObjectReader::Sub(std::string_view key, const std::function<base::Status(const base::Json&)>& read) {
  const base::Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (auto s = read(*v); !s && !err_) err_ = base::Error::Wrap(fmt::format("member {}", key), s.error());
}

base::Status ObjectReader::Done() const {
  if (err_) return base::Fail(*err_);
  return base::Ok();
}

std::optional<int64_t> AsInteger(const base::Json& j) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace corvantis::contract
