// Errors as values: a snake_case code, a human message and an optional wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvantis::base {

// A fixed error that callers recognise by identity, never by its text. Declare one
// as a constant (`inline const Sentinel kNoCredentials{"", "no credentials"};`);
// errors made from it, or wrapping one made from it, answer `Is` for it.
struct Sentinel {
  std::string_view code;
  std::string_view message;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string code, std::string message) : code_(std::move(code)), message_(std::move(message)) {}
  // An error that is the sentinel itself.
  Error(const Sentinel& s) : code_(s.code), message_(s.message), kind_(&s) {}  // NOLINT(implicit)

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const Sentinel* kind() const { return kind_; }

  // True when this error or any error it wraps was made from `s`.
  bool Is(const Sentinel& s) const;
  // The innermost error with a non-empty code, searching this error first.
  const std::string& FirstCode() const;

  // "prefix: cause" keeping the cause recognisable (like %w). The code is the cause's.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A new error with its own code and message that wraps `cause` for identity checks.
  static Error WithCause(std::string code, std::string message, const Error& cause);

  bool operator==(const Error&) const = delete;

 private:
  std::string code_;
  std::string message_;
  const Sentinel* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(std::string code, std::string message) {
  return std::unexpected<Error>(Error(std::move(code), std::move(message)));
}
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }

inline Status Ok() { return {}; }

}  // namespace corvantis::base
