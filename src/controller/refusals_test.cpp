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

TEST(ControllerRefusals, StudiosOwnFetchesReachOnlyThePlatformsSitesAndItsOpenCloudTakesNoFiles) {
  const std::string web = "Not sent: Studio here reads only Roblox’s own sites (https://…roblox.com).";
  const std::string files =
      "Not sent: open_cloud_invoke reads its files from a path on this computer. Pass library files instead.";
  struct Case {
    const char* tool;
    const char* arguments;  // JSON
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"http_get", R"({"url":"https://www.roblox.com/x"})", std::nullopt},
      {"http_get", R"({"url":"https://www.roblox.com./"})", std::nullopt},
      {"http_get", R"({"url":"  https://roblox.com  "})", std::nullopt},
      {"http_get", R"({"url":"HTTPS://Create.ROBLOX.com:443/docs"})", std::nullopt},
      {"http_get", R"({"url":"http://www.roblox.com/x"})", web},
      {"http_get", R"({"url":"https://me@www.roblox.com/x"})", web},
      {"http_get", R"({"url":"https://www.roblox.com:8443/x"})", web},
      {"http_get", R"({"url":"https://evilroblox.com/x"})", web},
      {"http_get", R"({"url":"https://roblox.com.evil.example/x"})", web},
      {"http_get", R"({"url":"https://www.roblox.com@evil.example/x"})", web},
      {"http_get", R"({"url":"www.roblox.com/x"})", web},
      {"http_get", R"({"url":42})", web},
      {"http_get", R"({})", web},
      {"open_cloud_invoke", R"({"method":"POST"})", std::nullopt},
      {"open_cloud_invoke", R"({"files":null})", std::nullopt},
      {"open_cloud_invoke", R"({"files":[]})", std::nullopt},
      {"open_cloud_invoke", R"({"files":[{"name":"f","path":"/etc/passwd"}]})", files},
      // Not only a list: a path or an object would reach Studio's own reading of files too.
      {"open_cloud_invoke", R"({"files":"/etc/passwd"})", files},
      {"open_cloud_invoke", R"({"files":{"name":"f","path":"/etc/passwd"}})", files},
      {"open_cloud_invoke", R"({"files":0})", files},
  };
  for (const Case& c : cases) {
    auto args = base::Value::Parse(c.arguments);
    ASSERT_TRUE(args.has_value()) << c.arguments;
    EXPECT_EQ(refusal(c.tool, args->AsObject()), c.want) << c.tool << " " << c.arguments;
  }
}

}  // namespace
}  // namespace corvantis::controller
