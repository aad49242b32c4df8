// Context: a cancellable run with an optional deadline and a cancellation cause.
// Copies share one state; a child made from a context ends when its parent ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace corvantis::base {

inline const Sentinel kCanceled{"canceled", "context canceled"};
inline const Sentinel kDeadlineExceeded{"deadline_exceeded", "context deadline exceeded"};

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // Keeps a callback registered with OnDone; dropping it unregisters the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

    struct Impl;  // the context's state, seen through the registration

   private:
    friend class Context;
    std::weak_ptr<Impl> state_;
    uint64_t id_ = 0;
  };

  // A context that ends only when cancelled. Every call makes a fresh root.
  static Context Background();

  // A child that ends with its parent or when cancelled itself.
  Context WithCancel() const;
  // A child that also ends at `deadline` (or the parent's, when earlier).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // Ends this context (and its children) with `cause`; later calls change nothing.
  void Cancel(const Error& cause = Error(kCanceled)) const;

  bool Done() const;
  // The reason the context ended, or nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  bool WaitUntil(Clock::time_point t) const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already has).
  // The callback runs without any lock of the context held.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

namespace detail {
// How many deadlines of live contexts the deadline timer watches (for tests).
size_t PendingDeadlines();
}  // namespace detail

}  // namespace corvantis::base
