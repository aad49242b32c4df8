// How the host shapes tool results: its own text blocks and failures, and the two Studio
// answers it rewrites before an agent sees them (the editor list and a save's receipt).
// Pure functions: Studio's answers are outside input and any shape gives an answer.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "studio/tool_result.h"

namespace corvantis::controller {

// A content block of text: {"type":"text","text":text}.
base::Value textBlock(std::string text);

// {"content":[textBlock(text)],"isError":true}.
studio::ToolResult failedResult(std::string text);

// list_roblox_studios's answer narrowed to the editor `nativeID`, so that an agent sees only
// the editor its session controls. The first text block is read as JSON; the elements of its
// "studios" list that are objects whose "id" is the string `nativeID` are kept, each as
// compact JSON, and every other member of `r` is copied unchanged. An answer that cannot be
// read (not JSON, null, "studios" not a list, a null element) gives only {"studios":[]}
// with "isError" as Studio said (false unless Studio's "isError" was true), never any
// other editor.
studio::ToolResult onlyStudio(const studio::ToolResult& r, std::string_view nativeID);

// The host's receipt of a save, made of Studio's save_place answer: one text block holding
// {"status", "location" (when "Cloud" or "LocalFile"), "version" (when a whole number above
// zero)} as compact JSON with sorted keys. The status is read from "structuredContent", or
// else from the first text block that is a JSON object with a "status"; an unknown or
// missing status reads "Unconfirmed". "isError" is true (and only then present) unless the
// status is "Saved" or "NotNeeded" and Studio's own "isError" was not true.
studio::ToolResult draftReceipt(const studio::ToolResult& r);

}  // namespace corvantis::controller
