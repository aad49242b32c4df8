#include "base/error.h"

namespace corvantis::base {

bool Error::Is(const Sentinel& s) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == &s) return true;
  }
  return false;
}

const std::string& Error::FirstCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (!e->code_.empty()) return e->code_;
  }
  return code_;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e;
  e.code_ = cause.code_;
  e.message_ = std::string(prefix) + ": " + cause.message_;
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WithCause(std::string code, std::string message, const Error& cause) {
  Error e(std::move(code), std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace corvantis::base
