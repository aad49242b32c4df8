// The error of every refused or failed call to the service: a snake_case code (the
// service's own or one of the client's) and the HTTP status (0 when no answer came).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantis::api {

// Codes the client makes itself.
inline constexpr std::string_view kCodeNetwork = "network";
inline constexpr std::string_view kCodeRedirected = "redirected";
inline constexpr std::string_view kCodeInvalidResponse = "invalid_response";
inline constexpr std::string_view kCodeUnexpected = "unexpected";
inline constexpr std::string_view kCodeUnpaired = "unpaired";
// Codes of the service that callers act on.
inline constexpr std::string_view kCodeHostRevoked = "host_revoked";
inline constexpr std::string_view kCodeProtocolUnsupported = "protocol_unsupported";
inline constexpr std::string_view kCodeInvalidAssertion = "invalid_assertion";

// Marks a base::Error as a service Error; found with AsError.
inline const base::Sentinel kServiceError{"service_error", "Corvantis error"};

struct Error {
  std::string Code;
  int Status = 0;

  // "Corvantis answered %d %s" with Status and Code.
  std::string Message() const;
  // As a base::Error: its code is Code, its message Message(), and AsError finds it
  // again through any wrapping.
  base::Error ToError() const;
};

inline base::Error MakeError(std::string_view code, int status) { return Error{std::string(code), status}.ToError(); }

// The service Error inside `e` (also when wrapped), or nothing for any other error,
// a cancellation among them.
std::optional<Error> AsError(const base::Error& e);

// Worth retrying: a service Error with code "network", or status 429 or at least 500.
bool IsTransient(const base::Error& e);

}  // namespace corvantis::api
