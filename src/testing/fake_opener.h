// Test support (POSIX): an `xdg-open` of our own, first on a PATH the test hands out, that
// reports every target it is asked to open through a FIFO the test reads with a bound.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "base/process.h"
#include "testing/temp_dir.h"

namespace corvantis::testing {

class FakeOpener {
 public:
  FakeOpener() {
    ::mkfifo(fifo_.c_str(), 0600);
    // Held open for reading and writing: the opener's writes never wait for us, and a
    // read waits for data instead of seeing the end whenever no opener runs.
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const std::string script = dir_.path() + "/xdg-open";
    {
      std::ofstream f(script);
      // Opened read-write, the FIFO never blocks the writer even when nobody reads.
      f << "#!/bin/sh\nprintf '%s\\n' \"$1\" 1<>'" << fifo_ << "'\n";
    }
    ::chmod(script.c_str(), 0700);
  }
  ~FakeOpener() {
    if (fd_ >= 0) ::close(fd_);
  }
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  bool ok() const { return fd_ >= 0; }
  // A PATH with the fake opener first, then the system's folders.
  std::string Path() const { return dir_.path() + ":/usr/bin:/bin"; }

  // The next target opened, or nothing when none comes within `limit`.
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  TempDir dir_;
  std::string fifo_ = dir_.path() + "/opened";
  int fd_ = -1;
  std::string buf_;
};

}  // namespace corvantis::testing
