/*
 * Checks how the MCP server switch is read from Studio's settings, by laying out files and folders
 * under temporary roots. A table of layouts for account 4242 drives AccountSwitch: the current
 * file winning, the older file as fallback, silent and absent files, and folders standing where
 * files belong. The two text readers get the same strings side by side, to show where they agree
 * and differ. The size limit is tried at exactly kMaxSettingsFile and one byte over. MCPServerOff
 * and MCPServerAccounts run with LOCALAPPDATA pointing at a temporary folder, then unset.
 */
#include "studio/switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "studio/port.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace corvantis::studio {
namespace {

namespace fs = std::filesystem;

// Both paths are relative to the folder passed to AccountSwitch as robloxDir, and both belong to
// account 4242.
constexpr std::string_view kCurrent = "AssistantSettings/4242.json";
constexpr std::string_view kOlder = "4242/InstalledPlugins/0/settings.json";
// A folder where a settings file is expected cannot be read as a file, so that file counts as
// absent.
const std::string kFolder = "<folder>";  // makes a folder instead of a file

// Lays out files (relative path → text, or kFolder) under `root`.
void layOut(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, text] : files) {
    const fs::path p = fs::path(root) / rel;
    if (text == kFolder) {
      fs::create_directories(p);
      continue;
    }
    fs::create_directories(p.parent_path());
    // A failed ASSERT here only returns from layOut; the calling test carries on with the files
    // written so far.
    ASSERT_TRUE(base::WriteFileAtomic(p.string(), text));
  }
}

// Comparing names makes a failing case print on, off or unknown instead of a raw enum value.
std::string_view name(Switch s) {
  switch (s) {
    case Switch::On: return "on";
    case Switch::Off: return "off";
    case Switch::Unknown: return "unknown";
  }
  return "?";
}

TEST(StudioSwitch, AccountFolderTable) {
  const std::string on = R"({"mcp-server":{"enabled":true}})";
  // Another member before mcp-server and one beside enabled must not disturb the reading.
  const std::string off = R"({"other":1,"mcp-server":{"port":3,"enabled":false}})";
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    Switch want;
  };
  // In "silent settings, older without the key", the older file holds the on text, which lacks the
  // older key, so that file is Silent and the result is Off. In "settings of another type alone",
  // the file is Absent and there is no older file, hence Unknown.
  const std::vector<Case> cases = {
      {"no files", {}, Switch::Unknown},
      {"settings {} and no older file", {{std::string(kCurrent), "{}"}}, Switch::Off},
      {"settings on", {{std::string(kCurrent), on}}, Switch::On},
      {"settings off", {{std::string(kCurrent), off}}, Switch::Off},
      {"settings win over the older file", {{std::string(kCurrent), on}, {std::string(kOlder), off}}, Switch::On},
      {"older true", {{std::string(kOlder), R"({"Assistant-ExternalMCPEnabled": true})"}}, Switch::On},
      {"older false", {{std::string(kOlder), R"({"a":1,"Assistant-ExternalMCPEnabled" :false})"}}, Switch::Off},
      {"older invalid JSON with a match",
       {{std::string(kOlder), "junk \"Assistant-ExternalMCPEnabled\"\n:\ttrue ,,,{"}},
       Switch::On},
      {"older value that is a string is no match but valid JSON",
       {{std::string(kOlder), R"({"Assistant-ExternalMCPEnabled":"true"})"}},
       Switch::Off},
      {"older invalid JSON without a match", {{std::string(kOlder), "{\"Assistant-ExternalMCPEnabled\":"}},
       Switch::Unknown},
      {"silent settings, older true",
       {{std::string(kCurrent), R"({"mcp-server":{}})"}, {std::string(kOlder), R"({"Assistant-ExternalMCPEnabled":true})"}},
       Switch::On},
      {"silent settings, older without the key", {{std::string(kCurrent), "{}"}, {std::string(kOlder), on}},
       Switch::Off},
      {"silent settings, older false",
       {{std::string(kCurrent), R"({"mcp-server":{}})"}, {std::string(kOlder), R"({"Assistant-ExternalMCPEnabled":false})"}},
       Switch::Off},
      {"settings of another type, older silent", {{std::string(kCurrent), R"({"mcp-server":true})"}, {std::string(kOlder), "[]"}},
       Switch::Off},
      {"settings of another type alone", {{std::string(kCurrent), R"({"mcp-server":{"enabled":"no"}})"}}, Switch::Unknown},
      {"invalid settings alone", {{std::string(kCurrent), "{"}}, Switch::Unknown},
      {"a folder named like the settings file", {{std::string(kCurrent), kFolder}}, Switch::Unknown},
      {"folders named like both files", {{std::string(kCurrent), kFolder}, {std::string(kOlder), kFolder}},
       Switch::Unknown},
      {"another account's settings", {{"AssistantSettings/42.json", "{}"}}, Switch::Unknown},
  };
  // Each case gets its own temporary root, so files from one case never reach another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir root;
    layOut(root.path(), c.files);
    EXPECT_EQ(name(AccountSwitch(root.path(), "4242")), name(c.want));
  }
}

