// ICE server URLs (stun:, stuns:, turn:, turns:) and the servers one peer uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvantis::rtc {

// One ICE server as the request gives it.
struct IceServer {
  std::vector<std::string> urls;
  std::string username, credential;
};

enum class IceScheme { kStun, kStuns, kTurn, kTurns };
enum class IceTransport { kUdp, kTcp };

struct IceUrl {
  IceScheme scheme = IceScheme::kStun;
  std::string host;  // a name or an address; IPv6 without the brackets
  uint16_t port = 0;  // 3478, or 5349 for stuns:/turns:, unless given
  IceTransport transport = IceTransport::kUdp;  // turn: udp unless given; stuns:/turns: tcp (TLS)
};

// Reads a STUN (RFC 7064) or TURN (RFC 7065) URL. The scheme is case-insensitive; stun URLs
// take no query, TURN ones only "?transport=udp" or "?transport=tcp".
base::Result<IceUrl> parseIceUrl(std::string_view url);

struct TurnServer {
  IceUrl url;
  std::string username, credential;
};

// The servers one peer uses: the first STUN server, and at most 8 TURN URLs in order.
// stuns: URLs (and turns: over udp, which would be DTLS) are read but not used; servers
// without URLs are skipped.
struct IceServers {
  std::optional<IceUrl> stun;
  std::vector<TurnServer> turn;
};
inline constexpr size_t kMaxTurnUrls = 8;

// Fails with "ice server \"<url>\": ..." on the first URL that cannot be read, or a TURN URL
// without a user name and credential. Error texts never hold credentials.
base::Result<IceServers> chooseIceServers(const std::vector<IceServer>& servers);

}  // namespace corvantis::rtc
