// Chan<T>: a bounded queue shared by tasks, with blocking send and receive,
// a non-blocking put that drops when full, and close.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace corvantis::base {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room; false when the channel is (or becomes) closed.
  bool Send(T v) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Waits for room or for the context to end; false when closed or ended.
  bool Send(T v, const Context& ctx) {
    bool ended = false;
    auto reg = ctx.OnDone([&] { wake(ended); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ended; });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Puts without waiting; false (and the value dropped) when full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Waits for a value; nothing once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take();
  }

  // Waits for a value, the close, or the context's end.
  std::optional<T> Recv(const Context& ctx) {
    bool ended = false;
    auto reg = ctx.OnDone([&] { wake(ended); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || ended; });
    return take();
  }

  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
    return take();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return take();
  }

  // No more sends; receivers drain what is queued, then get nothing.
  // Notifies under the lock: a receiver that sees the close may destroy the channel at once.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  void wake(bool& ended) {
    std::lock_guard lock(mu_);
    ended = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace corvantis::base
