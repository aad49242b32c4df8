/*
 * Tests the splitting and joining of command lines and the launch matching declared in launch.h.
 * One table of lines with their expected arguments drives the portable check of SplitCommandLine
 * and, on Windows only, a check against CommandLineToArgvW, so the table itself is proven against
 * the system. Joining is tested by round trip: each argument list, joined and split again, must
 * come back unchanged. MatchesLaunch is tested by rows of launch, command line and start offset
 * around one fixed launch time.
 */
#include "studio/launch.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/wide_win.h"
#endif

namespace corvantis::studio {
namespace {

using std::chrono::seconds;
using Args = std::vector<std::string>;

// One row: a command line and the arguments it must split into, program name first.
struct SplitCase {
  std::string line;
  Args want;
};

// Command lines and what CommandLineToArgvW makes of them.
const std::vector<SplitCase>& splitCases() {
  // Built once and shared by both split tests, so the portable and the Windows check always read
  // the same rows.
  static const std::vector<SplitCase> cases = {
      {R"(a b c)", {"a", "b", "c"}},
      {"a\t b  \t c  ", {"a", "b", "c"}},
      {R"("C:\Program Files\x.exe" -a)", {R"(C:\Program Files\x.exe)", "-a"}},
      // The program name knows no escapes.
      {R"("C:\dir\"x y)", {R"(C:\dir\)", "x", "y"}},
      {R"(C:\a\"b" c)", {R"(C:\a\"b")", "c"}},
      {R"( a)", {"", "a"}},
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a\\\b d"e f"g h)", {"p", R"(a\\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      {R"(p "" x)", {"p", "", "x"}},
      {R"(p "a""b" c)", {"p", R"(a"b c)"}},
      {R"(p "a"" b" c)", {"p", R"(a")", R"(b c)"}},
      {R"(p """" x)", {"p", R"(" x)"}},
      {R"(p """""" x)", {"p", R"("")", "x"}},
      {R"(p a"b"" c d)", {"p", R"(ab")", "c", "d"}},
      {R"(p "unterminated)", {"p", "unterminated"}},
      {R"(p back\)", {"p", R"(back\)"}},
      {R"(p -localPlaceFile "C:\Places\My Place.rbxl")", {"p", "-localPlaceFile", R"(C:\Places\My Place.rbxl)"}},
  };
  return cases;
}

TEST(CommandLine, SplitsByTheWindowsRules) {
  // The empty line stays out of the table, since CommandLineToArgvW answers the test binary's own
  // path for it while SplitCommandLine gives nothing.
  EXPECT_TRUE(SplitCommandLine("").empty());
  for (const auto& c : splitCases()) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

#ifdef _WIN32
// The same table through the system's own splitter.
TEST(CommandLine, SplitsAsCommandLineToArgvW) {
  for (const auto& c : splitCases()) {
    int n = 0;
    // The UTF-8 line is widened for the system call and each result narrowed back, so the
    // comparison is on the same strings as the portable test.
    LPWSTR* argv = CommandLineToArgvW(base::Widen(c.line).c_str(), &n);
    ASSERT_NE(argv, nullptr) << c.line;
    Args got;
    for (int i = 0; i < n; ++i) got.push_back(base::Narrow(argv[i]));
    LocalFree(argv);
    // Both checks run: the row against the system, and the splitter against the system directly,
    // so a wrong row cannot hide a wrong splitter.
    EXPECT_EQ(got, c.want) << c.line;
    EXPECT_EQ(SplitCommandLine(c.line), got) << c.line;
  }
}
#endif

TEST(CommandLine, JoinIsUndoneBySplit) {
  const std::vector<Args> cases = {
      {"p"},
      {"/usr/bin/a b/Roblox Studio", "x"},
      {"", ""},
      {"p", "", "a b", "\t", R"(")", R"("")", R"(\)", R"(\\)", R"(a\"b)", R"(a\\" b\)", R"(C:\x y\)", "ü ✓"},
      {"p", "-localPlaceFile", R"(C:\Places\My Place.rbxl)", "roblox-studio:1+task:EditPlace+placeId:1"},
  };
  for (const Args& a : cases) {
    // The joined line is printed on failure, since it shows which escape went wrong.
    EXPECT_EQ(SplitCommandLine(JoinCommandLine(a)), a) << JoinCommandLine(a);
  }
  // Arguments that need nothing stay as they are.
  EXPECT_EQ(JoinCommandLine({"p", "a", "b"}), "p a b");
  // Quotes cannot be in a program name that needs quoting; they are left out.
  EXPECT_EQ(SplitCommandLine(JoinCommandLine({R"("a b")", "x"})), (Args{"a b", "x"}));
}

TEST(MatchesLaunch, Table) {
  // A fixed launch time, so each row's offset sets the process start exactly relative to it.
  const auto at = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  const Launch cloud{"1818", "", at};
  const Launch file{"", R"(C:\Places\A.rbxl)", at};
  const Launch spaced{"", R"(C:\My Places\A B.rbxl)", at};
  // The place id is one +-separated piece among others, so only the exact piece placeId:1818
  // matches; 181 and 18180 fail.
  const std::string link = "roblox-studio:1+launchmode:edit+task:EditPlace+placeId:1818+universeId:13058";
  const std::string studio = R"("C:\Users\me\AppData\Local\Roblox\Versions\version-1\RobloxStudioBeta.exe")";
  struct Case {
    std::string name;
    Launch launch;
    std::string command;
    seconds offset;
    bool want;
  };
  // Edges: -2 s and +120 s are inside, -3 s and +121 s outside. A file path matches ignoring case
  // only as the first argument or right after a flag named localPlaceFile with any dashes; an
  // unquoted spaced path splits into several arguments and fails, and the task piece is compared
  // with case.
  const std::vector<Case> cases = {
      {"cloud link", cloud, studio + " " + link, seconds(0), true},
      {"3 s before", cloud, studio + " " + link, seconds(-3), false},
      {"2 s before", cloud, studio + " " + link, seconds(-2), true},
      {"119 s after", cloud, studio + " " + link, seconds(119), true},
      {"120 s after", cloud, studio + " " + link, seconds(120), true},
      {"121 s after", cloud, studio + " " + link, seconds(121), false},
      {"program only", cloud, link, seconds(0), false},
      {"empty", cloud, "", seconds(0), false},
      {"other place", Launch{"181", "", at}, studio + " " + link, seconds(0), false},
      {"longer place", Launch{"18180", "", at}, studio + " " + link, seconds(0), false},
      {"place in the program name", cloud, link + " x", seconds(0), false},
      {"no task", cloud, studio + " roblox-studio:1+placeId:1818", seconds(0), false},
      {"task in other case", cloud, studio + " roblox-studio:1+task:editplace+placeId:1818", seconds(0), false},
      {"link later", cloud, studio + " -x roblox-studio:task:EditPlace+placeId:1818", seconds(0), true},
      {"file first", file, studio + R"( C:\Places\A.rbxl)", seconds(0), true},
      {"file other case", file, studio + R"( c:\places\a.rbxl)", seconds(0), true},
      {"flag other case", file, studio + R"( -LOCALPLACEFILE c:\places\a.rbxl)", seconds(0), true},
      {"flag with two dashes", file, studio + R"( -task x --localPlaceFile C:\Places\A.rbxl)", seconds(0), true},
      {"after another flag", file, studio + R"( -task C:\Places\A.rbxl)", seconds(0), false},
      {"file 3 s before", file, studio + R"( C:\Places\A.rbxl)", seconds(-3), false},
      {"other file", file, studio + R"( C:\Places\A.rbxlx)", seconds(0), false},
      {"file as program", file, R"(C:\Places\A.rbxl)", seconds(0), false},
      {"quoted with spaces", spaced, studio + R"( -localPlaceFile "c:\my places\a b.rbxl")", seconds(0), true},
      {"spaces unquoted", spaced, studio + R"( -localPlaceFile C:\My Places\A B.rbxl)", seconds(0), false},
      {"file for a cloud launch", cloud, studio + R"( C:\Places\A.rbxl)", seconds(0), false},
      {"link for a file launch", file, studio + " " + link, seconds(0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesLaunch(c.launch, c.command, at + c.offset), c.want) << c.name;
}

}  // namespace
}  // namespace corvantis::studio
