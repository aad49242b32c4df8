#include "credentials/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/temp_dir.h"
#include "testing/locations.h"

namespace corvantis::credentials {
namespace {

// An X25519 key: PKCS #8, but not Ed25519.
constexpr const char* kX25519PEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VuBCIEIGiQoEEwB5ZUb1wv+A1O9tNVI5pM8Q4SEYN/bXxkbopa\n"
    "-----END PRIVATE KEY-----\n";

Credentials pairedCredentials() {
  auto c = New("https://corvantis.example");
  EXPECT_TRUE(c);
  c->Paired = Paired{"host_abcdefgh", std::string(43, 't'), "123456", "2025-03-01T09:30:05.123Z"};
  return *c;
}

int mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 0777);
}

// The saved file of `c` as JSON, for tests that change one member.
base::Json savedJson(const Credentials& c) {
  auto text = Marshal(c);
  EXPECT_TRUE(text);
  return *base::ParseJson(*text);
}

TEST(Credentials, NewMakesAFreshUnpairedKey) {
  auto a = New("https://corvantis.example");
  auto b = New("https://corvantis.example");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Server, "https://corvantis.example");
  EXPECT_EQ(a->PublicKey.size(), 43u);
  EXPECT_EQ(base::Base64Decode(a->PublicKey, base::B64::RawURL), a->Key.public_key);
  EXPECT_FALSE(a->Paired);
  EXPECT_NE(a->PublicKey, b->PublicKey);
}

TEST(Credentials, SaveAndLoadRoundTrip) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/home/sub/credentials.json";
  for (bool paired : {false, true}) {
    Credentials c = pairedCredentials();
    if (!paired) c.Paired.reset();
    ASSERT_TRUE(Save(path, c));
    auto back = Load(path);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Server, c.Server);
    EXPECT_EQ(back->Key.seed, c.Key.seed);
    EXPECT_EQ(back->Key.public_key, c.Key.public_key);
    EXPECT_EQ(back->PublicKey, c.PublicKey);
    ASSERT_EQ(back->Paired.has_value(), paired);
    if (paired) {
      EXPECT_EQ(back->Paired->HostID, c.Paired->HostID);
      EXPECT_EQ(back->Paired->ControlToken, c.Paired->ControlToken);
      EXPECT_EQ(back->Paired->RobloxUserID, c.Paired->RobloxUserID);
      EXPECT_EQ(back->Paired->PairedAt, c.Paired->PairedAt);
    }
  }
  EXPECT_EQ(mode(path), 0600);
  EXPECT_EQ(mode(dir.path() + "/home"), 0700);
  EXPECT_EQ(mode(dir.path() + "/home/sub"), 0700);
}

TEST(Credentials, FileFormat) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/credentials.json";
  Credentials c = pairedCredentials();
  ASSERT_TRUE(Save(path, c));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  auto pem = base::Ed25519ToPEM(c.Key);
  ASSERT_TRUE(pem);
  base::Json pem_json = *pem;
  EXPECT_EQ(*text, "{\n"
                   "  \"version\": 1,\n"
                   "  \"server\": \"https://corvantis.example\",\n"
                   "  \"privateKey\": " + pem_json.dump() + ",\n"
                   "  \"publicKey\": \"" + c.PublicKey + "\",\n"
                   "  \"paired\": {\n"
                   "    \"hostId\": \"host_abcdefgh\",\n"
                   "    \"controlToken\": \"" + std::string(43, 't') + "\",\n"
                   "    \"robloxUserId\": \"123456\",\n"
                   "    \"pairedAt\": \"2025-03-01T09:30:05.123Z\"\n"
                   "  }\n"
                   "}\n");
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  c.Paired.reset();
  ASSERT_TRUE(Save(path, c));
  EXPECT_TRUE(base::ReadFile(path)->ends_with("\"paired\": null\n}\n"));
}

