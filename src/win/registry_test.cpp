/*
 * Exercises the registry functions on string and DWORD values, letter case, subkey listing and key
 * deletion. On Windows they run against the real user registry; elsewhere APPDATA points at a
 * temporary folder so the file store is used. Each test works below a random key under one shared
 * test parent. TearDown removes that tree bottom-up, then removes the parent once nothing is left
 * under it.
 */
#include "win/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "rnd/rnd.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace corvantis::win {
namespace {

using ::testing::UnorderedElementsAre;

// Removes a key and everything below it.
void deleteTree(const std::string& key) {
  // Children go first because DeleteKey refuses a key that still has subkeys. An ASSERT failure
  // here returns only from this helper, not from the calling test.
  for (const std::string& sub : SubKeys(key)) deleteTree(key + "\\" + sub);
  ASSERT_TRUE(DeleteKey(key).has_value()) << key;
}

// Each test works below a key of its own under a test-only name, removed afterwards. Off
// Windows the registry file lives in a temporary roaming folder.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    roaming_ = std::make_unique<testing::TempDir>();
    // Set before any registry call, so the file store is looked for in the temporary folder.
    env_.Set("APPDATA", roaming_->path());
#endif
    // A random suffix keeps each test's keys apart from those of other tests and earlier runs.
    root_ = "Software\\CorvantisTest\\" + rnd::Hex(8);
  }
  void TearDown() override {
    deleteTree(root_);
    // Removed only when empty, since other tests may still have keys under it.
    if (SubKeys(kTestParent).empty()) {
      EXPECT_TRUE(DeleteKey(kTestParent).has_value());
    }
  }

  static constexpr std::string_view kTestParent = "Software\\CorvantisTest";
  std::unique_ptr<testing::TempDir> roaming_;
  testing::ScopedEnv env_;
  std::string root_;
};

TEST_F(RegistryTest, ValuesRoundTrip) {
  const std::string key = root_ + "\\Roblox\\RobloxStudio";
  ASSERT_TRUE(WriteString(key, "ContentFolder", "C:\\Users\\Ann Ö\\AppData\\Local\\Roblox\\content\\").has_value());
  // The empty name addresses the key's default value.
  ASSERT_TRUE(WriteString(key, "", "\"C:\\Studio.exe\" %1").has_value());
  ASSERT_TRUE(WriteString(key, "Empty", "").has_value());
  ASSERT_TRUE(WriteDWord(key, "Zero", 0).has_value());
  // 0xFFFFFFFF is the largest DWORD and must survive the round trip unchanged.
  ASSERT_TRUE(WriteDWord(key, "Max", 0xFFFFFFFFu).has_value());

  EXPECT_EQ(ReadString(key, "ContentFolder"), "C:\\Users\\Ann Ö\\AppData\\Local\\Roblox\\content\\");
  EXPECT_EQ(ReadString(key, ""), "\"C:\\Studio.exe\" %1");
  EXPECT_EQ(ReadString(key, "Empty"), "");
  EXPECT_EQ(ReadDWord(key, "Zero"), 0u);
  EXPECT_EQ(ReadDWord(key, "Max"), 0xFFFFFFFFu);

  // A value written again is replaced, whatever its type was.
  ASSERT_TRUE(WriteDWord(key, "ContentFolder", 7).has_value());
  EXPECT_EQ(ReadDWord(key, "ContentFolder"), 7u);
  // Once rewritten as a DWORD, the old name reads as nothing through the string reader because the
  // type no longer matches.
  EXPECT_EQ(ReadString(key, "ContentFolder"), std::nullopt);

  ASSERT_TRUE(DeleteValue(key, "Zero").has_value());
  EXPECT_EQ(ReadDWord(key, "Zero"), std::nullopt);
  EXPECT_TRUE(KeyExists(key));
  EXPECT_TRUE(DeleteValue(key, "Zero").has_value()) << "a missing value is no error";
  EXPECT_TRUE(DeleteValue(root_ + "\\Missing", "Zero").has_value()) << "a missing key is no error";
}

TEST_F(RegistryTest, WrongTypesAndMissingValuesReadAsNothing) {
  const std::string key = root_ + "\\Types";
  ASSERT_TRUE(WriteString(key, "Text", "12").has_value());
  ASSERT_TRUE(WriteDWord(key, "Number", 12).has_value());
  EXPECT_EQ(ReadDWord(key, "Text"), std::nullopt);
  EXPECT_EQ(ReadString(key, "Number"), std::nullopt);
  EXPECT_EQ(ReadString(key, "Absent"), std::nullopt);
  EXPECT_EQ(ReadString(root_ + "\\Absent", "Text"), std::nullopt);
  EXPECT_EQ(ReadDWord(root_ + "\\Absent", "Number"), std::nullopt);
}

