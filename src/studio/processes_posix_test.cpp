// Real processes: listing this user's Studio processes, launching Studio detached on a place
// file or a link, and closing exactly the one launched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "base/process.h"
#include "base/text.h"
#include "studio/install.h"
#include "studio/launch.h"
#include "testing/env.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "win/registry.h"

namespace corvantis::studio {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A stand-in Studio: a copy of the shell named RobloxStudioBeta.exe in a folder with a blank
// in its name, installed through the registry store, with a place file that is a script
// waiting on a FIFO nobody writes, so that it runs until it is ended.
class Installed {
 public:
  Installed() {
    env_.Set("LOCALAPPDATA", (root() / "local").string()).Set("APPDATA", (root() / "roaming").string());
    fs::create_directories(root() / "Stu dio");
    fs::copy_file("/bin/sh", exe());
    fs::create_directories(root() / "My Places");
    EXPECT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
    std::ofstream(place()) << "read x < '" << (root() / "fifo").string() << "'\n";
    EXPECT_TRUE(win::WriteString(kStudioKey, kContentFolderValue, (root() / "Stu dio" / "content").string()));
  }
  fs::path root() const { return dir_.path(); }
  std::string exe() const { return (root() / "Stu dio" / kStudioExe).string(); }
  std::string place() const { return (root() / "My Places" / "A Place.rbxl").string(); }
  void registerLinks() {
    const std::string command = JoinCommandLine({exe(), place()}) + " %1";
    EXPECT_TRUE(win::WriteString(kLinkCommandKey, "", command));
  }
  // Our Studio processes, each watched so that none outlives the test.
  std::vector<Running> running() {
    std::vector<Running> out;
    for (Running& r : ListProcesses(kStudioExe)) {
      if (r.image != exe()) continue;
      if (!watched_.contains(r.pid)) watched_.emplace(r.pid, std::make_unique<testing::Watched>(static_cast<int>(r.pid)));
      out.push_back(std::move(r));
    }
    return out;
  }
  testing::Watched& watch(uint32_t pid) { return *watched_.at(pid); }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::map<uint32_t, std::unique_ptr<testing::Watched>> watched_;
};

std::string randomPlace() { return std::to_string(std::random_device()() % 900000000 + 100000000); }

TEST(StudioProcesses, ListFindsAChildWithItsCommandLineAndStartTime) {
  testing::TempDir dir;
  const std::string exe = (fs::path(dir.path()) / "robloxstudiobeta.EXE").string();
  fs::copy_file("/bin/sh", exe);
  const std::vector<std::string> argv = {exe, "-c", "read x", "a b", R"(q"uote\)", "", "-localPlaceFile"};
  const auto before = Clock::now();
  base::ProcessOptions o;
  o.argv = argv;
  o.in = base::Stdio::Pipe;
  auto child = base::Process::Start(o);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto after = Clock::now();

  std::optional<Running> found;
  for (Running& r : ListProcesses(kStudioExe)) {
    if (r.pid == static_cast<uint32_t>(child->Pid())) found = r;
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->image, exe);
  EXPECT_EQ(found->command, JoinCommandLine(argv));
  EXPECT_EQ(SplitCommandLine(found->command), argv);
  EXPECT_GT(found->startTicks, 0u);
  // Clock ticks are hundredths of a second; the boot time is read once per listing.
  EXPECT_GE(found->startedAt, before - std::chrono::milliseconds(50));
  EXPECT_LE(found->startedAt, after + std::chrono::milliseconds(50));

  // Every process of ours is listed without a name; only ours.
  bool self = false;
  for (const Running& r : ListProcesses("")) {
    self = self || r.pid == static_cast<uint32_t>(base::CurrentProcessID());
    EXPECT_NE(r.pid, 1u);
  }
  EXPECT_TRUE(self);
  child->Kill();
  child->Wait();
  for (const Running& r : ListProcesses(kStudioExe)) EXPECT_NE(r.pid, static_cast<uint32_t>(child->Pid()));
}

// A kept process list trusts what it read of a process for a while: a young process is read
// at every listing, an older one that replaces its program is found once the trust ends.
TEST(StudioProcesses, KeptListFindsProgramsReplacedYoungAtOnceAndOlderOnceTrustEnds) {
  testing::TempDir dir;
  const std::string exe = (fs::path(dir.path()) / kStudioExe).string();
  fs::copy_file("/bin/sh", exe);
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  ProcessNames names([&] { return now; });
  // A shell that, at a line on its input, becomes "Studio" and says so.
  const auto start = [&] {
    base::ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "read x; exec \"$0\" -c 'echo replaced; read y'", exe};
    o.in = base::Stdio::Pipe;
    o.out = base::Stdio::Pipe;
    auto child = base::Process::Start(o);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  };
  const auto replace = [](base::Process& child) {
    ASSERT_TRUE(child.Write("\n").has_value());
    char buf[16];
    auto n = child.ReadStdout(buf, sizeof buf);
    ASSERT_TRUE(n.has_value() && std::string_view(buf, *n).starts_with("replaced"));
  };
  const auto listed = [&](const base::Process& child) {
    for (const Running& r : names.List(kStudioExe)) {
      if (r.pid == static_cast<uint32_t>(child.Pid())) return r.image == exe;
    }
    return false;
  };

