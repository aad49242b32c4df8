// The records of the service's studio-host API, shared by the host's client and the
// stand-in service. Each record declares its members once (base/record.h): ToJson writes
// exactly those keys, in order, and FromJson reads them back (names matched without regard
// to case, unknown members ignored). String-or-null members are std::optional and written
// as null when empty; members "left out when empty" are omitted when empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace corvantis::contract {

// Records start out zero, as a decoder finds them before reading; the host fills in
// these constants where a member is "always" one value.
// The protocol version this host speaks.
inline constexpr int64_t kProtocol = 1;
inline constexpr std::string_view kPlatform = "windows";
// At most this many requests arrive in one poll answer.
inline constexpr size_t kMaxPollRequests = 16;
// At most this many input origins arrive in a hello answer.
inline constexpr size_t kMaxInputOrigins = 8;

struct PairStartInput {
  int64_t protocol = 0;  // kProtocol
  std::string publicKey;
  std::string name;
  std::string platform;  // kPlatform
  std::string version;
};
constexpr auto Fields(base::Tag<PairStartInput>) {
  using T = PairStartInput;
  return std::tuple{base::Field{"protocol", &T::protocol}, base::Field{"publicKey", &T::publicKey},
                    base::Field{"name", &T::name}, base::Field{"platform", &T::platform},
                    base::Field{"version", &T::version}};
}

struct PairStartOutput {
  std::string pairingId;
  std::string userCode;
  std::string verificationUrl;
  std::string expiresAt;
  int64_t interval = 0;
};
constexpr auto Fields(base::Tag<PairStartOutput>) {
  using T = PairStartOutput;
  return std::tuple{base::Field{"pairingId", &T::pairingId}, base::Field{"userCode", &T::userCode},
                    base::Field{"verificationUrl", &T::verificationUrl}, base::Field{"expiresAt", &T::expiresAt},
                    base::Field{"interval", &T::interval}};
}

struct PairClaimOutput {
  std::string hostId;
  std::string controlToken;
  std::string robloxUserId;
};
constexpr auto Fields(base::Tag<PairClaimOutput>) {
  using T = PairClaimOutput;
  return std::tuple{base::Field{"hostId", &T::hostId}, base::Field{"controlToken", &T::controlToken},
                    base::Field{"robloxUserId", &T::robloxUserId}};
}

struct TokenOutput {
  std::string access_token;
  std::string token_type;
  int64_t expires_in = 0;
};
constexpr auto Fields(base::Tag<TokenOutput>) {
  using T = TokenOutput;
  return std::tuple{base::Field{"access_token", &T::access_token}, base::Field{"token_type", &T::token_type},
                    base::Field{"expires_in", &T::expires_in}};
}

struct HelloStudio {
  bool available = false;
  std::optional<std::string> robloxUserId;
  std::string issue;  // left out when empty
};
constexpr auto Fields(base::Tag<HelloStudio>) {
  using T = HelloStudio;
  return std::tuple{base::Field{"available", &T::available}, base::Field{"robloxUserId", &T::robloxUserId},
                    base::Field{"issue", &T::issue, base::Rule::OmitEmpty}};
}

struct HelloInput {
  int64_t protocol = 0;  // kProtocol
  std::string version;
  std::vector<std::string> capabilities;
  std::string wakeTarget;  // left out when empty
  HelloStudio studio;
};
constexpr auto Fields(base::Tag<HelloInput>) {
  using T = HelloInput;
  return std::tuple{base::Field{"protocol", &T::protocol}, base::Field{"version", &T::version},
                    base::Field{"capabilities", &T::capabilities},
                    base::Field{"wakeTarget", &T::wakeTarget, base::Rule::OmitEmpty},
                    base::Field{"studio", &T::studio}};
}

