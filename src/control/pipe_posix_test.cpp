/*
 * Tests the Linux pipe through its public Listen, Dial and Conn calls, each on a fresh PipeEnv
 * name. They check that bytes pass both ways, that the lock file allows one listener per name, and
 * that stale socket files are replaced. They also cover how Close ends a waiting Accept or Read,
 * and how deadlines end waits. Other tests cover folder privacy, the digest used for long names,
 * case folding and the fallback folder. The last tests start this same program again as a helper
 * process, sometimes under another uid, to check that a name is held across processes and that
 * uids are checked.
 */
#include "control/pipe.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "base/process.h"
#include "control/test_util.h"

namespace corvantis::control::pipe {
namespace {

using namespace std::chrono_literals;
using control::testing::PipeEnv;

// Counts the entries in /proc/self/fd, including the one opendir holds. Both counts in a test
// include the same extra entries, so only their difference matters; -1 means /proc could not be
// read.
int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Leaves a socket file behind with nothing listening, as a killed listener would.
void leaveStaleSocket(const std::string& path) {
  // The socket is bound, which creates the file, but never listened on before being closed. The
  // file stays behind, a connect to it gets ECONNREFUSED, and Dial reports that as
  // kNothingListens.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes keeps the final zero from addr's zero initialisation.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

TEST(ControlPipe, CarriesBytesBothWaysInAPrivateFolder) {
  PipeEnv env;
  auto l = Listen(env.name());
  ASSERT_TRUE(l) << l.error().message();
  // Accept blocks, so it runs on its own task; connect completes from the listen queue without
  // waiting for it.
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = Dial(env.name(), 5s);
  ASSERT_TRUE(c) << c.error().message();
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().message();

  ASSERT_TRUE((*c)->Write("ping"));
  char buf[16];
  (*s)->SetReadDeadline(base::Clock::now() + 10s);
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ping");
  ASSERT_TRUE((*s)->Write("pong"));
  (*c)->SetReadDeadline(base::Clock::now() + 10s);
  n = (*c)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "pong");

  struct stat st {};
  ASSERT_EQ(::stat(env.socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Listen chmods the socket to 0600 right after bind, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  (*s)->Close();
  // The server's Close shuts down both directions, so the client's read sees the end of the stream
  // as 0.
  n = (*c)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // the end of the stream
  (*l)->Close();
  // With no Accept under way, Close releases at once, and release unlinks the socket file.
  EXPECT_FALSE(::access(env.socketPath().c_str(), F_OK) == 0) << "the socket file stays after Close";
}

TEST(ControlPipe, OneListenerPerNameAndTheNameIsFreedByClose) {
  PipeEnv env;
  auto first = Listen(env.name());
  ASSERT_TRUE(first) << first.error().message();
  // The second Listen fails on the non-blocking flock of the .lock file before touching the socket
  // file, so the first listener keeps working.
  auto second = Listen(env.name());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kInUse));
  EXPECT_EQ(second.error().message(), "the pipe is already in use");
  // The refused listener left the live one alone.
  EXPECT_TRUE(Dial(env.name(), 5s));

  (*first)->Close();
  (*first)->Close();  // harmless
  // Close released the flock by closing the lock descriptor, so the name can be taken again.
  auto third = Listen(env.name());
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(Dial(env.name(), 5s));
}

TEST(ControlPipe, AStaleSocketFileIsReplaced) {
  PipeEnv env;
  // Holding the lock, Listen unlinks this leftover file and binds a new one.
  leaveStaleSocket(env.socketPath());
  auto d = Dial(env.name(), 5s);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(kNothingListens));

  auto l = Listen(env.name());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(Dial(env.name(), 5s));
}

TEST(ControlPipe, DialWithNothingListeningFailsAtOnce) {
  PipeEnv env;
  const auto start = base::Clock::now();
  // ECONNREFUSED returns at once; only EAGAIN is retried, so the long limit must not be spent.
  auto d = Dial(env.name(), 60s);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(kNothingListens));
  EXPECT_EQ(d.error().message(), "nothing listens on the pipe");
  EXPECT_LT(base::Clock::now() - start, 30s) << "Dial waited for its time limit";
}

