// The host's key pair and pairing record, kept in credentials.json, and the short-lived
// signed assertions with which the host proves itself to the service.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/record.h"

namespace corvantis::credentials {

// Loading a file that does not exist; callers recognise it by identity.
inline const base::Sentinel kNoCredentials{"no_credentials", "no credentials"};

// Audiences of the two kinds of assertion.
inline constexpr std::string_view kClaimAudience = "corvantis:studio-host:claim";
inline constexpr std::string_view kTokenAudience = "corvantis:studio-host:token";
// Seconds an assertion stays valid after its issue time.
inline constexpr int64_t kAssertionLifetime = 120;
// The fixed JOSE header of every assertion.
inline constexpr std::string_view kAssertionHeader = R"({"alg":"EdDSA","typ":"JWT"})";

struct Paired {
  std::string HostID;        // "hostId"
  std::string ControlToken;  // "controlToken", at least 32 bytes
  std::string RobloxUserID;  // "robloxUserId"
  std::string PairedAt;      // "pairedAt", e.g. 2025-03-01T09:30:05.123Z
};
constexpr auto Fields(base::Tag<Paired>) {
  using T = Paired;
  return std::tuple{base::Field{"hostId", &T::HostID}, base::Field{"controlToken", &T::ControlToken},
                    base::Field{"robloxUserId", &T::RobloxUserID}, base::Field{"pairedAt", &T::PairedAt}};
}

struct Credentials {
  std::string Server;     // the service origin the key was made for
  base::Ed25519Key Key;   // seed and public key
  std::string PublicKey;  // the public key in unpadded base64url (43 characters)
  std::optional<credentials::Paired> Paired;
};

// Fresh credentials for `server` with a new key pair and no pairing record.
base::Result<Credentials> New(std::string_view server);

// Reads and checks the file; kNoCredentials when it does not exist.
base::Result<Credentials> Load(const std::string& path);

// The file's text: two-space indented JSON with a final line feed.
base::Result<std::string> Marshal(const Credentials& c);

// Writes the file through WriteAtomic.
base::Status Save(const std::string& path, const Credentials& c);

// Deletes the file, and the temporaries of it that writers now gone left behind; a
// missing file counts as deleted.
base::Status Forget(const std::string& path);

// Removes the temporaries of the file that writers now gone left behind (a writer killed
// while saving leaves one, holding the key and the control token). Run at the host's start.
base::Status RemoveLeftTemporaries(const std::string& path);

// Replaces `path` with `bytes`: the folder is made owner-only when missing, the bytes go
// to an owner-only temporary beside the target (its name followed by ".", the process
// id and ".tmp") that is then renamed over it; the temporary is removed on failure.
// Temporaries that writers now gone left beside the file are removed first.
base::Status WriteAtomic(const std::string& path, std::string_view bytes);

// A compact JWT signed with EdDSA: the fixed header, then the claims aud, exp (= iat +
// 120), iat, iss (= subject), jti (a fresh UUID) and sub (= subject), in that order.
base::Result<std::string> Assertion(const base::Ed25519Key& key, std::string_view subject,
                                    std::string_view audience, std::chrono::system_clock::time_point now);

}  // namespace corvantis::credentials
