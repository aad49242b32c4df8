// Under Wine: the process snapshot finds a child with its command line and start time, a
// detached start outlives nothing of ours, and the one Studio window of a launch is closed.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/process.h"
#include "base/text.h"
#include "base/wide_win.h"
#include "studio/install.h"
#include "studio/launch.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace corvantis::studio {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A copy of this test program started with this variable set is a stand-in Studio: it shows
// a window titled as Studio's and runs until that window is closed.
constexpr const char* kChildEnv = "CORVANTIS_STUDIO_CHILD";

LRESULT CALLBACK childWindow(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

// The title ends in " - Roblox Studio", so the window search used by CloseLaunched accepts it.
// SW_SHOWNOACTIVATE makes the window visible, which that search also requires, without taking
// focus.
HWND studioWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = childWindow;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"CorvantisStudioStandIn";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"A Place - Roblox Studio", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                           nullptr, nullptr, wc.hInstance, nullptr);
  if (w != nullptr) ShowWindow(w, SW_SHOWNOACTIVATE);
  return w;
}

[[maybe_unused]] const bool kChild = [] {
  if (base::GetEnv(kChildEnv).empty()) return false;
  if (studioWindow() == nullptr) {
    Sleep(INFINITE);
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  ExitProcess(0);
}();

// Probes the same query, info class and buffer size as the process listing, on our own process, so
// the tests skip rather than fail where command lines cannot be read.
bool commandLinesReadable() {
  using QueryFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return false;
  std::vector<unsigned char> buf(65536);
  ULONG got = 0;
  return query(GetCurrentProcess(), 60, buf.data(), static_cast<ULONG>(buf.size()), &got) >= 0;
}

class StandIn {
 public:
  StandIn() {
    exe_ = (fs::path(dir_.path()) / kStudioExe).string();
    fs::copy_file(base::SelfExecutable(), exe_);
    env_.Set(kChildEnv, "1");
  }
  const std::string& exe() const { return exe_; }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::string exe_;
};

// Ends a process that no base::Process owns, ignoring any failure, and waits up to 10 s for it to
// finish.
void terminate(uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
}

TEST(StudioProcessesWin, SnapshotFindsAChildAndClosesItsWindow) {
  if (!commandLinesReadable()) GTEST_SKIP() << "Wine lacks NtQueryInformationProcess(ProcessCommandLineInformation)";
  StandIn s;
  // A blank and a quote followed by a backslash check that the command line read back splits into
  // exactly these arguments.
  const std::vector<std::string> argv = {s.exe(), "-localPlaceFile", R"(C:\My Places\A B.rbxl)", R"(q"uote\)"};
  const auto before = Clock::now();
  base::ProcessOptions o;
  o.argv = argv;
  auto child = base::Process::Start(o);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto after = Clock::now();

  std::optional<Running> found;
  for (Running& r : ListProcesses(kStudioExe)) {
    if (r.pid == static_cast<uint32_t>(child->Pid())) found = r;
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(SplitCommandLine(found->command), argv) << found->command;
  EXPECT_TRUE(base::EqualFoldASCII(fs::path(found->image).filename().string(), kStudioExe)) << found->image;
  EXPECT_GE(found->startedAt, before - std::chrono::seconds(1));
  EXPECT_LE(found->startedAt, after + std::chrono::seconds(1));

  // The file is given in lower case, so the close must still match the child's command line that
  // spells it with capitals.
  const Launch launch{"", R"(c:\my places\a b.rbxl)", before};
  // The stand-in shows its window once it runs; with no window the close is refused.
  bool windowed = false;
  for (int i = 0; i < 1000 && !windowed; ++i) {
    windowed = FindWindowW(L"CorvantisStudioStandIn", nullptr) != nullptr;
    if (!windowed && child->WaitFor(std::chrono::milliseconds(10))) break;
  }
  if (!windowed) {
    EXPECT_EQ(CloseLaunched(launch), 0);
    child->Kill();
    child->Wait();
    GTEST_SKIP() << "Wine gives the stand-in no window here";
  }
  EXPECT_EQ(CloseLaunched(launch), 1);
  // Exit code 0 shows that the window was closed, not the process killed.
  EXPECT_EQ(child->WaitFor(std::chrono::seconds(10)), std::optional<int>(0));
}

TEST(StudioProcessesWin, DetachedStart) {
  if (!commandLinesReadable()) GTEST_SKIP() << "Wine lacks NtQueryInformationProcess(ProcessCommandLineInformation)";
  StandIn s;
  // A random nine-digit id, 100000000 to 999999999, so other Studio processes do not match this
  // launch.
  const std::string place = std::to_string(std::random_device()() % 900000000 + 100000000);
  const std::string link = PlaceLink(place, "1");
  const auto at = Clock::now();
  ASSERT_TRUE(base::StartDetached(s.exe(), {link}, base::Detach::Outside).has_value());
  std::vector<Running> mine;
  for (Running& r : ListProcesses(kStudioExe)) {
    // Keeps each process that MatchesLaunch accepts for this place and a start at or after at;
    // exactly one must match.
    if (MatchesLaunch(Launch{place, "", at}, r.command, r.startedAt)) mine.push_back(r);
  }
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(SplitCommandLine(mine[0].command), (std::vector<std::string>{s.exe(), link}));
  terminate(mine[0].pid);
}

}  // namespace
}  // namespace corvantis::studio
