// Interrupts from the console (Ctrl+C, Ctrl+Break; SIGINT and SIGTERM on POSIX) call a
// callback while an Interrupts object lives. One object at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace corvantis::cli {

class Interrupts {
 public:
  // `onInterrupt` runs on a task of its own (never inside a signal handler).
  explicit Interrupts(std::function<void()> onInterrupt);
  ~Interrupts();  // stops listening and restores the previous handling
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::cli