// When Close finds accepting_ set, it only signals the stop event and leaves release to Accept.
// The descriptor count afterwards shows that the socket, lock and stop handles were each closed
// exactly once.
TEST(ControlPipe, CloseEndsAWaitingAcceptAndClosesEachHandleOnce) {
  PipeEnv env;
  const int before = openFds();
  {
    auto l = Listen(env.name());
    ASSERT_TRUE(l) << l.error().message();
    std::promise<void> entered;
    auto accepted = std::async(std::launch::async, [&] {
      // This only shows that the task has started, not that Accept is polling yet. If Close comes
      // first, Accept sees closed_ and returns kListenerClosed without polling.
      entered.set_value();
      return (*l)->Accept();
    });
    entered.get_future().wait();
    (*l)->Close();
    ASSERT_EQ(accepted.wait_for(30s), std::future_status::ready) << "Accept did not return after Close";
    auto r = accepted.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kListenerClosed));
    // A later Accept fails on closed_ before it polls; the stop event stays signalled in any case,
    // because it is written once and never read.
    auto again = (*l)->Accept();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(kListenerClosed));
  }
  // The listener was destroyed at the end of the scope above.
  EXPECT_EQ(openFds(), before);
  auto relisten = Listen(env.name());
  EXPECT_TRUE(relisten) << relisten.error().message();
}

TEST(ControlPipe, RefusesAFolderOpenToOthers) {
  PipeEnv env;
  // privateRuntimeDir refuses any group or other permission bit (mode & 077).
  ASSERT_EQ(::chmod(env.dir().c_str(), 0755), 0);
  auto l = Listen(env.name());
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message().find("is not private to this account"), std::string::npos) << l.error().message();
}

TEST(ControlPipe, RefusesAFolderOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another account";
  PipeEnv env;
  // The folder now belongs to another uid, so the st_uid check fails even though the mode is still
  // private.
  ASSERT_EQ(::chown(env.dir().c_str(), 65534, 65534), 0);
  auto l = Listen(env.name());
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message().find("is not private to this account"), std::string::npos) << l.error().message();
}

TEST(ControlPipe, LongNamesThatDoNotFitASocketAddressStillWorkAndStayApart) {
  PipeEnv env;
  // The longest pipe names: the base name, a 64-character user name and 12 digits.
  const std::string base = std::string(R"(\\.\pipe\corvantis-studio-host-)") + std::string(64, 'u') + "-";
  const std::string a = base + "000000000001";
  const std::string b = base + "000000000002";
  auto la = Listen(a);
  ASSERT_TRUE(la) << la.error().message();
  auto lb = Listen(b);
  ASSERT_TRUE(lb) << "two long names that differ only at the end share a socket: " << lb.error().message();
  auto accepted = std::async(std::launch::async, [&] { return (*lb)->Accept(); });
  auto d = Dial(b, 5s);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(accepted.get());
}

// Pipe names ignore case, as on Windows: two user names that differ only in case (Ana and
// ana) name one pipe, so a second host of the same home cannot start beside the first.
TEST(ControlPipe, NamesThatDifferOnlyInCaseAreOnePipe) {
  PipeEnv env;
  // baseName lowercases ASCII letters, so "-Ana", "-ana" and "-ANA" map to one socket and one lock
  // file.
  auto l = Listen(env.name() + "-Ana");
  ASSERT_TRUE(l) << l.error().message();
  auto second = Listen(env.name() + "-ana");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kInUse));
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto d = Dial(env.name() + "-ANA", 5s);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(accepted.get());
}

// Without XDG_RUNTIME_DIR the socket goes to a private folder under the user's own local
// data folder, not to a name in /tmp that another account could take first.
TEST(ControlPipe, WithoutARuntimeFolderTheSocketLivesUnderTheLocalDataFolder) {
  PipeEnv env;
  const std::string local = env.dir() + "/local";
  corvantis::testing::ScopedEnv unset;
  // With no XDG_RUNTIME_DIR, runtimeDir falls back to LocalAppDataDir/Corvantis/run. The test
  // expects that folder to follow LOCALAPPDATA.
  unset.Set("XDG_RUNTIME_DIR", std::nullopt).Set("LOCALAPPDATA", local);
  auto l = Listen(env.name());
  ASSERT_TRUE(l) << l.error().message();
  const std::string dir = local + "/Corvantis/run";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  // The folders are missing, so mkdir fails with ENOENT and MakeDirsOwnerOnly creates the chain;
  // the last folder must end up 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/" + env.name().substr(9) + ".sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto d = Dial(env.name(), 5s);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(accepted.get());
}

TEST(ControlPipe, RefusesNamesThatAreNotOneFileName) {
  PipeEnv env;
  // The names are: empty after the prefix, "..", one containing '/', and "../x", which has no
  // prefix but still contains '/'. Dial runs baseName first, so it refuses them too.
  for (const char* name : {R"(\\.\pipe\)", R"(\\.\pipe\..)", R"(\\.\pipe\a/b)", "../x"}) {
    EXPECT_FALSE(Listen(name)) << name;
    EXPECT_FALSE(Dial(name, 1s)) << name;
  }
}

