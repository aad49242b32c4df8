// The records of the service's studio-host API, shared by the host's client and the
// stand-in service. Each record has an encoder that writes exactly its keys, in order,
// and a decoder that reads them back (names matched without regard to case, unknown
// members ignored). String-or-null members are std::optional and written as null when
// empty; members "left out when empty" are plain strings omitted when empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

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

struct PairStartOutput {
  std::string pairingId;
  std::string userCode;
  std::string verificationUrl;
  std::string expiresAt;
  int64_t interval = 0;
};

struct PairClaimOutput {
  std::string hostId;
  std::string controlToken;
  std::string robloxUserId;
};

struct TokenOutput {
  std::string access_token;
  std::string token_type;
  int64_t expires_in = 0;
};

struct HelloStudio {
  bool available = false;
  std::optional<std::string> robloxUserId;
  std::string issue;  // left out when empty
};

struct HelloInput {
  int64_t protocol = 0;  // kProtocol
  std::string version;
  std::vector<std::string> capabilities;
  std::string wakeTarget;  // left out when empty
  HelloStudio studio;
};

struct PinnedStudio {
  std::string name;
  std::optional<std::string> iconUrl;
};

struct HelloAccount {
  std::optional<std::string> handle;
  std::optional<std::string> displayName;
  std::optional<std::string> avatarUrl;
  std::optional<std::string> robloxName;
  std::optional<PinnedStudio> studio;
};

struct HelloOutput {
  std::string hostId;
  int64_t protocol = 0;
  std::optional<std::vector<std::string>> inputOrigins;  // may be absent
  std::optional<HelloAccount> account;                   // absent when none
};

struct TunnelRequest {
  std::string id;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::string deadline;
};

struct TunnelPoll {
  std::vector<TunnelRequest> requests;
};

struct TunnelResponse {
  int64_t status = 0;
  std::map<std::string, std::string> headers;  // always written, {} when empty
  std::optional<std::string> body;
};

struct ErrorBody {
  std::string code;
};

// Bodies of the pairing claim and the token request.
struct AssertionBody {
  std::string assertion;
};
inline constexpr std::string_view kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
struct TokenInput {
  std::string assertion;
  std::string grant_type;  // kJWTBearerGrant
};

base::Json ToJson(const PairStartInput& v);
base::Json ToJson(const PairStartOutput& v);
base::Json ToJson(const PairClaimOutput& v);
base::Json ToJson(const TokenOutput& v);
base::Json ToJson(const HelloStudio& v);
base::Json ToJson(const HelloInput& v);
base::Json ToJson(const PinnedStudio& v);
base::Json ToJson(const HelloAccount& v);
base::Json ToJson(const HelloOutput& v);
base::Json ToJson(const TunnelRequest& v);
base::Json ToJson(const TunnelPoll& v);
base::Json ToJson(const TunnelResponse& v);
base::Json ToJson(const ErrorBody& v);
base::Json ToJson(const AssertionBody& v);
base::Json ToJson(const TokenInput& v);

base::Status FromJson(const base::Json& j, PairStartInput& v);
base::Status FromJson(const base::Json& j, PairStartOutput& v);
base::Status FromJson(const base::Json& j, PairClaimOutput& v);
base::Status FromJson(const base::Json& j, TokenOutput& v);
base::Status FromJson(const base::Json& j, HelloStudio& v);
base::Status FromJson(const base::Json& j, HelloInput& v);
base::Status FromJson(const base::Json& j, PinnedStudio& v);
base::Status FromJson(const base::Json& j, HelloAccount& v);
base::Status FromJson(const base::Json& j, HelloOutput& v);
base::Status FromJson(const base::Json& j, TunnelRequest& v);
base::Status FromJson(const base::Json& j, TunnelPoll& v);
base::Status FromJson(const base::Json& j, TunnelResponse& v);
base::Status FromJson(const base::Json& j, ErrorBody& v);
base::Status FromJson(const base::Json& j, AssertionBody& v);
base::Status FromJson(const base::Json& j, TokenInput& v);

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
