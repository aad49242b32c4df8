// The per-user registry file: its format, its permissions, concurrent writers and bad files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/fs.h"
#include "testing/env.h"
#include "testing/temp_dir.h"
#include "win/registry.h"

namespace corvantis::win {
namespace {

constexpr std::string_view kStudio = "Software\\Roblox\\RobloxStudio";

class RegistryFileTest : public ::testing::Test {
 protected:
  // Points APPDATA at a fresh temporary folder; the tests expect the registry file under that
  // folder plus "/Corvantis".
  void SetUp() override { env_.Set("APPDATA", roaming_.path()); }

  std::string folder() const { return roaming_.path() + "/Corvantis"; }
  std::string file() const { return folder() + "/registry.json"; }
  // Writes any text directly, bypassing the registry functions, so malformed files can be set up.
  void put(std::string_view text) const {
    ASSERT_TRUE(base::MakeDirsOwnerOnly(folder()).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(file(), text).has_value());
  }
  // A missing file compares unequal instead of throwing.
  std::string contents() const { return base::ReadFile(file()).value_or("<unreadable>"); }

  testing::TempDir roaming_;
  testing::ScopedEnv env_;
};

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask keeps the permission bits and drops the file type.
  return static_cast<int>(st.st_mode & 07777);
}

TEST_F(RegistryFileTest, ReadsTheSharedFormat) {
  // In the raw JSON, "\\" is one backslash, so the key matches kStudio.
  put(R"({"version":1,"keys":{"Software\\Roblox\\RobloxStudio":{
        "ContentFolder":{"type":"sz","data":"/opt/roblox/content/"},
        "":{"type":"sz","data":"default"},
        "Flags":{"type":"dword","data":4294967295}}}})");
  EXPECT_EQ(ReadString(kStudio, "ContentFolder"), "/opt/roblox/content/");
  EXPECT_EQ(ReadString(kStudio, ""), "default");
  // "flags" finds "Flags", because names match ignoring ASCII case; 4294967295 is the largest
  // DWORD.
  EXPECT_EQ(ReadDWord(kStudio, "flags"), 4294967295u);
  EXPECT_TRUE(KeyExists("Software"));
  // "Software" is listed only as an ancestor, yet it exists and has "Roblox" as its subkey.
  EXPECT_EQ(SubKeys("Software"), std::vector<std::string>{"Roblox"});
}

TEST_F(RegistryFileTest, WritesTheSharedFormatOwnerOnly) {
  ASSERT_TRUE(WriteString(kStudio, "ContentFolder", "/opt/roblox/content/").has_value());
  ASSERT_TRUE(WriteDWord(kStudio, "Flags", 9).has_value());

  // Compared as JSON, members in any order.
  const auto doc = nlohmann::json::parse(contents(), nullptr, false);
  const auto want = nlohmann::json::parse(R"({"version":1,"keys":{"Software\\Roblox\\RobloxStudio":{
        "ContentFolder":{"type":"sz","data":"/opt/roblox/content/"},
        "Flags":{"type":"dword","data":9}}}})");
  EXPECT_EQ(doc, want);
  EXPECT_EQ(modeOf(file()), 0600);
  EXPECT_EQ(modeOf(folder()), 0700);
  EXPECT_EQ(modeOf(file() + ".lock"), 0600);
}

TEST_F(RegistryFileTest, EntriesOfAnotherShapeReadAsNothingAndSurviveWrites) {
  // Each entry is wrong in its own way. 4294967296 is one more than the largest DWORD, and the
  // last key's value is not an object.
  const std::string odd = R"({"version":1,"keys":{"Software\\Odd":{
        "NumberAsText":{"type":"dword","data":"12"},
        "TextAsNumber":{"type":"sz","data":12},
        "TooLarge":{"type":"dword","data":4294967296},
        "Negative":{"type":"dword","data":-1},
        "Fraction":{"type":"dword","data":1.5},
        "Multi":{"type":"multi_sz","data":["a","b"]},
        "NoType":{"data":"x"},
        "NotAnObject":"x"},
      "Software\\NotAnObject":7}})";
  put(odd);
  for (const char* name : {"NumberAsText", "TextAsNumber", "TooLarge", "Negative", "Fraction", "Multi", "NoType",
                           "NotAnObject"}) {
    EXPECT_EQ(ReadString("Software\\Odd", name), std::nullopt) << name;
    EXPECT_EQ(ReadDWord("Software\\Odd", name), std::nullopt) << name;
  }
  // A key whose value is not an object still counts as existing.
  EXPECT_TRUE(KeyExists("Software\\NotAnObject"));

  // Another write keeps what this version cannot read.
  ASSERT_TRUE(WriteDWord("Software\\Odd", "New", 1).has_value());
  const auto doc = nlohmann::json::parse(contents(), nullptr, false);
  const auto& values = doc.at("keys").at("Software\\Odd");
  EXPECT_EQ(values.at("Multi"), nlohmann::json::parse(R"({"type":"multi_sz","data":["a","b"]})"));
  EXPECT_EQ(values.at("NotAnObject"), "x");
  EXPECT_EQ(values.at("New"), nlohmann::json::parse(R"({"type":"dword","data":1})"));
}

