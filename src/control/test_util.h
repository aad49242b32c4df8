// Test support for the control channel: a private pipe folder per test and a raw line
// connection for speaking the protocol by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/pipe.h"
#include "rnd/rnd.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace corvantis::control::testing {

// A fresh owner-only folder used as XDG_RUNTIME_DIR, a unique pipe name and a token path.
class PipeEnv {
 public:
  PipeEnv() : name_(std::string(R"(\\.\pipe\corvantis-test-)") + rnd::Hex(6)) {
    env_.Set("XDG_RUNTIME_DIR", dir_.path());
  }
  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_.path(); }
  std::string socketPath() const { return dir_.path() + "/" + name_.substr(9) + ".sock"; }
  std::string tokenPath() const { return dir_.path() + "/home/control.token"; }

 private:
  corvantis::testing::TempDir dir_;
  corvantis::testing::ScopedEnv env_;
  std::string name_;
};

// Sends and reads whole lines on a raw pipe connection, each read bounded generously.
class LineConn {
 public:
  explicit LineConn(std::unique_ptr<pipe::Conn> c) : conn_(std::move(c)) {}

  static LineConn Dial(const std::string& name) {
    auto c = pipe::Dial(name, std::chrono::seconds(5));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return LineConn(c ? std::move(*c) : nullptr);
  }

  bool ok() const { return conn_ != nullptr; }
  pipe::Conn& conn() { return *conn_; }

  // Writes `line` and a line feed.
  bool Send(std::string_view line) { return SendRaw(std::string(line) + "\n"); }
  bool SendRaw(std::string_view bytes) { return conn_ && conn_->Write(bytes).has_value(); }

  // The next line without its line feed; nothing at the end of the stream or on an error.
  std::optional<std::string> ReadLine(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    if (!conn_) return std::nullopt;
    conn_->SetReadDeadline(base::Clock::now() + bound);
    for (;;) {
      if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      char chunk[4096];
      auto n = conn_->Read(chunk, sizeof chunk);
      if (!n) {
        last_ = n.error().message();
        timedOut_ = n.error().Is(pipe::kTimeout);
        return std::nullopt;
      }
      if (*n == 0) {
        last_ = "end of stream";
        return std::nullopt;
      }
      buf_.append(chunk, *n);
    }
  }

  // True when the host ended the connection (rather than the read running out of time)
  // with no further line.
  bool Ended(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    timedOut_ = false;
    auto line = ReadLine(bound);
    if (line) ADD_FAILURE() << "unexpected line: " << *line;
    return !line && !timedOut_;
  }

  const std::string& lastError() const { return last_; }

 private:
  std::unique_ptr<pipe::Conn> conn_;
  std::string buf_;
  std::string last_;
  bool timedOut_ = false;
};

}  // namespace corvantis::control::testing