class ControlPipeConn : public ::testing::Test {
 protected:
  // Every fixture test starts with one accepted pair: client_ is the dialing end and server_ the
  // accepted end.
  void SetUp() override {
    auto l = Listen(env_.name());
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    auto accepted = std::async(std::launch::async, [&] { return listener_->Accept(); });
    auto c = Dial(env_.name(), 5s);
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    auto s = accepted.get();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  PipeEnv env_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Conn> client_;
  std::unique_ptr<Conn> server_;
};

TEST_F(ControlPipeConn, AReadPastItsDeadlineTimesOut) {
  char buf[8];
  // recv gets EAGAIN and wait polls for about 20 ms. The retried recv gets EAGAIN again, and the
  // next wait finds the deadline passed and returns kTimeout.
  client_->SetReadDeadline(base::Clock::now() + 20ms);
  auto n = client_->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kTimeout));
  // A deadline already passed fails at once; removing it lets data through again.
  client_->SetReadDeadline(base::Clock::now() - 1s);
  EXPECT_FALSE(client_->Read(buf, sizeof buf));
  // Clearing a deadline wakes nobody, because setDeadline only wakes waiters when the new limit is
  // earlier.
  client_->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(server_->Write("x"));
  n = client_->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

TEST_F(ControlPipeConn, ADeadlineSetWhileAReadWaitsEndsThatRead) {
  std::promise<void> started;
  auto reading = std::async(std::launch::async, [&] {
    char buf[8];
    started.set_value();
    return client_->Read(buf, sizeof buf);
  });
  started.get_future().wait();
  // Whether the read is already waiting or not, it must honour the new limit.
  client_->SetReadDeadline(base::Clock::now() + 50ms);
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready) << "the waiting read ignored its new deadline";
  auto n = reading.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kTimeout));
}

TEST_F(ControlPipeConn, AWriteToAPeerThatDoesNotReadTimesOut) {
  client_->SetWriteDeadline(base::Clock::now() + 200ms);
  // Sixty-four 1 MiB chunks exceed any socket buffer, so send hits EAGAIN and wait times out.
  const std::string chunk(1 << 20, 'x');
  base::Status st = base::Ok();
  for (int i = 0; i < 64 && st; ++i) st = client_->Write(chunk);
  ASSERT_FALSE(st) << "64 MiB went into a socket nobody reads";
  EXPECT_TRUE(st.error().Is(kTimeout)) << st.error().message();
}

TEST_F(ControlPipeConn, CloseEndsAReadWaitingOnAnotherTask) {
  std::promise<void> started;
  auto reading = std::async(std::launch::async, [&] {
    char buf[8];
    started.set_value();
    return client_->Read(buf, sizeof buf);
  });
  started.get_future().wait();
  // Close sets closed_, shuts the socket down and writes two wake tokens. The read may see 0 from
  // the shutdown or kConnClosed, so either is accepted below.
  client_->Close();
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready) << "Close left a read waiting";
  auto n = reading.get();
  EXPECT_TRUE(!n || *n == 0);
  // Write checks closed_ before sending and fails with kConnClosed.
  EXPECT_FALSE(client_->Write("late"));
  client_->Close();  // harmless
  // The peer sees the end.
  char buf[8];
  server_->SetReadDeadline(base::Clock::now() + 10s);
  auto end = server_->Read(buf, sizeof buf);
  // Shutting down the client's socket delivers the end of the stream to the server.
  EXPECT_TRUE(!end || *end == 0);
}

// ---- other processes and other accounts ----

// Runs this test program again as a helper (see ControlPipeHelper.Run below), optionally as
// another account, and gives its "helper:" line once it has one.
struct Helper {
  base::Process proc;
  std::string outcome;
};

// Gives nullopt when this program's path is unknown or the start fails, adding a failure for the
// latter. Under a uid, setpriv sets both uid and gid and clears extra groups. Stdout is read until
// a complete "helper: " line appears; if stdout ends first, the outcome records what was read.
std::optional<Helper> startHelper(const std::string& mode, const PipeEnv& env, std::optional<int> uid) {
  const std::string self = base::SelfExecutable();
  if (self.empty()) return std::nullopt;
  base::ProcessOptions o;
  if (uid) {
    o.argv = {"setpriv", fmt::format("--reuid={}", *uid), fmt::format("--regid={}", *uid), "--clear-groups"};
  }
  o.argv.insert(o.argv.end(), {self, "--gtest_filter=ControlPipeHelper.Run"});
  o.env = {{"CORVANTIS_PIPE_HELPER", mode}, {"CORVANTIS_PIPE_HELPER_NAME", env.name()}};
  o.in = base::Stdio::Pipe;
  o.out = base::Stdio::Pipe;
  o.err = base::Stdio::Null;
  o.die_with_parent = true;
  auto p = base::Process::Start(o);
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return std::nullopt;
  }
  Helper h{std::move(*p), ""};
  std::string out;
  char buf[512];
  for (;;) {
    if (auto at = out.find("helper: "); at != std::string::npos) {
      if (auto lf = out.find('\n', at); lf != std::string::npos) {
        // 8 is the length of "helper: ".
        h.outcome = out.substr(at + 8, lf - at - 8);
        return h;
      }
    }
    auto n = h.proc.ReadStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  h.outcome = "ended without an outcome: " + out;
  return h;
}

