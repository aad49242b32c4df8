// The thread one peer's work runs on: libnice's I/O, DTLS, the pacer, the reports and every
// callback of the peer. Work is posted to it from any thread; timers run on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace corvantis::rtc {

class Loop {
 public:
  // Starts the thread.
  static base::Result<std::unique_ptr<Loop>> New();
  // Stops the loop (see Stop) and frees it.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `fn` on the loop's thread soon, in the order posted. From any thread; once the loop
  // has stopped, nothing posted runs.
  void Post(std::function<void()> fn);
  // Runs `fn` on the loop's thread once `delay` has passed. From the loop's thread only; the
  // id cancels it.
  uint64_t After(std::chrono::milliseconds delay, std::function<void()> fn);
  void Cancel(uint64_t id);

  // Whether the caller runs on the loop's thread.
  bool OnLoop() const;

  // Ends the loop. From another thread it returns once the thread has ended, after which no
  // work of the loop runs. From the loop's own thread it returns at once and the loop ends when
  // the work under way returns. Idempotent.
  void Stop();

  // The GLib main context the loop runs (a GMainContext*), for libnice.
  void* Context() const;

 private:
  struct impl;
  explicit Loop(std::unique_ptr<impl> i);
  std::unique_ptr<impl> i_;
};

}  // namespace corvantis::rtc
