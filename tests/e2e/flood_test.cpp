// `corvantis host run` against a local flood of control requests and idle connections,
// spoken raw over its socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/signal.h"
#include "host_env.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using e2e::HostEnv;
using e2e::RunningHost;
using e2e::Usage;

constexpr std::string_view kBusy = "Corvantis is running but too busy to answer. Try again in a moment.\n";

// A connection to the host's socket (the one ".sock" in the run folder), without the
// owner check of the real clients, so it also reaches a host running as another account.
class Raw {
 public:
  explicit Raw(const std::string& runDir) {
    std::string path;
    for (const auto& e : std::filesystem::directory_iterator(runDir)) {
      if (e.path().extension() == ".sock") path = e.path().string();
    }
    EXPECT_FALSE(path.empty()) << "no socket in " << runDir;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Send(std::string_view line) {
    std::string data = std::string(line) + "\n";
    size_t done = 0;
    while (fd_ >= 0 && done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        last_ = std::strerror(errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }

  // The next line; nothing at the end of the stream, on an error or after `bound`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds bound = 10s) {
    ended_ = false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  const std::string& lastError() const { return last_; }

  // True when the host ends the connection within `bound`.
  bool Ended(std::chrono::milliseconds bound = 15s) { return !ReadLine(bound) && ended_; }

 private:
  int fd_ = -1;
  std::string buf_;
  std::string last_;
  bool ended_ = false;
};

struct Peak {
  Usage most;
  void Take(int pid) {
    const Usage u = e2e::UsageOf(pid);
    most.threads = std::max(most.threads, u.threads);
    most.rssKiB = std::max(most.rssKiB, u.rssKiB);
  }
};

std::string tokenOf(const HostEnv& env) {
  std::ifstream in(env.home + "/control.token");
  std::string t;
  in >> t;
  return t;
}

// Says hello on `c` with the host's token.
void hello(Raw& c, const HostEnv& env) {
  ASSERT_TRUE(c.Send(R"({"id":1,"op":"hello","client":"cli","token":")" + tokenOf(env) + "\"}")) << c.lastError();
  EXPECT_EQ(c.ReadLine(), R"({"id":1,"ok":true,"result":{"protocol":1}})");
}

constexpr int kFlood = 10000;

// Writes kFlood status requests (ids 2, 3, …) on `c` from a task of its own; `written`
// fires when all are out or a write fails.
std::jthread flood(Raw& c, base::Signal& written) {
  return std::jthread([&c, &written] {
    for (int64_t id = 2; id < 2 + kFlood; ++id) {
      if (!c.Send(R"({"id":)" + std::to_string(id) + R"(,"op":"status"})")) break;
    }
    written.Fire();
  });
}

// Reads kFlood answers on `c`: each id once. `okOnly` wants every one to succeed.
void readAnswers(Raw& c, bool okOnly, const std::function<void()>& every500) {
  std::set<int64_t> ids;
  for (int i = 0; i < kFlood; ++i) {
    auto line = c.ReadLine();
    ASSERT_TRUE(line) << "answer " << i << " did not come";
    auto j = base::Json::parse(*line, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["id"].is_number_integer()) << *line;
    if (okOnly) {
      EXPECT_EQ(j["ok"], true) << *line;
    }
    EXPECT_TRUE(ids.insert(j["id"].get<int64_t>()).second) << *line;
    if (i % 500 == 0) every500();
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kFlood));
}

TEST(FloodE2E, APipelinedFloodStaysSmallAndOthersAreServed) {
  HostEnv env;
  RunningHost host(env);
  ASSERT_TRUE(host.serving()) << host.err;
  const int pid = host.proc->Pid();

  Raw c(env.run);
  hello(c, env);
  base::Signal written;
  Peak peak;
  auto writer = flood(c, written);
  // Watch the host for a second while nobody reads the answers.
  for (int i = 0; i < 50; ++i) {
    peak.Take(pid);
    written.WaitFor(20ms);  // pacing only: the writer normally stays blocked
  }
  auto other = env.Command({"host", "status", "--json"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_NE(other.out.find("\"pid\": " + std::to_string(pid)), std::string::npos) << other.out;
  peak.Take(pid);

  readAnswers(c, true, [&] { peak.Take(pid); });
  EXPECT_TRUE(written.WaitFor(10s));
  EXPECT_LT(peak.most.threads, 40);
  if (e2e::kResidentSizeMeansSomething) {
    EXPECT_LT(peak.most.rssKiB, 30 * 1024);
  }
  EXPECT_FALSE(host.proc->WaitFor(0ms)) << "the host ended";
  std::cerr << "flood: at most " << peak.most.threads << " threads and " << peak.most.rssKiB << " KiB resident\n";
}

TEST(FloodE2E, FewThreadsLeftAreAnErrorForARequestNotACrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "the thread limit binds only a host of an account of its own";
  HostEnv env;
  // The host runs as an account of its own (root is not bound by a thread limit), whose
  // every thread counts: what it needs idle and a few more.
  ASSERT_TRUE(e2e::RunAsOwnAccount(env, 8));
  RunningHost host(env);
  ASSERT_TRUE(host.serving()) << host.err << host.Log();
  const int pid = host.proc->Pid();
  const Usage idle = e2e::UsageOf(pid);
  ASSERT_LT(idle.threads, 6) << "the limit leaves the flood no room to fail";

  Raw c(env.run);
  hello(c, env);
  base::Signal written;
  auto writer = flood(c, written);
  readAnswers(c, false, [] {});
  EXPECT_TRUE(written.WaitFor(10s));
  EXPECT_FALSE(host.proc->WaitFor(0ms)) << "the host ended: " << host.Log();

  // Once the flood is over and its workers have gone, the host serves as before.
  const auto bound = std::chrono::steady_clock::now() + 15s;
  while (e2e::UsageOf(pid).threads > idle.threads + 1 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(50ms);  // pacing of the look at /proc
  }
  Raw after(env.run);
  hello(after, env);
  ASSERT_TRUE(after.Send(R"({"id":2,"op":"status"})"));
  auto answer = after.ReadLine();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("ok":true)"), std::string::npos) << *answer;
}

TEST(FloodE2E, IdleConnectionsLockNobodyOutBeyondTheHelloBound) {
  HostEnv env;
  RunningHost host(env);
  ASSERT_TRUE(host.serving()) << host.err;
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<Raw>(env.run));
  // The pipe is there but every slot is taken: busy, not "not running".
  const auto start = std::chrono::steady_clock::now();
  auto refused = env.Command({"host", "status"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, kBusy);
  auto unpair = env.Command({"host", "unpair"});
  EXPECT_EQ(unpair.err, kBusy);
  // Silent connections are closed five seconds after they came; then the host serves.
  for (auto& c : idle) EXPECT_TRUE(c->Ended());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  auto status = env.Command({"host", "status", "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("\"protocol\": 1"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace corvantis
