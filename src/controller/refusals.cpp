#include "controller/refusals.h"

#include <array>

#include "app/app.h"
#include "controller/inputs.h"

namespace corvantis::controller {
namespace {

struct refusedTool {
  std::string_view tool;
  std::string_view reason;
};

constexpr std::string_view kLibraryFiles = "it reads a path on this computer. Pass library files instead.";
constexpr std::string_view kNote = "keep what the team should know in a note instead.";

constexpr std::array<refusedTool, 8> kRefused = {{
    {"set_active_studio", "the session already chose this Studio window, and keeps it."},
    {"subagent", "start a helper with your own tools instead."},
    {"create_skill", kNote},
    {"edit_skill", kNote},
    {"submit_feedback", "send feedback with your own tools instead."},
    {"save_place", "use studio_save for the editor this session controls."},
    {"store_image", kLibraryFiles},
    {"upload_image", kLibraryFiles},
}};

std::string refused(std::string_view tool, std::string_view reason) {
  std::string text = "Not sent: ";
  text.append(tool).append(" does not run on this computer: ").append(reason);
  return text;
}

}  // namespace

std::optional<std::string> refusal(std::string_view tool, const base::Value::Object& arguments) {
  for (const refusedTool& r : kRefused) {
    if (r.tool == tool) return refused(tool, r.reason);
  }
  const auto arg = [&](std::string_view key) -> const base::Value* {
    const auto it = arguments.find(std::string(key));
    return it == arguments.end() ? nullptr : &it->second;
  };
  if (tool == "http_get") {
    // Studio's web fetch reaches only the platform's own sites.
    const std::string_view domain = app::StudioDomain();
    const auto link = parseURL(arg("url"));
    if (!link || !studioMayFetch(*link, domain)) {
      return "Not sent: Studio here reads only Roblox’s own sites (https://…" + std::string(domain) + ").";
    }
  }
  if (tool == "open_cloud_invoke") {
    // Studio reads the files of its own Open Cloud tool from paths on this computer: any
    // files at all (a list, a path, an object) are refused, only none passes.
    const base::Value* files = arg("files");
    const bool none = files == nullptr || files->IsNull() || (files->IsArray() && files->AsArray().empty());
    if (!none) return "Not sent: open_cloud_invoke reads its files from a path on this computer. Pass library files instead.";
  }
  return std::nullopt;
}

}  // namespace corvantis::controller