struct PinnedStudio {
  std::string name;
  std::optional<std::string> iconUrl;
};
constexpr auto Fields(base::Tag<PinnedStudio>) {
  using T = PinnedStudio;
  return std::tuple{base::Field{"name", &T::name}, base::Field{"iconUrl", &T::iconUrl}};
}

struct HelloAccount {
  std::optional<std::string> handle;
  std::optional<std::string> displayName;
  std::optional<std::string> avatarUrl;
  std::optional<std::string> robloxName;
  std::optional<PinnedStudio> studio;
};
constexpr auto Fields(base::Tag<HelloAccount>) {
  using T = HelloAccount;
  return std::tuple{base::Field{"handle", &T::handle}, base::Field{"displayName", &T::displayName},
                    base::Field{"avatarUrl", &T::avatarUrl}, base::Field{"robloxName", &T::robloxName},
                    base::Field{"studio", &T::studio}};
}

struct HelloOutput {
  std::string hostId;
  int64_t protocol = 0;
  std::optional<std::vector<std::string>> inputOrigins;  // may be absent
  std::optional<HelloAccount> account;                   // absent when none
};
constexpr auto Fields(base::Tag<HelloOutput>) {
  using T = HelloOutput;
  return std::tuple{base::Field{"hostId", &T::hostId}, base::Field{"protocol", &T::protocol},
                    base::Field{"inputOrigins", &T::inputOrigins, base::Rule::OmitEmpty},
                    base::Field{"account", &T::account, base::Rule::OmitEmpty}};
}

struct TunnelRequest {
  std::string id;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::string deadline;
};
constexpr auto Fields(base::Tag<TunnelRequest>) {
  using T = TunnelRequest;
  return std::tuple{base::Field{"id", &T::id}, base::Field{"method", &T::method}, base::Field{"path", &T::path},
                    base::Field{"headers", &T::headers}, base::Field{"body", &T::body},
                    base::Field{"deadline", &T::deadline}};
}

struct TunnelPoll {
  std::vector<TunnelRequest> requests;
};
constexpr auto Fields(base::Tag<TunnelPoll>) {
  using T = TunnelPoll;
  return std::tuple{base::Field{"requests", &T::requests}};
}

struct TunnelResponse {
  int64_t status = 0;
  std::map<std::string, std::string> headers;  // always written, {} when empty
  std::optional<std::string> body;
};
constexpr auto Fields(base::Tag<TunnelResponse>) {
  using T = TunnelResponse;
  return std::tuple{base::Field{"status", &T::status}, base::Field{"headers", &T::headers},
                    base::Field{"body", &T::body}};
}

struct ErrorBody {
  std::string code;
};
constexpr auto Fields(base::Tag<ErrorBody>) {
  using T = ErrorBody;
  return std::tuple{base::Field{"code", &T::code}};
}

// Bodies of the pairing claim and the token request.
struct AssertionBody {
  std::string assertion;
};
constexpr auto Fields(base::Tag<AssertionBody>) {
  using T = AssertionBody;
  return std::tuple{base::Field{"assertion", &T::assertion}};
}
inline constexpr std::string_view kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
struct TokenInput {
  std::string assertion;
  std::string grant_type;  // kJWTBearerGrant
};
constexpr auto Fields(base::Tag<TokenInput>) {
  using T = TokenInput;
  return std::tuple{base::Field{"assertion", &T::assertion}, base::Field{"grant_type", &T::grant_type}};
}

template <base::Record T>
base::Json ToJson(const T& v) {
  return base::WriteRecord(v);
}
template <base::Record T>
base::Status FromJson(const base::Json& j, T& v) {
  return base::ReadRecord(j, v);
}

// Parses exactly one JSON value from `text` and reads it into `v`.
template <typename T>
base::Status Decode(std::string_view text, T& v) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  return FromJson(*j, v);
}

// The compact JSON text of a record.
template <typename T>
std::string Encode(const T& v) {
  return base::DumpCompact(ToJson(v));
}

}  // namespace corvantis::contract
