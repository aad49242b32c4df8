// Fuzzes what the host reads from Studio: the same bytes as the text of list_roblox_studios's
// answer, of the identity script's answer, and as both per-account settings files. What is
// accepted keeps to its rules, and the streaming settings reader agrees with a parsed
// document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/text.h"
#include "studio/port.h"
#include "studio/switch.h"

using namespace corvantis;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

studio::ToolResult textAnswer(std::string_view text) {
  studio::ToolResult r;
  base::Value::Object block{{"type", base::Value::String("text")}, {"text", base::Value::String(std::string(text))}};
  r.fields["content"] = base::Value::MakeArray({base::Value::MakeObject(std::move(block))});
  return r;
}

// The settings reader's answer worked out from the whole parsed document.
studio::FileSwitch fromDocument(std::string_view text) {
  using nlohmann::json;
  const json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return studio::FileSwitch::Absent;
  if (!j.is_object() || !j.contains("mcp-server")) return studio::FileSwitch::Silent;
  const json& server = j.at("mcp-server");
  if (!server.is_object()) return studio::FileSwitch::Absent;
  if (!server.contains("enabled")) return studio::FileSwitch::Silent;
  const json& enabled = server.at("enabled");
  if (!enabled.is_boolean()) return studio::FileSwitch::Absent;
  return enabled.get<bool>() ? studio::FileSwitch::On : studio::FileSwitch::Off;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const studio::ToolResult answer = textAnswer(text);

  if (auto editors = studio::ReadEditors(answer)) {
    for (const studio::Open& o : *editors) {
      check(!o.NativeID.empty());
      check(o.Mode == "edit" || o.Mode == "play");
    }
  } else {
    check(editors.error().message() == studio::kNoEditors || editors.error().message() == studio::kUnidentifiedEditor);
  }

  if (auto id = studio::ReadIdentity(answer)) {
    check(studio::DecimalID(id->UserID) && studio::DecimalID(id->PlaceID) && studio::DecimalID(id->UniverseID) &&
          studio::DecimalID(id->CreatorID));
    check(id->CreatorType == "User" || id->CreatorType == "Group");
    check(base::CodePoints(id->Name) <= 200);
    check(base::ValidUTF8(id->Name));
  }

  const studio::FileSwitch current = studio::ReadAssistantSettings(text);
  check(current == fromDocument(text));
  const studio::FileSwitch older = studio::ReadPluginSettings(text);
  if (older == studio::FileSwitch::Silent) check(nlohmann::json::accept(text.begin(), text.end()));
  return 0;
}
