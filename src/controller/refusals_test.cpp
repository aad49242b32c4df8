#include "controller/refusals.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvantis::controller {
namespace {

TEST(ControllerRefusals, RefusedToolsAreNamedWithTheirReasonAndOthersPass) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"set_active_studio",
       "Not sent: set_active_studio does not run on this computer: the session already chose this Studio window, and "
       "keeps it."},
      {"subagent", "Not sent: subagent does not run on this computer: start a helper with your own tools instead."},
      {"create_skill",
       "Not sent: create_skill does not run on this computer: keep what the team should know in a note instead."},
      {"edit_skill",
       "Not sent: edit_skill does not run on this computer: keep what the team should know in a note instead."},
      {"submit_feedback",
       "Not sent: submit_feedback does not run on this computer: send feedback with your own tools instead."},
      {"save_place",
       "Not sent: save_place does not run on this computer: use studio_save for the editor this session controls."},
      {"store_image",
       "Not sent: store_image does not run on this computer: it reads a path on this computer. Pass library files "
       "instead."},
      {"upload_image",
       "Not sent: upload_image does not run on this computer: it reads a path on this computer. Pass library files "
       "instead."},
      {"execute_luau", std::nullopt},
      {"list_roblox_studios", std::nullopt},
      {"remote_roblox_studio_save_draft", std::nullopt},
      {"Save_Place", std::nullopt},
      {"save_place ", std::nullopt},
      {"", std::nullopt},
  };
  const base::Value::Object arguments{{"studio_id", base::Value::String("0b7f")}};
  for (const auto& [tool, want] : cases) {
    EXPECT_EQ(refusal(tool, arguments), want) << tool;
    EXPECT_EQ(refusal(tool, {}), want) << tool;
  }
}

}  // namespace
}  // namespace corvantis::controller
