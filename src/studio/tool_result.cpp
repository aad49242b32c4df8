/*
 * Reads the answer to a tool call out of its JSON object fields. Find looks a member up by key,
 * and IsError and Text build on it, treating a member of an unexpected type as absent.
 */
#include "studio/tool_result.h"

namespace corvantis::studio {

const base::Value* ToolResult::Find(std::string_view key) const {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? nullptr : &it->second;
}

bool ToolResult::IsError() const {
  const base::Value* v = Find("isError");
  return v != nullptr && v->IsBool() && v->AsBool();
}

std::string ToolResult::Text() const {
  const base::Value* content = Find("content");
  if (content == nullptr || !content->IsArray()) return "";
  for (const base::Value& block : content->AsArray()) {
    if (!block.IsObject()) continue;
    const base::Value* type = block.Find("type");
    if (type == nullptr || !type->IsString() || type->AsString() != "text") continue;
    const base::Value* text = block.Find("text");
    // Only the first text block counts: its text is returned, or empty, even when a later text
    // block holds a string.
    return text != nullptr && text->IsString() ? text->AsString() : "";
  }
  return "";
}

base::Value ToolResult::ToValue() const { return base::Value::MakeObject(fields); }

}  // namespace corvantis::studio
