// Local: the Port of this PC, over the host's StudioMCP client and the launch functions.
#include "studio/port.h"

#include <utility>

#include "base/text.h"
#include "studio/errors.h"
#include "studio/install.h"
#include "studio/launch.h"

namespace corvantis::studio {
namespace {

// It is compared against the lowercased error text, so it must itself stay lowercase.
constexpr std::string_view kPlayModeRefusal = "not available in play mode";

// Builds the execute_luau arguments: the target editor, the data model the script runs in, and the
// identity script itself.
base::Value::Object identifyArgs(std::string_view nativeID, std::string_view datamodel) {
  base::Value::Object args;
  args["studio_id"] = base::Value::String(std::string(nativeID));
  args["datamodel_type"] = base::Value::String(std::string(datamodel));
  args["code"] = base::Value::String(std::string(kIdentityScript));
  return args;
}

}  // namespace

Local::Local(std::shared_ptr<MCP> mcp, Limits limits) : mcp_(std::move(mcp)), limits_(limits) {}

base::Result<ToolResult> Local::Call(const base::Context& ctx, std::string_view tool, base::Value::Object args,
                                     std::chrono::milliseconds limit) {
  return mcp_->Call(ctx, tool, std::move(args), limit);
}

base::Result<std::optional<Identity>> Local::Identify(const base::Context& ctx, std::string_view nativeID) {
  auto answer = mcp_->Call(ctx, "execute_luau", identifyArgs(nativeID, "Edit"), limits_.identify);
  // The retry happens only for an error result whose text holds the refusal, in any case. A
  // transport failure or any other error result skips it. Both calls use limits_.identify, so the
  // wait can reach twice that limit.
  if (answer && answer->IsError() && base::ToLowerASCII(answer->Text()).find(kPlayModeRefusal) != std::string::npos) {
    // An editor in play mode has no edit data model; the server's has the same identity.
    answer = mcp_->Call(ctx, "execute_luau", identifyArgs(nativeID, "Server"), limits_.identify);
  }
  if (!answer) {
    // Studio answered with an error: the editor could not be identified.
    if (KindOf(answer.error()) == kRPC) return std::optional<Identity>();
    // Other kinds, such as Studio being unreachable or not answering in time, are passed on. This
    // lets callers tell an unknown editor from no answer.
    return base::Fail(answer.error());
  }
  // Any result reaching this line, error results included, is left to ReadIdentity to accept or to
  // turn into nothing.
  return ReadIdentity(*answer);
}

void Local::Reconnect() { mcp_->Reconnect(); }

base::Result<std::vector<Open>> Local::Studios(const base::Context& ctx) {
  // The tool takes no arguments, and a failure is returned unchanged instead of becoming an empty
  // list.
  auto answer = mcp_->Call(ctx, "list_roblox_studios", std::nullopt, limits_.list);
  if (!answer) return base::Fail(answer.error());
  return ReadEditors(*answer);
}

base::Result<std::vector<base::Value>> Local::Tools(const base::Context& ctx) {
  return mcp_->Tools(ctx, limits_.tools);
}

// These members only forward to the launch functions and keep no state of their own.
int Local::Close(const Launch& launch) { return CloseLaunched(launch); }

base::Status Local::OpenFile(const std::string& path) { return studio::OpenFile(path); }

base::Status Local::OpenPlace(std::string_view placeID, std::string_view universeID) {
  return studio::OpenPlace(placeID, universeID);
}

}  // namespace corvantis::studio
