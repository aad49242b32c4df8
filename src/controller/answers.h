// How the controller answers: the JSON answer, the refusal body, the errors by which a
// handler refuses a request, and the small request helpers shared by every route.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "contract/records.h"

namespace corvantis::controller {

// The invalid-request error: answered 400 "invalid_request".
inline const base::Sentinel kInvalidRequest{"invalid_request", "invalid request"};

// A handler's refusal: answered with `status` and a refusal body holding `code` and,
// when not empty, `session_id`.
struct rejection {
  int64_t status = 0;
  std::string code;
  std::string sessionID;
};

// The refusal as an error; its message is its code. asRejection finds it again in any
// error that wraps it.
base::Error reject(int64_t status, std::string code, std::string sessionID = "");
std::optional<rejection> asRejection(const base::Error& e);

// {"code": code, "session_id": sessionID}, the session id left out when empty.
base::Json refusalBody(std::string_view code, std::string_view sessionID = "");

// An answer with a JSON value: compact JSON (no HTML escaping, no trailing line feed) in
// standard padded base64 as `body`, and "content-type" "application/json". A value that
// cannot be encoded (a number that is not finite) gives 500 "controller_error".
contract::TunnelResponse respond(int64_t status, const base::Json& value);
contract::TunnelResponse respond(int64_t status, const base::Value& value);
// An answer without a value: the status, no headers and a null body.
contract::TunnelResponse respond(int64_t status);
// respond(status, refusalBody(code, sessionID)).
contract::TunnelResponse refuse(int64_t status, std::string_view code, std::string_view sessionID = "");

// The header `name` (lower case): the exact key first, else the first key that equals
// it in lower case, else the empty text.
std::string header(const std::map<std::string, std::string>& headers, std::string_view name);
// The same without a copy: the value found, or nothing.
const std::string* findHeader(const std::map<std::string, std::string>& headers, std::string_view name);

// Base64 read leniently: only A-Z a-z 0-9 + / - _ count ("-" and "_" as "+" and "/"),
// everything else (padding, line breaks, blanks) is dropped, a last lone character is
// dropped, and stray trailing bits are ignored. Never fails.
std::string lenientBase64(std::string_view text);
// The same into `out`, replacing its text and using its room again.
void lenientBase64(std::string_view text, std::string& out);

}  // namespace corvantis::controller