void finish(Helper& h) {
  // Closing stdin ends the helper's read loop, so it exits and its descriptors, lock included, are
  // closed.
  h.proc.CloseStdin();
  EXPECT_TRUE(h.proc.WaitFor(30s).has_value()) << "the helper did not end";
}

// Not a test of its own: the body of the helper process started by the tests above.
TEST(ControlPipeHelper, Run) {
  const std::string mode = base::GetEnv("CORVANTIS_PIPE_HELPER");
  // In a normal test run the variable is unset, so this test only skips.
  if (mode.empty()) GTEST_SKIP() << "runs only as a helper process of the pipe tests";
  const std::string name = base::GetEnv("CORVANTIS_PIPE_HELPER_NAME");
  std::unique_ptr<Listener> l;
  std::string outcome;
  if (mode == "listen") {
    auto r = Listen(name);
    outcome = r ? "listening" : "error: " + r.error().message();
    if (r) l = std::move(*r);
  } else {
    auto r = Dial(name, 5s);
    outcome = r ? "connected" : "error: " + r.error().message();
  }
  std::printf("helper: %s\n", outcome.c_str());
  std::fflush(stdout);
  char c;
  // Keeps any listener alive until the parent closes stdin and read returns 0.
  while (::read(0, &c, 1) > 0) {
  }
}

TEST(ControlPipe, AListenerInAnotherProcessHoldsTheName) {
  PipeEnv env;
  auto h = startHelper("listen", env, std::nullopt);
  if (!h) GTEST_SKIP() << "this program's own path is unknown";
  ASSERT_EQ(h->outcome, "listening");
  auto mine = Listen(env.name());
  ASSERT_FALSE(mine);
  // flock locks belong to the open file, so another process's lock also gives EWOULDBLOCK here.
  EXPECT_TRUE(mine.error().Is(kInUse));
  EXPECT_TRUE(Dial(env.name(), 5s));
  finish(*h);
  // Once it is gone, its name is free again.
  auto after = Listen(env.name());
  EXPECT_TRUE(after) << after.error().message();
}

TEST(ControlPipe, DialRefusesAListenerOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another account";
  PipeEnv env;
  // The folder belongs to the other account, as its own runtime folder would.
  ASSERT_EQ(::chown(env.dir().c_str(), 65534, 65534), 0);
  auto h = startHelper("listen", env, 65534);
  if (!h) GTEST_SKIP() << "this program's own path is unknown";
  if (h->outcome != "listening") GTEST_SKIP() << "cannot run a listener as uid 65534: " << h->outcome;
  // connect succeeds, but SO_PEERCRED reports the listener's uid, which differs from ours, so Dial
  // returns kOtherAccount.
  auto d = Dial(env.name(), 5s);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(kOtherAccount));
  EXPECT_EQ(d.error().message(), "the pipe belongs to another account");
  finish(*h);
}

TEST(ControlPipe, AnotherAccountCannotDialOurPipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a dialer as another account";
  PipeEnv env;
  auto l = Listen(env.name());
  ASSERT_TRUE(l) << l.error().message();
  auto h = startHelper("dial", env, 65534);
  if (!h) GTEST_SKIP() << "this program's own path is unknown";
  if (h->outcome.starts_with("ended without")) GTEST_SKIP() << "cannot run as uid 65534: " << h->outcome;
  // Only an error of some kind is required, since the step where the helper's Dial fails is not
  // pinned down.
  EXPECT_TRUE(h->outcome.starts_with("error: ")) << h->outcome;
  finish(*h);
  // Nothing reached the listener: the next client is ours.
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto mine = Dial(env.name(), 5s);
  ASSERT_TRUE(mine);
  ASSERT_TRUE((*mine)->Write("m"));
  auto s = accepted.get();
  ASSERT_TRUE(s);
  char c = 0;
  (*s)->SetReadDeadline(base::Clock::now() + 10s);
  auto n = (*s)->Read(&c, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(c, 'm');
}

}  // namespace
}  // namespace corvantis::control::pipe
