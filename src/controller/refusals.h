// The one check of which tools an agent may not run through this host: asked before any
// other handling of a tool call, and before Studio is called. A refused call is answered
// with the text below and "isError" true; Studio never sees it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvantis::controller {

// The text refusing `tool` (with the agent's `arguments`) on this computer, or nothing when
// it may run:
// - the tools that do not run here (they would choose another Studio window, start helpers,
//   edit skills, send feedback, save past the host's own save, or read a path on this
//   computer): "Not sent: " + tool + " does not run on this computer: " + the reason;
// - Studio's http_get to a link outside the Studio platform's own sites;
// - Studio's own open_cloud_invoke with any files, which it would read from paths here.
std::optional<std::string> refusal(std::string_view tool, const base::Value::Object& arguments);

}  // namespace corvantis::controller
