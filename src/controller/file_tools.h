// The host's own file tools: Studio's tools that read files from paths on this computer,
// fed instead from signed https links of the allowed origins. Each call fetches its files,
// stages them in a private folder or serves them to Studio on loopback, calls Studio's tool,
// puts the caller's links back into the answer, and cleans up on every way out.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "controller/fetch.h"
#include "studio/tool_result.h"

namespace corvantis::controller {

inline constexpr std::string_view kStoreImageTool = "remote_roblox_studio_store_image";
inline constexpr std::string_view kUploadImageTool = "remote_roblox_studio_upload_image";
inline constexpr std::string_view kOpenCloudTool = "remote_roblox_studio_open_cloud_invoke";

// Whether `name` is one of the three file tools.
bool isFileTool(std::string_view name);
// The three tools' descriptions, in order, as tools/list gives them.
std::vector<base::Value> fileToolList();

// What a file tool works with.
struct fileToolEnv {
  base::Context ctx = base::Context::Background();  // ends the fetches early when the controller stops
  api::Transport* client = nullptr;
  std::set<std::string> origins;   // the allowed input origins at dispatch
  std::string inputsDir;           // where the staging folders go
  fetchLimits limits;
  // Calls a Studio tool with the operation's time limit.
  std::function<base::Result<studio::ToolResult>(std::string_view tool, base::Value::Object args)> studio;
};

// Runs the file tool `name` with the operation's `arguments` (which hold `studio_id`) on the
// editor `nativeID`. Input errors (inputSentence) are answered as error results by the
// caller; any other error fails the operation.
base::Result<studio::ToolResult> fileTool(const fileToolEnv& env, std::string_view name,
                                          const base::Value::Object& arguments, std::string_view nativeID);

// One file of an Open Cloud request.
struct cloudFile {
  std::string name;         // the form field
  base::Value url;          // the link, as the agent sent it
  std::string extension;    // lower case
  std::string contentType;
};
// An Open Cloud request: {method, endpoint} with body and scopes when they were present, and
// its files. Anything wrong is the input error "invalid_upload", or "invalid_file" for a file
// name without a kind Studio uploads.
struct cloudRequest {
  base::Value::Object request;
  std::vector<cloudFile> files;
};
base::Result<cloudRequest> openCloudRequest(const base::Value::Object& arguments);

// `v` with every string (object keys too) holding one of `loopback` rewritten to hold the
// agent's link of the same position in `agent`.
base::Value relink(const base::Value& v, const std::vector<std::string>& loopback, const std::vector<std::string>& agent);

}  // namespace corvantis::controller
