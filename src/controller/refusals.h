// The one check of which tools an agent may not run through this host: asked before any
// other handling of a tool call, and before Studio is called. A refused call is answered
// with the text below and "isError" true; Studio never sees it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvantis::controller {

// The text refusing `tool` on this computer, or nothing when it may run: "Not sent: " +
// tool + " does not run on this computer: " + the reason.
//
// Today the answer depends on the tool's name alone: tools that would choose another Studio
// window, start helpers, edit skills, send feedback, save past the host's own save, or read
// a path on this computer. `arguments` (the call's arguments as the agent sent them) are
// there for rules that look inside a call, such as which addresses http_get and
// open_cloud_invoke may reach: such a rule belongs here too, so that every refusal keeps one
// wording and one place in the order of checks.
std::optional<std::string> refusal(std::string_view tool, const base::Value::Object& arguments);

}  // namespace corvantis::controller