TEST_F(RegistryTest, KeysAndNamesIgnoreLetterCase) {
  ASSERT_TRUE(WriteString(root_ + "\\Roblox\\RobloxStudio", "ContentFolder", "first").has_value());
  std::string upper = root_;
  // ASCII-only upper-casing, matching the ASCII case folding of the store; for example, 'a' (97)
  // minus 32 gives 'A' (65).
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  EXPECT_EQ(ReadString(upper + "\\ROBLOX\\robloxstudio", "contentfolder"), "first");
  EXPECT_TRUE(KeyExists(upper + "\\roblox"));

  // Writing under other letter cases changes the same key and value.
  ASSERT_TRUE(WriteString(upper + "\\ROBLOX\\ROBLOXSTUDIO", "CONTENTFOLDER", "second").has_value());
  EXPECT_EQ(ReadString(root_ + "\\Roblox\\RobloxStudio", "ContentFolder"), "second");
  // One subkey despite writes in two spellings, and it keeps the spelling first written.
  EXPECT_THAT(SubKeys(root_ + "\\Roblox"), UnorderedElementsAre("RobloxStudio"));
  ASSERT_TRUE(DeleteValue(root_ + "\\roblox\\robloxstudio", "contentFOLDER").has_value());
  EXPECT_EQ(ReadString(root_ + "\\Roblox\\RobloxStudio", "ContentFolder"), std::nullopt);
}

TEST_F(RegistryTest, SubKeysAndDeletingKeys) {
  ASSERT_TRUE(WriteString(root_ + "\\Classes\\roblox-studio\\shell\\open\\command", "", "studio %1").has_value());
  ASSERT_TRUE(WriteDWord(root_ + "\\Classes\\roblox-studio", "EditFlags", 2).has_value());
  ASSERT_TRUE(WriteDWord(root_ + "\\Classes\\Other", "X", 1).has_value());

  // Every ancestor of a written key exists.
  EXPECT_TRUE(KeyExists(root_ + "\\Classes\\roblox-studio\\shell"));
  // "sh" is only a prefix of "shell", and a match needs the backslash right after the name.
  EXPECT_FALSE(KeyExists(root_ + "\\Classes\\roblox-studio\\sh"));
  EXPECT_FALSE(KeyExists(root_ + "\\Missing"));
  EXPECT_THAT(SubKeys(root_), UnorderedElementsAre("Classes"));
  EXPECT_THAT(SubKeys(root_ + "\\Classes"), UnorderedElementsAre("roblox-studio", "Other"));
  EXPECT_THAT(SubKeys(root_ + "\\Classes\\roblox-studio\\shell"), UnorderedElementsAre("open"));
  EXPECT_THAT(SubKeys(root_ + "\\Classes\\Other"), UnorderedElementsAre());
  EXPECT_THAT(SubKeys(root_ + "\\Missing"), UnorderedElementsAre());

  // A key with subkeys stays, values and all.
  const auto refused = DeleteKey(root_ + "\\Classes\\roblox-studio");
  // Refused because shell and its descendants are still below it.
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(ReadDWord(root_ + "\\Classes\\roblox-studio", "EditFlags"), 2u);
  EXPECT_EQ(ReadString(root_ + "\\Classes\\roblox-studio\\shell\\open\\command", ""), "studio %1");

  // A key without subkeys goes with its values; its parent stays.
  ASSERT_TRUE(DeleteKey(root_ + "\\Classes\\roblox-studio\\shell\\open\\command").has_value());
  EXPECT_FALSE(KeyExists(root_ + "\\Classes\\roblox-studio\\shell\\open\\command"));
  EXPECT_EQ(ReadString(root_ + "\\Classes\\roblox-studio\\shell\\open\\command", ""), std::nullopt);
  // The parent survives even though it never held a value of its own.
  EXPECT_TRUE(KeyExists(root_ + "\\Classes\\roblox-studio\\shell\\open"));
  EXPECT_THAT(SubKeys(root_ + "\\Classes\\roblox-studio\\shell\\open"), UnorderedElementsAre());
  EXPECT_TRUE(DeleteKey(root_ + "\\Classes\\roblox-studio\\shell\\open\\command").has_value())
      << "a missing key is no error";
}

}  // namespace
}  // namespace corvantis::win
