// Log files: one JSON object per line, members in ascending name order, rotated by size
// to a single ".1.log" predecessor, with an optional short human echo.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace corvantis::logx {

inline constexpr int64_t kRotateBytes = 5242880;

// One field's value: anything JSON can hold, or an error (written as its message).
class FieldValue {
 public:
  FieldValue(const base::Error& e) : v_(e) {}  // NOLINT(implicit)
  FieldValue(const char* s) : v_(base::Json(std::string(s))) {}  // NOLINT(implicit)
  template <typename T>
    requires std::is_constructible_v<base::Json, T>
  FieldValue(T&& v) : v_(base::Json(std::forward<T>(v))) {}  // NOLINT(implicit)

  bool IsError() const { return std::holds_alternative<base::Error>(v_); }
  // The value as JSON (an error as its message text).
  base::Json AsJson() const;
  // The plain text form used by the echo.
  std::string Plain() const;

 private:
  std::variant<base::Json, base::Error> v_;
};

using F = std::map<std::string, FieldValue>;

class Logger {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Opens `dir`/`name`.log at once; an empty `dir` means echo only. Never fails.
  Logger(std::string dir, std::string name, std::ostream* echo);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(std::string_view level, std::string_view msg, const F& fields = {});
  void Close();
  std::string Path() const;
  // For tests: the time source of `t` and of the echo.
  void SetClock(Now now);

 private:
  void reopen();  // under mu_

  const std::string dir_;
  const std::string name_;
  std::ostream* const echo_;
  Now now_;
  mutable std::mutex mu_;
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;
};

// A handle that may hold no logger: every call on an empty handle does nothing,
// so code can log unconditionally.
class Log {
 public:
  Log() = default;
  explicit Log(std::shared_ptr<Logger> l) : l_(std::move(l)) {}

  void Info(std::string_view msg, const F& fields = {}) const { write("info", msg, fields); }
  void Warn(std::string_view msg, const F& fields = {}) const { write("warn", msg, fields); }
  void Error(std::string_view msg, const F& fields = {}) const { write("error", msg, fields); }
  void Close() const {
    if (l_) l_->Close();
  }
  std::string Path() const { return l_ ? l_->Path() : std::string(); }
  Logger* get() const { return l_.get(); }
  explicit operator bool() const { return l_ != nullptr; }

 private:
  void write(std::string_view level, std::string_view msg, const F& fields) const {
    if (l_) l_->Write(level, msg, fields);
  }
  std::shared_ptr<Logger> l_;
};

// Opens the log `name` in `dir` (see Logger).
Log Open(const std::string& dir, const std::string& name, std::ostream* echo = nullptr);

// The echo form of one line (without its line feed), for the given local time of day.
std::string EchoLine(std::string_view clock, std::string_view level, std::string_view msg, const F& fields);

}  // namespace corvantis::logx
