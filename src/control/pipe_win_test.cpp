// The named pipe under the control protocol, exercised for real (under Wine in CI).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "control/client.h"
#include "control/pipe.h"
#include "control/server.h"
#include "control/status.h"
#include "base/fs.h"
#include "base/wide_win.h"
#include "rnd/rnd.h"
#include "testing/temp_dir.h"

namespace corvantis::control {
namespace {

using namespace std::chrono_literals;

// An 8-hex-digit random suffix keeps repeated or parallel runs from colliding, since the
// first-instance flag refuses a name that is already held.
std::string uniqueName() { return R"(\\.\pipe\corvantis-test-)" + rnd::Hex(8); }

// Wine does not enforce a pipe's access list nor the first-instance flag.
bool underWine() {
  // The module handle from GetModuleHandleW is not owned, so it is not released.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Every operation succeeds, and Status returns fixed values that the round-trip test matches.
class QuietHandler : public Handler {
 public:
  base::Status CancelPair(const base::Context&) override { return base::Ok(); }
  base::Status Pair(const base::Context&, const PairArgs&) override { return base::Ok(); }
  void Shutdown() override {}
  control::Status Status() override {
    control::Status s;
    s.Version = "9.9.9";
    s.ComputerName = "TESTPC";
    s.State = state::NewUnpaired(state::kWhyNew);
    return s;
  }
  base::Status Unpair(const base::Context&) override { return base::Ok(); }
};

TEST(ControlPipeWin, CarriesBytesBothWaysWithTimeLimits) {
  const std::string name = uniqueName();
  auto l = pipe::Listen(name);
  ASSERT_TRUE(l) << l.error().message();
  // Accept blocks until a client connects, so it runs on another thread while Dial runs here.
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = pipe::Dial(name, 2s);
  ASSERT_TRUE(c) << c.error().message();
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*c)->Write("ping\n"));
  char buf[16];
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ping\n");

  // A read past its deadline times out; a deadline set while a read waits ends it.
  (*s)->SetReadDeadline(base::Clock::now() + 50ms);
  // Nothing was written, so only the 50 ms deadline can end this read.
  auto timedOut = (*s)->Read(buf, sizeof buf);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(pipe::kTimeout));
  (*s)->SetReadDeadline(std::nullopt);
  // Whether or not the read has started waiting, it ends with kTimeout: either io sees the passed
  // deadline on entry, or the wake makes it reread the deadline.
  auto waiting = std::async(std::launch::async, [&] { return (*s)->Read(buf, sizeof buf); });
  (*s)->SetReadDeadline(base::Clock::now());
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(pipe::kTimeout));

  // Closing one end is the end of the stream at the other.
  (*s)->SetReadDeadline(std::nullopt);
  (*c)->Close();
  // After the client closes its end, the server read sees a broken pipe and reports 0 bytes, not
  // an error.
  auto eof = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
}

TEST(ControlPipeWin, CloseEndsAWaitingAcceptAndDialToNothingFailsAtOnce) {
  const std::string name = uniqueName();
  auto l = pipe::Listen(name);
  ASSERT_TRUE(l);
  // Close signals the stop event while Accept waits, which ends Accept with kListenerClosed. The
  // second Close does nothing, and a later Accept fails at once.
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  (*l)->Close();
  auto r = accepted.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(pipe::kListenerClosed));
  (*l)->Close();
  EXPECT_TRUE((*l)->Accept().error().Is(pipe::kListenerClosed));

  // A name with no listener must fail at once rather than retry for the 30 s limit; 10 s leaves
  // room for slow machines.
  const auto start = base::Clock::now();
  auto d = pipe::Dial(uniqueName(), 30s);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(pipe::kNothingListens));
  EXPECT_LT(base::Clock::now() - start, 10s);
}

TEST(ControlPipeWin, ASecondListenerForTheSameNameIsRefused) {
  if (underWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  const std::string name = uniqueName();
  auto first = pipe::Listen(name);
  ASSERT_TRUE(first);
  auto second = pipe::Listen(name);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(pipe::kInUse));
}

// The pipe carries a protected access list with one entry: the current user, full access.
TEST(ControlPipeWin, OnlyThisAccountMayOpenThePipe) {
  if (underWine()) GTEST_SKIP() << "Wine does not enforce a pipe's access list";
  const std::string name = uniqueName();
  auto l = pipe::Listen(name);
  ASSERT_TRUE(l);
  // READ_CONTROL lets the test read the pipe's access list; the same account may open it.
  HANDLE h = CreateFileW(base::Widen(name).c_str(), GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // The protected flag comes from the "P" in Listen's descriptor, and the single entry is the
  // user's allow entry.
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  LocalFree(sd);
  CloseHandle(h);
}

// Runs a real server and client over a fresh pipe name and a token path in a temporary directory.
// After both close, the test expects the token file to be gone.
TEST(ControlPipeWin, HelloAndStatusRoundTripOverTheRealPipe) {
  testing::TempDir tmp;
  const std::string name = uniqueName();
  const std::string token = base::JoinPath(tmp.path(), "control.token");
  QuietHandler handler;
  auto server = Serve(name, token, handler);
  ASSERT_TRUE(server) << server.error().message();
  auto client = Dial(name, token, "cli", 3s);
  ASSERT_TRUE(client) << client.error().message();
  auto status = (*client)->Status(base::Context::Background());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->Version, "9.9.9");
  EXPECT_EQ(status->ComputerName, "TESTPC");
  (*client)->Close();
  (*server)->Close();
  EXPECT_FALSE(base::FileExists(token));
}

}  // namespace
}  // namespace corvantis::control
