#include "api/error.h"

#include <fmt/format.h>

#include <charconv>

namespace corvantis::api {

// A service Error is kept as three links: the error callers see (code and message),
// wrapping one whose code is "http_status" and whose message is the status in decimal,
// wrapping the kServiceError marker.

std::string Error::Message() const { return fmt::format("Corvantis answered {} {}", Status, Code); }

base::Error Error::ToError() const {
  base::Error status = base::Error::WithCause("http_status", std::to_string(Status), base::Error(kServiceError));
  return base::Error::WithCause(Code, Message(), status);
}

std::optional<Error> AsError(const base::Error& e) {
  for (const base::Error* p = &e; p != nullptr; p = p->cause()) {
    const base::Error* status = p->cause();
    if (status == nullptr || status->cause() == nullptr || status->cause()->kind() != &kServiceError) continue;
    if (status->code() != "http_status") continue;
    Error out{p->code(), 0};
    const std::string& text = status->message();
    std::from_chars(text.data(), text.data() + text.size(), out.Status);
    return out;
  }
  return std::nullopt;
}

bool IsTransient(const base::Error& e) {
  auto err = AsError(e);
  if (!err) return false;
  return err->Code == kCodeNetwork || err->Status == 429 || err->Status >= 500;
}

}  // namespace corvantis::api
