// The command line as a user sees it: the real executable, its streams and exit codes.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "testing/temp_dir.h"
#include "testing/locations.h"

namespace corvantis::cli {
namespace {

// Runs the built executable with the given arguments and points CORVANTIS_STUDIO_HOST_HOME at home
// when one is given. If the process cannot start, the test fails and an empty output is returned.
base::CommandOutput run(std::vector<std::string> args, const std::string& home = "") {
  base::ProcessOptions o;
  o.argv = {testing::CorvantisBin()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (!home.empty()) o.env = {{"CORVANTIS_STUDIO_HOST_HOME", home}};
  auto r = base::RunCommand(o);
  EXPECT_TRUE(r.has_value());
  return r.value_or(base::CommandOutput{});
}

TEST(CommandLine, VersionAndUsage) {
  for (const char* a : {"version", "-v", "--version"}) {
    // An argument after the version flag is ignored.
    auto r = run({a, "ignored"});
    EXPECT_EQ(r.out, "0.4.11\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  for (const char* a : {"--help", "-h", "/?", "help"}) {
    auto r = run({a});
    EXPECT_EQ(r.out, Usage());
    EXPECT_EQ(r.exit_code, 0);
  }
  // Pins the usage text byte for byte.
  EXPECT_EQ(Usage(),
            "Corvantis connects Roblox Studio on this PC to Corvantis.\n\n"
            "  corvantis                 start the app in the system tray\n"
            "  corvantis install         install for this user (no administrator needed)\n"
            "  corvantis uninstall       remove the app; --keep-data keeps the pairing\n"
            "  corvantis host status     where this PC stands\n"
            "  corvantis host pair       connect this PC to your Corvantis account\n"
            "  corvantis host unpair     disconnect this PC\n"
            "  corvantis host doctor     check everything the app needs\n"
            "  corvantis host logs       print the end of the host's log\n"
            "  corvantis version         print the version\n");
}

TEST(CommandLine, UnknownCommandsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"frob"}, "Unknown command \"frob\".\n\n"},
      {{"Version"}, "Unknown command \"Version\".\n\n"},  // case-sensitive
      {{"a\"b"}, "Unknown command \"a\\\"b\".\n\n"},
      {{"host", "frob"}, "Unknown host command \"frob\".\n\n"},
      {{"host", ""}, "Unknown host command \"\".\n\n"},
  };
  // Each case must write only to stderr: the error, a blank line, then the usage text, with exit
  // code 2.
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.err, c.err + std::string(Usage()));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 2);
  }
}

TEST(CommandLine, HostLogsPrintsTheLast200Lines) {
  testing::TempDir home;
  const std::string logs = base::JoinPath(home.path(), "logs");
  const std::string path = base::JoinPath(logs, "host.log");

  // Before the logs directory exists, the command fails with exit code 1 and names the path it
  // looked at.
  auto none = run({"host", "logs"}, home.path());
  EXPECT_EQ(none.err, "No log yet at " + path + "\n");
  EXPECT_EQ(none.exit_code, 1);

  ASSERT_TRUE(base::MakeDirsOwnerOnly(logs));
  std::string content, want;
  for (int i = 1; i <= 500; ++i) {
    content += "{\"n\":" + std::to_string(i) + "}\n";
    if (i > 300) want += "{\"n\":" + std::to_string(i) + "}" + (i < 500 ? "\n" : "");
  }
  ASSERT_TRUE(base::WriteFileAtomic(path, content));
  auto r = run({"host", "logs"}, home.path());
  EXPECT_EQ(r.out, want + "\n\n" + path + "\n");
  EXPECT_EQ(r.exit_code, 0);

  // A last line without its line feed still counts; an over-long line ends the reading quietly.
  ASSERT_TRUE(base::WriteFileAtomic(path, "a\r\nb\n" + std::string(2 << 20, 'x') + "\nc\n"));
  r = run({"host", "logs"}, home.path());
  EXPECT_EQ(r.out, "a\nb\n\n" + path + "\n");
  // A file that ends without a line feed still prints its last line.
  ASSERT_TRUE(base::WriteFileAtomic(path, "a\nb"));
  EXPECT_EQ(run({"host", "logs"}, home.path()).out, "a\nb\n\n" + path + "\n");
}

// The PKCS #8 form of an Ed25519 seed, read back by the openssl command-line tool,
// must give the public key that release-keygen printed.
TEST(CommandLine, ReleaseKeygenMakesARealPairThatOpenSSLAgreesWith) {
  auto r = run({"release-keygen"});
  ASSERT_EQ(r.exit_code, 0);
  // Two lines, each a 9-byte label, 43 characters of unpadded base64url (32 bytes) and a line
  // feed: 53 bytes each. So the private line starts at 53 and its key at 62.
  ASSERT_EQ(r.out.size(), 2 * (9 + 43 + 1));
  ASSERT_TRUE(r.out.starts_with("public:  "));
  ASSERT_EQ(r.out.substr(53, 9), "private: ");
  const std::string pub = r.out.substr(9, 43), seedText = r.out.substr(62, 43);
  auto seed = base::Base64Decode(seedText, base::B64::RawURL);
  auto pubBytes = base::Base64Decode(pub, base::B64::RawURL);
  ASSERT_TRUE(seed && pubBytes);
  ASSERT_EQ(seed->size(), 32u);

  testing::TempDir tmp;
  const std::string der = base::JoinPath(tmp.path(), "key.der");
  // The seed is written after this fixed 16-byte prefix and handed to openssl. openssl must print
  // the matching public key after a fixed 12-byte prefix, which shows the printed public key
  // belongs to the seed.
  const std::string prefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
  ASSERT_TRUE(base::WriteFileAtomic(der, prefix + *seed));
  base::ProcessOptions o;
  o.argv = {"openssl", "pkey", "-inform", "DER", "-in", der, "-pubout", "-outform", "DER"};
  auto spki = base::RunCommand(o);
  ASSERT_TRUE(spki.has_value());
  // On failure, openssl's stderr is printed with the assertion.
  ASSERT_EQ(spki->exit_code, 0) << spki->err;
  EXPECT_EQ(spki->out, std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + *pubBytes);
}

}  // namespace
}  // namespace corvantis::cli
