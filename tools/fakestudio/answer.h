// Small builders of the JSON values the stand-in's MCP server answers with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace fakestudio {

using corvantis::base::Value;

inline Value str(std::string s) { return Value::String(std::move(s)); }
inline Value num(int64_t n) { return Value::Integer(n); }
inline Value obj(Value::Object o = {}) { return Value::MakeObject(std::move(o)); }
inline Value arr(Value::Array a = {}) { return Value::MakeArray(std::move(a)); }

inline Value textBlock(std::string text) { return obj({{"type", str("text")}, {"text", str(std::move(text))}}); }

// A tools/call result of one text block.
inline Value::Object toolAnswer(std::string text, bool isError) {
  return {{"content", arr({textBlock(std::move(text))})}, {"isError", Value::Bool(isError)}};
}

// The string member `key` of `args`; empty when it is missing or no string.
inline std::string stringArg(const Value& args, std::string_view key) {
  const Value* v = args.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : "";
}

}  // namespace fakestudio
