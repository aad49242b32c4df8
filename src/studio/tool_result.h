// What a "tools/call" request answered: a JSON object whose numbers keep their exact text.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace corvantis::studio {

struct ToolResult {
  base::Value::Object fields;

  // True only when the member "isError" is the boolean true.
  bool IsError() const;
  // The text of the first block in "content" whose "type" is "text"; empty when that block's
  // text is not a string or there is no such block.
  std::string Text() const;
  // The member `key`, or nothing.
  const base::Value* Find(std::string_view key) const;
  // The whole result as a JSON object.
  base::Value ToValue() const;
};

}  // namespace corvantis::studio