// A file that is not a registry file reads as empty, and writes leave it as it is.
TEST_F(RegistryFileTest, AnUnreadableFileIsNeverReplaced) {
  // Each case is not a version 1 registry file: bad JSON, an empty file, a list, another version,
  // no version, keys as a list, and the version as a string.
  const std::string cases[] = {
      "{not json",
      "",
      "[]",
      R"({"version":2,"keys":{"Software\\A":{"V":{"type":"sz","data":"x"}}}})",
      R"({"keys":{"Software\\A":{"V":{"type":"sz","data":"x"}}}})",
      R"({"version":1,"keys":[]})",
      R"({"version":"1","keys":{}})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    put(text);
    EXPECT_EQ(ReadString("Software\\A", "V"), std::nullopt);
    EXPECT_FALSE(KeyExists("Software"));
    // All four calls are made before the loop checks them. The deletes also fail, because a file
    // exists and is loaded.
    for (const base::Status& s : {WriteString("Software\\A", "V", "y"), WriteDWord("Software\\A", "V", 1),
                                  DeleteValue("Software\\A", "V"), DeleteKey("Software\\A")}) {
      ASSERT_FALSE(s.has_value());
      EXPECT_NE(s.error().message().find(file()), std::string::npos) << s.error().message();
    }
    // The file must be unchanged byte for byte after every failed write.
    EXPECT_EQ(contents(), text);
  }
}

TEST_F(RegistryFileTest, AHugeFileIsSkipped) {
  put("");
  // Extends the empty file to 64 MiB of zeros, more than the reader will take.
  ASSERT_EQ(::truncate(file().c_str(), 64 << 20), 0);
  EXPECT_EQ(ReadString("Software\\A", "V"), std::nullopt);
  const auto s = WriteString("Software\\A", "V", "y");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find(file()), std::string::npos) << s.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The size is unchanged, so the failed write did not replace the file.
  EXPECT_EQ(st.st_size, 64 << 20);
}

TEST_F(RegistryFileTest, DeletingWithoutAFileMakesNothing) {
  EXPECT_TRUE(DeleteValue(kStudio, "ContentFolder").has_value());
  EXPECT_TRUE(DeleteKey(kStudio).has_value());
  EXPECT_FALSE(base::FileExists(folder()));
}

TEST_F(RegistryFileTest, InvalidKeyPathsAreRefused) {
  // Refused: the empty path, a leading backslash, a trailing backslash and an empty middle part.
  for (const char* key : {"", "\\Software", "Software\\", "Software\\\\A"}) {
    EXPECT_FALSE(WriteString(key, "V", "x").has_value()) << key;
  }
  EXPECT_FALSE(base::FileExists(file()));
}

// Two processes writing at once: every value of both is kept.
TEST_F(RegistryFileTest, ConcurrentWriterProcessesLoseNothing) {
  // 40 writes from each process give the two many chances to interleave.
  constexpr int kWrites = 40;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char c;
    // _exit skips the exit handlers and stdio flushing that the child shares with the test
    // process; exit code 2 means the start byte never came.
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    for (int i = 0; i < kWrites; ++i) {
      // A failed write turns into exit code 1, which the parent checks.
      if (!WriteDWord(kStudio, "child" + std::to_string(i), static_cast<uint32_t>(i))) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "g", 1), 1);  // both start together
  ::close(go[1]);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_TRUE(WriteString(kStudio, "parent" + std::to_string(i), std::to_string(i)).has_value());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // All 80 values present means that no writer replaced the file with a copy read before another
  // writer's change.
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(ReadDWord(kStudio, "child" + std::to_string(i)), static_cast<uint32_t>(i)) << i;
    EXPECT_EQ(ReadString(kStudio, "parent" + std::to_string(i)), std::to_string(i)) << i;
  }
}

}  // namespace
}  // namespace corvantis::win