  base::Process older = start();
  EXPECT_FALSE(listed(older));
  now += kProcessYoung + std::chrono::seconds(1);
  replace(older);
  EXPECT_FALSE(listed(older));  // read at the first listing, trusted since
  ASSERT_FALSE(ListProcesses(kStudioExe).empty());

  base::Process young = start();
  EXPECT_FALSE(listed(young));
  now += std::chrono::seconds(2);
  replace(young);
  EXPECT_TRUE(listed(young));
  EXPECT_FALSE(listed(older));

  now += kProcessTrust;
  EXPECT_TRUE(listed(older));
  for (base::Process* p : {&older, &young}) {
    p->Kill();
    p->Wait();
  }
  EXPECT_FALSE(listed(older));
}

TEST(StudioProcesses, FileLaunchIsClosedWhateverTheLetterCase) {
  Installed s;
  const Launch launch{"", base::ToLowerASCII(s.place()), Clock::now()};
  ASSERT_TRUE(OpenFile(s.place()).has_value());
  auto running = s.running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].command, JoinCommandLine({s.exe(), s.place()}));
  EXPECT_EQ(CloseLaunched(Launch{"", s.place() + "x", launch.At}), 0);
  EXPECT_EQ(CloseLaunched(Launch{"", s.place(), launch.At + std::chrono::seconds(125)}), 0);
  EXPECT_FALSE(s.watch(running[0].pid).Ended(std::chrono::milliseconds(0)));
  EXPECT_EQ(CloseLaunched(launch), 1);
  EXPECT_TRUE(s.watch(running[0].pid).Ended(std::chrono::milliseconds(0)));
}

TEST(StudioProcesses, CloudLaunchIsClosedOnlyWhenItIsTheOnlyOne) {
  Installed s;
  const std::string place = randomPlace();
  EXPECT_EQ(OpenPlace(place, "13058").error().message(), kNoLinkProgram);
  s.registerLinks();
  const Launch launch{place, "", Clock::now()};
  ASSERT_TRUE(OpenPlace(place, "13058").has_value());
  auto one = s.running();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(SplitCommandLine(one[0].command).back(), PlaceLink(place, "13058"));
  EXPECT_EQ(CloseLaunched(launch), 1);
  EXPECT_TRUE(s.watch(one[0].pid).Ended(std::chrono::milliseconds(0)));

  // Two launches of one place: neither is closed.
  ASSERT_TRUE(OpenPlace(place, "13058").has_value());
  ASSERT_TRUE(OpenPlace(place, "13058").has_value());
  auto two = s.running();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(CloseLaunched(launch), 0);
  size_t live = 0;
  for (const Running& r : two) live += s.watch(r.pid).Ended(std::chrono::milliseconds(0)) ? 0 : 1;
  EXPECT_EQ(live, 2u);
}

TEST(StudioProcesses, RefusedLaunches) {
  {
    testing::TempDir dir;
    testing::ScopedEnv env;
    env.Set("LOCALAPPDATA", dir.path() + "/local").Set("APPDATA", dir.path() + "/roaming");
    EXPECT_EQ(Start().error().message(), kNotInstalledHere);
    EXPECT_EQ(OpenFile("/x.rbxl").error().message(), kNotInstalledHere);
  }
  Installed s;
  s.registerLinks();
  for (auto [placeID, universeID] : std::vector<std::pair<std::string, std::string>>{
           {"1818", "abc"}, {"", "1"}, {"1", ""}, {"-1", "1"}, {"1", std::string(21, '1')}, {"1 ", "1"}}) {
    auto r = OpenPlace(placeID, universeID);
    ASSERT_FALSE(r.has_value()) << placeID << "/" << universeID;
    EXPECT_EQ(r.error().message(), kInvalidPlace);
  }
  EXPECT_TRUE(s.running().empty());
}

}  // namespace
}  // namespace corvantis::studio
