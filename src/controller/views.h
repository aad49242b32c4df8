// The JSON views of the controller's Studio resources, each declared once: its keys in the
// order the service reads them and when a key is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace corvantis::controller::views {

using base::Field;
using base::Rule;
using base::Tag;

// One host profile.
struct profile {
  std::string id;
  int64_t slots = 8;  // how many sessions a profile offers
  std::vector<std::string> capabilities;
};
// Tag<profile> picks this overload. Each Field pairs a JSON key with a member, and the tuple order
// is the key order.
constexpr auto Fields(Tag<profile>) {
  using T = profile;
  return std::tuple{Field{"id", &T::id}, Field{"slots", &T::slots}, Field{"capabilities", &T::capabilities}};
}

// The answer of connect and workspace.
struct resource {
  std::string id;
  // An unset resource reads as generation 1 with status "ready".
  int64_t generation = 1;
  std::string status = "ready";
  // A free-form JSON payload written under "data".
  base::Json data;
};
constexpr auto Fields(Tag<resource>) {
  using T = resource;
  return std::tuple{Field{"id", &T::id}, Field{"generation", &T::generation}, Field{"status", &T::status},
                    Field{"data", &T::data}};
}

struct connectionData {
  std::string profileID;
  std::string expectedUser;
};
constexpr auto Fields(Tag<connectionData>) {
  using T = connectionData;
  // The key strings differ from the member names, so renaming a member does not change the JSON;
  // changing a string does.
  return std::tuple{Field{"profile_id", &T::profileID}, Field{"expected_roblox_user_id", &T::expectedUser}};
}

struct workspaceData {
  std::string kind;
};
constexpr auto Fields(Tag<workspaceData>) { return std::tuple{Field{"kind", &workspaceData::kind}}; }

// signed_in is null when no editor could be identified.
struct signIn {
  // The optional is what lets signed_in be written as null.
  std::optional<bool> signedIn;
  std::string state;
};
constexpr auto Fields(Tag<signIn>) {
  using T = signIn;
  return std::tuple{Field{"signed_in", &T::signedIn}, Field{"state", &T::state}};
}

struct loggedOut {
  // A view built without setting phase reads "signed_out".
  std::string phase = "signed_out";
};
constexpr auto Fields(Tag<loggedOut>) { return std::tuple{Field{"phase", &loggedOut::phase}}; }

struct uploaded {
  std::string id;
  // An unset size reads 0.
  int64_t bytes = 0;
  std::string format;
};
constexpr auto Fields(Tag<uploaded>) {
  using T = uploaded;
  return std::tuple{Field{"id", &T::id}, Field{"bytes", &T::bytes}, Field{"format", &T::format}};
}

struct window {
  // All eight strings are declared on one line, but Fields still lists each one with its own key.
  std::string nativeID, name, mode, userID, placeID, universeID, creatorID, creatorType;
  // Written as the "from_file" boolean.
  bool fromFile = false;
  std::optional<std::string> sessionID;  // null when no session is bound to it
};
constexpr auto Fields(Tag<window>) {
  using T = window;
  return std::tuple{Field{"native_id", &T::nativeID},     Field{"name", &T::name},
                    Field{"mode", &T::mode},               Field{"user_id", &T::userID},
                    Field{"place_id", &T::placeID},        Field{"universe_id", &T::universeID},
                    Field{"creator_id", &T::creatorID},    Field{"creator_type", &T::creatorType},
                    Field{"from_file", &T::fromFile},      Field{"session_id", &T::sessionID}};
}

struct attestation {
  std::string nativeID, userID, placeID, universeID, creatorID, creatorType;
  std::string state;  // the editor's mode
  // Written as "team_create_connected".
  bool teamCreateConnected = false;
  int64_t expiresAt = 0;  // Unix seconds
};
constexpr auto Fields(Tag<attestation>) {
  using T = attestation;
  return std::tuple{Field{"native_id", &T::nativeID},       Field{"user_id", &T::userID},
                    Field{"place_id", &T::placeID},         Field{"universe_id", &T::universeID},
                    Field{"creator_id", &T::creatorID},     Field{"creator_type", &T::creatorType},
                    Field{"state", &T::state},              Field{"team_create_connected", &T::teamCreateConnected},
                    Field{"expires_at", &T::expiresAt}};
}

struct sessionData {
  std::string profileID;
  std::string authorityMode;
  int64_t expiresAt = 0;  // Unix seconds
  // The attestation is kept as raw JSON rather than as the attestation view above.
  std::optional<base::Json> attestation;
};
constexpr auto Fields(Tag<sessionData>) {
  using T = sessionData;
  // attestation is the only field here marked OmitEmpty, so an absent attestation drops the key,
  // while session's diagnostic is written as null.
  return std::tuple{Field{"profile_id", &T::profileID}, Field{"authority_mode", &T::authorityMode},
                    Field{"expires_at", &T::expiresAt}, Field{"attestation", &T::attestation, Rule::OmitEmpty}};
}

struct session {
  std::string id;
  int64_t generation = 1;
  std::string status;
  std::optional<std::string> diagnostic;  // null when none
  int64_t relaunches = 0;
  // The nested sessionData is written as the session's "data" object.
  sessionData data;
};
constexpr auto Fields(Tag<session>) {
  using T = session;
  return std::tuple{Field{"id", &T::id},         Field{"generation", &T::generation},
                    Field{"status", &T::status}, Field{"diagnostic", &T::diagnostic},
                    Field{"relaunches", &T::relaunches}, Field{"data", &T::data}};
}

// The answer of close-editor.
struct editorClosed {
  // The view defaults to reporting the editor as closed.
  bool closed = true;
  int64_t generation = 0;
  std::string id;
};
constexpr auto Fields(Tag<editorClosed>) {
  using T = editorClosed;
  // The member closed is written as "editor_closed".
  return std::tuple{Field{"editor_closed", &T::closed}, Field{"generation", &T::generation}, Field{"id", &T::id}};
}

// A writer lease.
struct writer {
  std::string id;
  // The fence defaults to 0 until set.
  int64_t fence = 0;
  int64_t generation = 1;
  int64_t expiresAt = 0;  // Unix seconds
};
constexpr auto Fields(Tag<writer>) {
  using T = writer;
  return std::tuple{Field{"id", &T::id}, Field{"fence", &T::fence}, Field{"generation", &T::generation},
                    Field{"expires_at", &T::expiresAt}};
}

// An access token for a session's MCP endpoint.
struct access {
  // The member token is written as "access_token".
  std::string token;
  int64_t expiresAt = 0;  // Unix seconds
  int64_t generation = 1;
};
constexpr auto Fields(Tag<access>) {
  using T = access;
  return std::tuple{Field{"access_token", &T::token}, Field{"expires_at", &T::expiresAt},
                    Field{"generation", &T::generation}};
}

}  // namespace corvantis::controller::views
