// ICE over libnice between two agents on loopback, each on a loop of its own, the way a viewer
// and the host meet: credentials and candidates exchanged once, then datagrams both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/signal.h"
#include "rtc/ice.h"
#include "rtc/loop.h"

namespace corvantis::rtc {
namespace {

using namespace std::chrono_literals;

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
  for (int i = 1; i <= 2; ++i) (*loop)->Post([&, i] { std::lock_guard l(mu); seen.push_back(i); });
  EXPECT_FALSE((*loop)->OnLoop());
  ASSERT_TRUE(done.WaitFor(10s));
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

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
                                             std::lock_guard l(mu);
                                             received.emplace_back(p.begin(), p.end());
                                             got.Fire();
                                           }});
      EXPECT_TRUE(made) << made.error().message();
      if (made) ice = std::move(*made);
    });
  }
  ~Side() {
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
    EXPECT_NE(c.find(" UDP "), std::string::npos) << "only UDP is gathered: " << c;
    EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
  }
  const std::string hu = host.on([&] { return host.ice->Ufrag(); });
  const std::string hp = host.on([&] { return host.ice->Password(); });
  const std::string vu = viewer.on([&] { return viewer.ice->Ufrag(); });
  const std::string vp = viewer.on([&] { return viewer.ice->Password(); });
  EXPECT_GE(hu.size(), 4u);
  EXPECT_GE(hp.size(), 22u);
  ASSERT_TRUE(host.on([&] { return host.ice->SetRemote(vu, vp, viewerCandidates, true); }));
  ASSERT_TRUE(viewer.on([&] { return viewer.ice->SetRemote(hu, hp, hostCandidates, true); }));
  ASSERT_TRUE(host.connected.WaitFor(20s));
  ASSERT_TRUE(viewer.connected.WaitFor(20s));
  EXPECT_EQ(host.on([&] { return host.ice->SelectedType(); }), "host");

  const std::string hello = "\x80hello viewer", back = "\x80hello host";
  EXPECT_TRUE(host.on([&] { return host.ice->Send({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}); }));
  EXPECT_TRUE(viewer.on([&] { return viewer.ice->Send({reinterpret_cast<const uint8_t*>(back.data()), back.size()}); }));
  ASSERT_TRUE(viewer.got.WaitFor(10s));
  ASSERT_TRUE(host.got.WaitFor(10s));
  std::lock_guard a(viewer.mu), b(host.mu);
  EXPECT_EQ(viewer.received.front(), hello);
  EXPECT_EQ(host.received.front(), back);
}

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

}  // namespace
}  // namespace corvantis::rtc
