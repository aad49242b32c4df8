// Context, Signal and Chan: the waiting primitives every task uses.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/signal.h"

namespace corvantis::base {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;  // generous: only a broken wake-up takes this long

TEST(Error, WrapKeepsIdentityAndCode) {
  static const Sentinel kGone{"gone", "it is gone"};
  Error e(kGone);
  Error w = Error::Wrap("loading", e);
  EXPECT_EQ(w.message(), "loading: it is gone");
  EXPECT_EQ(w.code(), "gone");
  EXPECT_TRUE(w.Is(kGone));
  EXPECT_FALSE(Error("gone", "it is gone").Is(kGone));  // same text, not the same error
  Error c = Error::WithCause("outer", "something else", w);
  EXPECT_TRUE(c.Is(kGone));
  EXPECT_EQ(c.code(), "outer");
}

TEST(Context, CancelReachesChildrenWithItsCause) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  std::atomic<int> fired = 0;
  auto reg = grandchild.OnDone([&] { ++fired; });
  EXPECT_FALSE(grandchild.Done());
  root.Cancel(Error("shutdown", "the host is stopping"));
  EXPECT_TRUE(grandchild.WaitFor(kBound));
  EXPECT_EQ(grandchild.Err()->code(), "shutdown");
  EXPECT_EQ(fired.load(), 1);
  child.Cancel();  // a second cancel changes nothing
  EXPECT_EQ(child.Err()->code(), "shutdown");
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineEndsTheContextAndFiresCallbacks) {
  Context ctx = Context::Background().WithTimeout(20ms);
  Signal fired;
  auto reg = ctx.OnDone([&] { fired.Fire(); });
  EXPECT_TRUE(fired.WaitFor(kBound));  // fired by the deadline timer, not by a waiter
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  Context later = Context::Background().WithTimeout(1h).WithTimeout(2h);
  EXPECT_LT(*later.Deadline(), Clock::now() + 90min);
}

// A context gone before its deadline is no longer watched: requests with long deadlines that
// end quickly do not pile up in the deadline timer.
TEST(Context, AContextGoneBeforeItsDeadlineIsNoLongerWatched) {
  const auto base = Context::Background();
  const size_t before = detail::PendingDeadlines();
  {
    std::vector<Context> live;
    for (int i = 0; i < 1000; ++i) live.push_back(base.WithTimeout(10min));
    EXPECT_EQ(detail::PendingDeadlines(), before + 1000);
    // A later deadline under an earlier one adds nothing to watch.
    auto inner = live.front().WithTimeout(1h);
    EXPECT_EQ(detail::PendingDeadlines(), before + 1000);
  }
  EXPECT_EQ(detail::PendingDeadlines(), before);
}

TEST(Context, OnDoneAfterTheEndRunsAtOnceAndDroppedRegistrationsNeverRun) {
  Context ctx = Context::Background().WithCancel();
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  ctx.Cancel();
  EXPECT_FALSE(ran);
  auto reg = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, ARegistrationDroppedWhileCancelRunsAnotherCallbackNeverRuns) {
  Context ctx = Context::Background().WithCancel();
  Signal firstRunning, secondDropped;
  std::atomic<bool> secondRan = false;
  auto first = ctx.OnDone([&] {
    firstRunning.Fire();
    secondDropped.WaitFor(kBound);
  });
  auto second = ctx.OnDone([&] { secondRan = true; });
  std::jthread canceller([&] { ctx.Cancel(); });
  const bool running = firstRunning.WaitFor(kBound);
  second.Reset();  // does not wait: that callback is not running
  secondDropped.Fire();
  canceller.join();
  EXPECT_TRUE(running);
  EXPECT_FALSE(secondRan.load());  // what it captured may be gone by now
}

TEST(Signal, FiresOnceAndWakesWaiters) {
  Signal s;
  std::jthread waiter([&] { s.Wait(); });
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  waiter.join();
  EXPECT_TRUE(s.Fired());
  Signal never;
  EXPECT_FALSE(never.WaitFor(1ms));
  Context ctx = Context::Background().WithCancel();
  std::jthread canceller([&] { ctx.Cancel(); });
  EXPECT_FALSE(never.Wait(ctx));
}

TEST(Signal, AWaiterMayDestroyTheSignalAsSoonAsItFired) {
  // Fire touches nothing of the signal once a waiter can see it fired (checked under tsan).
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<Signal>();
    std::jthread firer([p = s.get()] { p->Fire(); });
    s->Wait();
    s.reset();
  }
}

TEST(Chan, BoundedSendRecvAndClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: dropped
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(4)); });  // blocks until room
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 4);
  sender.join();
  EXPECT_TRUE(ch.TrySend(5));
  ch.Close();
  EXPECT_FALSE(ch.Send(6));
  EXPECT_EQ(ch.Recv(), 5);  // queued values drain after the close
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, RecvAndSendEndWithTheirContext) {
  Chan<int> ch(1);
  Context ctx = Context::Background().WithTimeout(10ms);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  EXPECT_TRUE(ch.TrySend(1));
  Context ctx2 = Context::Background().WithCancel();
  std::jthread canceller([&] { ctx2.Cancel(); });
  EXPECT_FALSE(ch.Send(2, ctx2));
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  Chan<int> ch(4);
  std::atomic<long> sum = 0;
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < 4; ++p) {
      threads.emplace_back([&] {
        for (int i = 1; i <= 1000; ++i) ch.Send(i);
      });
    }
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) sum += *v;
      });
    }
    for (auto& t : threads) t.join();
    ch.Close();
  }
  EXPECT_EQ(sum.load(), 4 * 500500);
}

}  // namespace
}  // namespace corvantis::base