TEST(Credentials, LoadErrors) {
  testing::TempDir dir;
  const Credentials good = pairedCredentials();
  const Credentials other = pairedCredentials();
  auto with = [&](const std::function<void(base::Json&)>& change) {
    base::Json j = savedJson(good);
    change(j);
    return base::DumpIndented(j);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "{\"version\": 1,", "credentials are not JSON: "},
      {"a list", "[]", "credentials are not JSON: "},
      {"version as text", with([](base::Json& j) { j["version"] = "1"; }), "credentials are not JSON: "},
      {"version 2", with([](base::Json& j) { j["version"] = 2; }), "credentials have an unknown version"},
      {"no version", with([](base::Json& j) { j.erase("version"); }), "credentials have an unknown version"},
      {"empty server", with([](base::Json& j) { j["server"] = ""; }), "credentials have an unknown version"},
      {"no PEM block", with([](base::Json& j) { j["privateKey"] = "MC4CAQAw"; }), "credentials hold no PEM key"},
      {"unterminated PEM", with([](base::Json& j) { j["privateKey"] = "-----BEGIN PRIVATE KEY-----\nMC4C\n"; }),
       "credentials hold no PEM key"},
      {"PEM of garbage",
       with([](base::Json& j) { j["privateKey"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"; }),
       "credentials key: "},
      {"X25519 key", with([](base::Json& j) { j["privateKey"] = kX25519PEM; }), "credentials key is not Ed25519"},
      {"another public key", with([&](base::Json& j) { j["publicKey"] = other.PublicKey; }),
       "credentials public key does not match the private key"},
      {"padded public key", with([&](base::Json& j) { j["publicKey"] = good.PublicKey + "="; }),
       "credentials public key does not match the private key"},
      {"31-byte control token", with([](base::Json& j) { j["paired"]["controlToken"] = std::string(31, 't'); }),
       "credentials pairing is incomplete"},
      {"empty host id", with([](base::Json& j) { j["paired"]["hostId"] = ""; }), "credentials pairing is incomplete"},
      {"no Roblox user", with([](base::Json& j) { j["paired"].erase("robloxUserId"); }),
       "credentials pairing is incomplete"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/c.json";
    ASSERT_TRUE(WriteAtomic(path, c.text));
    auto r = Load(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
    if (!c.error.ends_with(": ")) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    EXPECT_FALSE(r.error().Is(kNoCredentials)) << c.name;
  }
}

TEST(Credentials, LoadAccepts) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/c.json";
  const Credentials good = pairedCredentials();
  // A PEM block of another type that holds a PKCS #8 Ed25519 key, after some text.
  base::Json j = savedJson(good);
  std::string pem = *base::Ed25519ToPEM(good.Key);
  std::string other = "a comment\n" + pem;
  for (std::string_view from : {"BEGIN PRIVATE KEY", "END PRIVATE KEY"}) {
    size_t at = other.find(from);
    other.replace(at, from.size(), std::string(from.substr(0, from.find(' '))) + " ED25519 KEY");
  }
  j["privateKey"] = other;
  // pairedAt is not checked; unknown members are ignored; names match without case.
  j["paired"]["pairedAt"] = "whenever";
  j["extra"] = true;
  j["SERVER"] = j["server"];
  j.erase("server");
  ASSERT_TRUE(WriteAtomic(path, base::DumpIndented(j)));
  auto r = Load(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Key.seed, good.Key.seed);
  EXPECT_EQ(r->Server, good.Server);

  j["paired"] = nullptr;
  ASSERT_TRUE(WriteAtomic(path, base::DumpIndented(j)));
  r = Load(path);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Paired);
}

TEST(Credentials, MissingFileIsTheDistinguishedError) {
  testing::TempDir dir;
  auto r = Load(dir.path() + "/none.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNoCredentials));
  EXPECT_EQ(r.error().message(), "no credentials");
  // Other read errors come back as they are.
  r = Load(dir.path());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(kNoCredentials));
}

TEST(Credentials, Forget) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/c.json";
  EXPECT_TRUE(Forget(path));
  ASSERT_TRUE(Save(path, pairedCredentials()));
  EXPECT_TRUE(Forget(path));
  EXPECT_FALSE(base::FileExists(path));
  // A folder in its place cannot be deleted as a file.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(Forget(path));
}

TEST(Credentials, FailedWriteLeavesThePreviousFileAndNoTemporary) {
  testing::TempDir dir;
  // A folder that is not empty cannot be replaced by a file: the rename fails.
  const std::string target = dir.path() + "/taken";
  std::filesystem::create_directories(target + "/inside");
  auto s = WriteAtomic(target, "new");
  EXPECT_FALSE(s);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_FALSE(base::FileExists(target + "." + std::to_string(::getpid()) + ".tmp"));

  const std::string path = dir.path() + "/c.json";
  ASSERT_TRUE(WriteAtomic(path, "old"));
  // A stale temporary of our name is replaced, not an obstacle.
  ASSERT_TRUE(base::WriteFileAtomic(path + "." + std::to_string(::getpid()) + ".tmp", "stale"));
  ASSERT_TRUE(WriteAtomic(path, "new"));
  EXPECT_EQ(*base::ReadFile(path), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // taken, c.json
}

// Starts the writer tool, which saves credentials to `path` in a loop, and waits until it
// says it is ready.
base::Result<base::Process> startSavingWriter(const std::string& path) {
  base::ProcessOptions opts;
  opts.argv = {testing::ToolsDir() + "/credsave/corvantis-credsave", path};
  opts.out = base::Stdio::Pipe;
  opts.die_with_parent = true;
  auto p = base::Process::Start(opts);
  if (!p) return p;
  char line[6] = {};
  size_t got = 0;
  while (got < sizeof line) {
    auto n = p->ReadStdout(line + got, sizeof line - got);
    if (!n || *n == 0) return base::Fail("the writer did not start");
    got += *n;
  }
  if (std::string(line, 6) != "ready\n") return base::Fail("the writer did not say it was ready");
  return p;
}

// A writer killed at random moments while saving never leaves a half-written file.
TEST(Credentials, KilledWriterNeverLeavesAHalfWrittenFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/credentials.json";
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(0, 3000);
  int paired_seen = 0, unpaired_seen = 0;
  for (int i = 0; i < 60; ++i) {
    auto p = startSavingWriter(path);
    ASSERT_TRUE(p) << p.error().message();
    // Not a wait for anything: a random moment in the writer's loop to kill it at.
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    p->Kill();
    p->Wait();

    auto text = base::ReadFile(path);
    ASSERT_TRUE(text);
    auto c = Load(path);
    ASSERT_TRUE(c) << "round " << i << ": " << c.error().message();
    // The file is exactly what Save writes for what it holds.
    EXPECT_EQ(*Marshal(*c), *text);
    (c->Paired ? paired_seen : unpaired_seen)++;
  }
  EXPECT_GT(paired_seen + unpaired_seen, 0);
}

// The temporaries beside `path` (what a writer killed while saving leaves behind).
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("credentials.json.") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Writers killed while saving, over and over: the next one to save removes what they left,
// so no copy of the key and the control token piles up, and once a writer has saved again
// after the last kill, none is left at all.
TEST(Credentials, KilledWritersLeaveNoSecretsBehindOnceOneSavesAgain) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/credentials.json";
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(0, 2000);
  int left = 0;
  for (int i = 0; i < 40; ++i) {
    auto p = startSavingWriter(path);
    ASSERT_TRUE(p) << p.error().message();
    // Not a wait for anything: a random moment in the writer's loop to kill it at.
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    p->Kill();
    p->Wait();
    // At most the temporary of the writer just killed: it removed those before it.
    const auto now = temporaries(dir.path());
    EXPECT_LE(now.size(), 1u) << "round " << i;
    left += now.empty() ? 0 : 1;
  }
  // A writer that saves again (a host started again) leaves nothing but the file.
  base::ProcessOptions again;
  again.argv = {testing::ToolsDir() + "/credsave/corvantis-credsave", "--once", path};
  again.die_with_parent = true;
  auto r = base::RunCommand(again, {}, std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  ASSERT_TRUE(Load(path));
  RecordProperty("killsThatLeftATemporary", left);
}

}  // namespace
}  // namespace corvantis::credentials
