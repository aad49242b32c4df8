// Signal: an event that fires once and can be waited on, with or without a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace corvantis::base {

class Signal {
 public:
  // Fires the signal; true for the call that fired it, false when it had fired already.
  // Notifies under the lock: a waiter that sees the signal fired may destroy it at once,
  // so nothing of it is touched once the lock is released.
  bool Fire() {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
    cv_.notify_all();
    return true;
  }

  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

  // True when the signal fired within `d`.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return fired_; });
  }

  // True when the signal fired before the context ended.
  bool Wait(const Context& ctx) const {
    bool ended = false;
    auto reg = ctx.OnDone([&] {
      std::lock_guard lock(mu_);
      ended = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const auto over = [&] { return fired_ || ended; };
    // The deadline is kept here too, so that the wait ends on time even when the context's
    // deadline callback comes late.
    if (const auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline, over);
    } else {
      cv_.wait(lock, over);
    }
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace corvantis::base