TEST(StudioSwitch, TextReaders) {
  struct Case {
    std::string text;
    FileSwitch current;  // as AssistantSettings/<id>.json
    FileSwitch older;    // as the older settings.json
  };
  // The last row shows where the readers differ. For the older reader, the first key is followed
  // by x and skipped, and the second matches falsehood as Off. The text is not valid JSON, so the
  // current reader finds it absent.
  const std::vector<Case> cases = {
      {"{}", FileSwitch::Silent, FileSwitch::Silent},
      {"[1,2]", FileSwitch::Silent, FileSwitch::Silent},
      {"", FileSwitch::Absent, FileSwitch::Absent},
      {R"({"mcp-server":{"enabled":false}})", FileSwitch::Off, FileSwitch::Silent},
      {R"({"mcp-server":{"enabled":null}})", FileSwitch::Absent, FileSwitch::Silent},
      {R"({"mcp-server":{"enabled":{"enabled":true}}})", FileSwitch::Absent, FileSwitch::Silent},
      {R"({"mcp-server":[{"enabled":true}]})", FileSwitch::Absent, FileSwitch::Silent},
      {R"({"x":{"mcp-server":{"enabled":true}}})", FileSwitch::Silent, FileSwitch::Silent},
      {R"({"mcp-server":{"x":{"enabled":true}}})", FileSwitch::Silent, FileSwitch::Silent},
      // The last of a repeated member counts, as in a parsed document.
      {R"({"mcp-server":{"enabled":true},"mcp-server":{}})", FileSwitch::Silent, FileSwitch::Silent},
      {R"({"mcp-server":1,"mcp-server":{"enabled":true}})", FileSwitch::On, FileSwitch::Silent},
      {R"({"mcp-server":{"enabled":true,"enabled":false}})", FileSwitch::Off, FileSwitch::Silent},
      {R"({"mcp-server":{"enabled":true}} x)", FileSwitch::Absent, FileSwitch::Absent},
      {R"({"Assistant-ExternalMCPEnabled" : false})", FileSwitch::Silent, FileSwitch::Off},
      {R"({"Assistant-ExternalMCPEnabled":1, "k":"\"Assistant-ExternalMCPEnabled\":true"})", FileSwitch::Silent,
       FileSwitch::Silent},
      {R"("Assistant-ExternalMCPEnabled"x:true "Assistant-ExternalMCPEnabled":falsehood)", FileSwitch::Absent,
       FileSwitch::Off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadAssistantSettings(c.text), c.current);
    EXPECT_EQ(ReadPluginSettings(c.text), c.older);
  }
}

// A settings file of exactly the largest size is read; one byte more is not.
TEST(StudioSwitch, LargestSettingsFile) {
  testing::TempDir root;
  const std::string body = R"({"mcp-server":{"enabled":false}})";
  // Leading blanks pad the file to exactly kMaxSettingsFile bytes; blanks before a JSON value are
  // allowed, so it still reads as off.
  std::string text(kMaxSettingsFile - body.size(), ' ');
  text += body;
  layOut(root.path(), {{std::string(kCurrent), text}});
  EXPECT_EQ(name(AccountSwitch(root.path(), "4242")), "off");
  // One more byte goes past the limit, so the file counts as absent and, with no older file, the
  // account is unknown.
  text.insert(0, " ");
  layOut(root.path(), {{std::string(kCurrent), text}});
  EXPECT_EQ(name(AccountSwitch(root.path(), "4242")), "unknown");
}

TEST(StudioSwitch, MCPServerOffAndAccounts) {
  testing::TempDir local;
  const std::string roblox = base::JoinPath(local.path(), "Roblox");
  // Tally: 4242 is On through its current file and 555 On through its older file. 77 is Off,
  // because its {} is Silent and its folder holds no older file. Folder 123 has no file and stays
  // Unknown. 0, the 23-digit id, the .json.bak name, abc and the top-level 8.json are not counted,
  // since Off stays 1.
  layOut(roblox, {
                     {"AssistantSettings/4242.json", R"({"mcp-server":{"enabled":true}})"},
                     {"AssistantSettings/77.json", "{}"},
                     {"77", kFolder},  // the same account twice counts once
                     {"555/InstalledPlugins/0/settings.json", R"({"Assistant-ExternalMCPEnabled":true})"},
                     {"123", kFolder},  // unknown: not counted
                     {"AssistantSettings/0.json", "{}"},
                     {"AssistantSettings/12345678901234567890123.json", "{}"},
                     {"AssistantSettings/88.json.bak", "{}"},
                     {"abc/InstalledPlugins/0/settings.json", "{}"},
                     {"8.json", "{}"},
                 });
  testing::ScopedEnv env;
  env.Set("LOCALAPPDATA", local.path());
  const MCPAccounts a = MCPServerAccounts();
  EXPECT_EQ(a.On, 2);
  EXPECT_EQ(a.Off, 1);
  EXPECT_TRUE(MCPServerOff("77"));
  EXPECT_FALSE(MCPServerOff("4242"));
  EXPECT_FALSE(MCPServerOff("123"));
  EXPECT_FALSE(MCPServerOff("0"));  // its settings say off, but 0 is nobody
  EXPECT_FALSE(MCPServerOff(""));
  EXPECT_FALSE(MCPServerOff("77 "));

  // Without LOCALAPPDATA there is no settings folder, so nothing reads as off and nothing is
  // counted.
  env.Set("LOCALAPPDATA", std::nullopt);
  EXPECT_FALSE(MCPServerOff("77"));
  const MCPAccounts none = MCPServerAccounts();
  EXPECT_EQ(none.On, 0);
  EXPECT_EQ(none.Off, 0);
}

}  // namespace
}  // namespace corvantis::studio
