// ICE over libnice between two agents on loopback, each on a loop of its own, the way a viewer
// and the host meet: credentials and candidates exchanged once, then datagrams both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/process.h"
#include "base/signal.h"
#include "rtc/ice.h"
#include "rtc/loop.h"
#include "rtc/turns.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace corvantis::rtc {
namespace {

using namespace std::chrono_literals;

// Posted work runs in the order posted and on the loop thread; a cancelled timer never fires, even
// with a zero delay.
TEST(RtcLoop, RunsPostedWorkInOrderAndTimersOnItsThread) {
  auto loop = Loop::New();
  ASSERT_TRUE(loop) << loop.error().message();
  std::mutex mu;
  std::vector<int> seen;
  base::Signal done;
  (*loop)->Post([&] {
    EXPECT_TRUE((*loop)->OnLoop());
    const uint64_t cancelled = (*loop)->After(0ms, [&] { std::lock_guard l(mu); seen.push_back(99); });
    (*loop)->Cancel(cancelled);
    (*loop)->After(20ms, [&] {
      std::lock_guard l(mu);
      seen.push_back(3);
      done.Fire();
    });
  });
  // Posts 1 and 2 queue behind the first post, while 3 waits on a 20 ms timer, so the expected
  // order is 1, 2, 3 with 99 absent.
  for (int i = 1; i <= 2; ++i) (*loop)->Post([&, i] { std::lock_guard l(mu); seen.push_back(i); });
  EXPECT_FALSE((*loop)->OnLoop());
  ASSERT_TRUE(done.WaitFor(10s));
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

// Stop called inside posted work lets that work finish but drops the work queued behind it. Work
// posted after Stop has returned is dropped too, so `ran` ends at exactly 1.
TEST(RtcLoop, NothingRunsOnceStopHasReturned) {
  auto loop = Loop::New();
  ASSERT_TRUE(loop) << loop.error().message();
  std::atomic<int> ran{0};
  base::Signal inside;
  // Stopped from its own thread: the work under way finishes, later work never runs.
  (*loop)->Post([&] {
    (*loop)->Stop();
    ran++;
    inside.Fire();
  });
  (*loop)->Post([&] { ran += 100; });
  // Waiting here makes sure the first work ran before the test's own Stop and the last post.
  ASSERT_TRUE(inside.WaitFor(10s));
  (*loop)->Stop();
  (*loop)->Post([&] { ran += 100; });
  EXPECT_EQ(ran.load(), 1);
}

// Runs `fn` on `loop` and waits for it.
template <typename F>
auto runOn(Loop& loop, F fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  // Capturing the task by reference is sound because result.get() blocks until the loop has run
  // it.
  loop.Post([&task] { task(); });
  return result.get();
}

// One side of the test: an agent on its own loop, its events turned into signals.
struct Side {
  std::unique_ptr<Loop> loop;
  std::unique_ptr<Ice> ice;
  base::Signal gathered, connected, failed;
  std::mutex mu;
  std::vector<std::string> received;
  base::Signal got;

  // Each side has its own loop, and the agent is made on that loop's thread, since the agent and
  // its events live there.
  explicit Side(bool controlling, IceSettings s = {}) {
    auto started = Loop::New();
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return;
    loop = std::move(*started);
    s.controlling = controlling;
    if (s.addresses.empty()) s.addresses = {"127.0.0.1"};
    runOn(*loop, [&] {
      auto made = Ice::New(*loop, s,
                           Ice::Events{.gathered = [this] { gathered.Fire(); },
                                       .state =
                                           [this](IceState st) {
                                             if (st == IceState::Connected) connected.Fire();
                                             if (st == IceState::Failed) failed.Fire();
                                           },
                                       .packet =
                                           [this](std::span<const uint8_t> p) {
                                             // Events run on the loop thread while the test reads
                                             // `received` from its own thread, hence the mutex.
                                             std::lock_guard l(mu);
                                             received.emplace_back(p.begin(), p.end());
                                             got.Fire();
                                           }});
      EXPECT_TRUE(made) << made.error().message();
      if (made) ice = std::move(*made);
    });
  }
  ~Side() {
    // The agent is destroyed on its loop's thread, where its teardown, including relay release,
    // has to run.
    if (loop) runOn(*loop, [&] { ice.reset(); });
  }
  // Runs `fn` on the side's loop and waits for it.
  template <typename F>
  auto on(F fn) {
    return runOn(*loop, std::move(fn));
  }
};

TEST(RtcIce, TwoAgentsOnLoopbackConnectAndCarryDatagramsBothWays) {
  Side host(false), viewer(true);
  ASSERT_TRUE(host.ice && viewer.ice);
  ASSERT_TRUE(host.gathered.WaitFor(10s));
  ASSERT_TRUE(viewer.gathered.WaitFor(10s));
  const auto hostCandidates = host.on([&] { return host.ice->Candidates(); });
  const auto viewerCandidates = viewer.on([&] { return viewer.ice->Candidates(); });
  ASSERT_FALSE(hostCandidates.empty());
  for (const std::string& c : hostCandidates) {
    EXPECT_TRUE(c.starts_with("candidate:")) << c;
    // Matches Start turning ICE-TCP off.
    EXPECT_NE(c.find(" UDP "), std::string::npos) << "only UDP is gathered: " << c;
    EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
  }
  const std::string hu = host.on([&] { return host.ice->Ufrag(); });
  const std::string hp = host.on([&] { return host.ice->Password(); });
  const std::string vu = viewer.on([&] { return viewer.ice->Ufrag(); });
  const std::string vp = viewer.on([&] { return viewer.ice->Password(); });
  // ICE requires a ufrag of at least 4 characters and a password of at least 22.
  EXPECT_GE(hu.size(), 4u);
  EXPECT_GE(hp.size(), 22u);
  ASSERT_TRUE(host.on([&] { return host.ice->SetRemote(vu, vp, viewerCandidates, true); }));
  ASSERT_TRUE(viewer.on([&] { return viewer.ice->SetRemote(hu, hp, hostCandidates, true); }));
  ASSERT_TRUE(host.connected.WaitFor(20s));
  ASSERT_TRUE(viewer.connected.WaitFor(20s));
  // With both agents on loopback and no relays, the selected local candidate is a host one.
  EXPECT_EQ(host.on([&] { return host.ice->SelectedType(); }), "host");

  const std::string hello = "\x80hello viewer", back = "\x80hello host";
  EXPECT_TRUE(host.on([&] { return host.ice->Send({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}); }));
  EXPECT_TRUE(viewer.on([&] { return viewer.ice->Send({reinterpret_cast<const uint8_t*>(back.data()), back.size()}); }));
  ASSERT_TRUE(viewer.got.WaitFor(10s));
  ASSERT_TRUE(host.got.WaitFor(10s));
  // Both sides' vectors are locked for the checks; each loop only takes its own side's mutex.
  std::lock_guard a(viewer.mu), b(host.mu);
  EXPECT_EQ(viewer.received.front(), hello);
  EXPECT_EQ(host.received.front(), back);
}

// The host gets the viewer's credentials but no candidates, and `complete` is false. It can
// connect only because the viewer's checks arrive and create a peer-reflexive remote candidate.
TEST(RtcIce, WithoutTheViewersCandidatesItConnectsThroughPeerReflexiveOnes) {
  Side host(false), viewer(true);
  ASSERT_TRUE(host.ice && viewer.ice);
  ASSERT_TRUE(host.gathered.WaitFor(10s));
  ASSERT_TRUE(viewer.gathered.WaitFor(10s));
  const auto hostCandidates = host.on([&] { return host.ice->Candidates(); });
  const std::string vu = viewer.on([&] { return viewer.ice->Ufrag(); });
  const std::string vp = viewer.on([&] { return viewer.ice->Password(); });
  const std::string hu = host.on([&] { return host.ice->Ufrag(); });
  const std::string hp = host.on([&] { return host.ice->Password(); });
  // The host learns only the viewer's credentials (a .local name it could not resolve, say);
  // the viewer's checks reach it and make a peer-reflexive candidate.
  ASSERT_TRUE(host.on([&] { return host.ice->SetRemote(vu, vp, {}, false); }));
  ASSERT_TRUE(viewer.on([&] { return viewer.ice->SetRemote(hu, hp, hostCandidates, true); }));
  ASSERT_TRUE(host.connected.WaitFor(20s));
  ASSERT_TRUE(viewer.connected.WaitFor(20s));
}

// A port nothing listens on now, TCP and UDP alike.
uint16_t freePort() {
  // Binding to port 0 has the kernel pick a free TCP port. The same port is then tried on UDP, and
  // the loop retries until both are free.
  for (;;) {
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool udpFree = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (udpFree) return ntohs(a.sin_port);
  }
}

// coturn on loopback with one user, plain and TLS listeners, relaying between loopback peers.
struct Coturn {
  // Members are built in declaration order: the directory, then the CA files inside it, then the
  // two ports, all before the constructor starts coturn.
  testing::TempDir dir;
  testing::TestCA ca = testing::MakeTestCA(dir.path());
  uint16_t port = freePort(), tlsPort = freePort();
  std::optional<base::Process> proc;
  std::string log;

  Coturn() {
    base::ProcessOptions o;
    o.argv = {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--allow-loopback-peers",
              "--lt-cred-mech", "--user=viewer:relay-secret", "--realm=corvantis", "--no-cli", "--no-dtls",
              "--log-file=stdout", "--simple-log", "--db=" + dir.path() + "/turndb", "--pidfile=" + dir.path() + "/pid",
              "-p", std::to_string(port), "--tls-listening-port=" + std::to_string(tlsPort), "--cert=" + ca.certFile,
              "--pkey=" + ca.keyFile};
    o.in = base::Stdio::Null;
    o.out = base::Stdio::Pipe;
    o.err = base::Stdio::Null;
    o.die_with_parent = true;
    auto p = base::Process::Start(o);
    if (!p) return;
    proc.emplace(std::move(*p));
    char buf[4096];
    // coturn's output is read until its startup line appears. End of output or a read error stops
    // early, and ready() then reports false.
    while (log.find("Total General servers") == std::string::npos) {
      auto n = proc->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) break;
      log.append(buf, *n);
    }
  }
  bool ready() const { return log.find("Total General servers") != std::string::npos; }
  ~Coturn() {
    // Killed, then waited for, so the process is reaped before the directory it uses is removed.
    if (proc) proc->Kill(), proc->Wait();
  }
};

// Only this fixed path is checked; a turnserver elsewhere on PATH still makes the tests skip.
bool haveCoturn() { return ::access("/usr/bin/turnserver", X_OK) == 0; }

// Relayed paths: our side gathers relay candidates only, through coturn over UDP, TCP, or TLS
// (carried by the bridge, which checks coturn's certificate).
TEST(RtcIce, OnlyRelayedItConnectsThroughTurnOverUdpTcpAndTls) {
  if (!haveCoturn()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  Coturn turn;
  ASSERT_TRUE(turn.ready()) << turn.log;
  for (const std::string transport : {"udp", "tcp", "tls"}) {
    SCOPED_TRACE(transport);
    // Declared before the sides in the loop body, so it is destroyed after them. Their relay
    // release can still reach coturn through the bridge.
    std::unique_ptr<TlsBridge> bridge;
    // The relay starts as plain UDP to coturn's port; TCP and TLS then adjust transport and port.
    IceRelay relay{.ip = "127.0.0.1", .port = turn.port, .username = "viewer", .credential = "relay-secret"};
    if (transport == "tcp") relay.transport = IceRelay::Transport::Tcp;
    if (transport == "tls") {
      auto b = TlsBridge::Start({.host = "127.0.0.1", .ip = "127.0.0.1", .port = turn.tlsPort, .ca_file = turn.ca.caFile});
      ASSERT_TRUE(b) << b.error().message();
      bridge = std::move(*b);
      relay.port = bridge->Port();
      // For TLS, libnice is given the bridge's local port as a TCP relay; the bridge carries the
      // TLS leg to coturn.
      relay.transport = IceRelay::Transport::Tcp;
    }
    IceSettings relayed;
    relayed.relays = {relay};
    relayed.relay_only = true;
    // Only the host is relayed; the viewer gathers loopback host candidates as usual.
    Side host(false, relayed), viewer(true);
    ASSERT_TRUE(host.ice && viewer.ice);
    ASSERT_TRUE(host.gathered.WaitFor(20s));
    ASSERT_TRUE(viewer.gathered.WaitFor(20s));
    const auto hostCandidates = host.on([&] { return host.ice->Candidates(); });
    ASSERT_FALSE(hostCandidates.empty()) << turn.log;
    // relay_only means every candidate the host gathered is a relay one.
    for (const std::string& c : hostCandidates) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
    const auto viewerCandidates = viewer.on([&] { return viewer.ice->Candidates(); });
    const std::string vu = viewer.on([&] { return viewer.ice->Ufrag(); });
    const std::string vp = viewer.on([&] { return viewer.ice->Password(); });
    const std::string hu = host.on([&] { return host.ice->Ufrag(); });
    const std::string hp = host.on([&] { return host.ice->Password(); });
    ASSERT_TRUE(host.on([&] { return host.ice->SetRemote(vu, vp, viewerCandidates, true); }));
    ASSERT_TRUE(viewer.on([&] { return viewer.ice->SetRemote(hu, hp, hostCandidates, true); }));
    ASSERT_TRUE(host.connected.WaitFor(20s));
    EXPECT_EQ(host.on([&] { return host.ice->SelectedType(); }), "relay");
    const std::string hello = "\x80through the relay";
    EXPECT_TRUE(host.on([&] { return host.ice->Send({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}); }));
    ASSERT_TRUE(viewer.got.WaitFor(10s));
    std::lock_guard l(viewer.mu);
    EXPECT_EQ(viewer.received.front(), hello);
  }
}

// Two targets the bridge must refuse: a certificate from another authority, and a valid
// certificate for a name the server does not carry.
TEST(RtcIce, TheTlsBridgeDropsAConnectionToAServerItCannotVerify) {
  if (!haveCoturn()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  Coturn turn;
  ASSERT_TRUE(turn.ready()) << turn.log;
  for (const auto& [name, target] : std::vector<std::pair<std::string, TlsBridgeTarget>>{
           {"another authority", {.host = "127.0.0.1", .ip = "127.0.0.1", .port = turn.tlsPort, .ca_file = turn.ca.otherCA}},
           {"another name", {.host = "turn.example", .ip = "127.0.0.1", .port = turn.tlsPort, .ca_file = turn.ca.caFile}}}) {
    SCOPED_TRACE(name);
    auto b = TlsBridge::Start(target);
    ASSERT_TRUE(b) << b.error().message();
    // What libnice would do: connect and send its request. The bridge ends the connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((*b)->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A few bytes are sent first, the way libnice starts a TURN exchange, so the bridge has
    // something to forward.
    ASSERT_EQ(::send(fd, "\0\x03\0\0", 4, 0), 4);
    char buf[64];
    // Zero or an error means the connection was closed instead of answered.
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace corvantis::rtc
