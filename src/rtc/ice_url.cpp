/*
 * Parses stun:, stuns:, turn: and turns: URLs in the scheme:host[:port][?transport=] form, then
 * picks from a list of servers what the ICE agent will use. parseIceUrl fills defaults from the
 * scheme (ports 3478 and 5349, UDP or TCP) and overrides them from the port and query.
 * chooseIceServers runs each server's URLs through it in order and fails the whole list on the
 * first bad URL or a TURN server without credentials.
 */
#include "rtc/ice_url.h"

#include <algorithm>

#include "base/text.h"
#include "rtc/ip.h"

namespace corvantis::rtc {
namespace {

// RFC 3986 reg-name characters we accept (no percent-encoding).
bool regNameChar(char c) {
  // No percent sign, so a percent-encoded host is rejected.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

base::Result<IceUrl> parseIceUrl(std::string_view url) {
  IceUrl u;
  // The scheme ends at the first colon and is compared case-insensitively, so "TURN:" works.
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return base::Fail("no scheme");
  const std::string scheme = base::ToLowerASCII(url.substr(0, colon));
  if (scheme == "stun") {
    u.scheme = IceScheme::kStun;
  } else if (scheme == "stuns") {
    u.scheme = IceScheme::kStuns;
  } else if (scheme == "turn") {
    u.scheme = IceScheme::kTurn;
  } else if (scheme == "turns") {
    u.scheme = IceScheme::kTurns;
  } else {
    return base::Fail("the scheme is not stun, stuns, turn or turns");
  }
  const bool secure = u.scheme == IceScheme::kStuns || u.scheme == IceScheme::kTurns;
  const bool turn = u.scheme == IceScheme::kTurn || u.scheme == IceScheme::kTurns;
  // Secure schemes default to TCP on 5349, the others to UDP on 3478.
  u.port = secure ? 5349 : 3478;
  u.transport = secure ? IceTransport::kTcp : IceTransport::kUdp;

  std::string_view rest = url.substr(colon + 1);
  std::optional<std::string_view> query;
  // The query is split off before the host is parsed, so a '?' can never end up inside the host or
  // the port.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!turn) return base::Fail("a STUN URL takes no query");
  }
  if (rest.starts_with("//")) return base::Fail("the host follows the scheme without \"//\"");
  std::string_view host, port;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Fail("an IPv6 address lacks its \"]\"");
    // For "turn:[::1]:3479", the host is "::1" and the port is "3479".
    host = rest.substr(1, close - 1);
    auto ip = IpAddress::Parse(host);
    if (!ip || !ip->v6) return base::Fail("not an IPv6 address in brackets");
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Fail("text after the IPv6 address");
      port = after.substr(1);
      if (port.empty()) return base::Fail("an empty port");
    }
  } else {
    // Without brackets, the first colon ends the host. An unbracketed IPv6 address like "stun:::1"
    // leaves an empty host and is rejected.
    const size_t c = rest.find(':');
    host = rest.substr(0, c);
    if (c != std::string_view::npos) {
      port = rest.substr(c + 1);
      if (port.empty()) return base::Fail("an empty port");
    }
    if (host.empty()) return base::Fail("no host");
    if (host.size() > 253 || !std::all_of(host.begin(), host.end(), regNameChar)) return base::Fail("a bad host");
  }
  // Also catches "[]", whose host is empty.
  if (host.empty()) return base::Fail("no host");
  u.host = std::string(host);
  if (!port.empty()) {
    // At most five digits keeps stoi in range. "0" and "99999" still fail the range check below.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::Fail("a bad port");
    }
    const int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return base::Fail("the port is not 1 to 65535");
    u.port = static_cast<uint16_t>(p);
  }
  if (query) {
    constexpr std::string_view key = "transport=";
    // A query shorter than the key is compared whole, and so fails. The key is matched ignoring
    // case.
    if (!base::EqualFoldASCII(query->substr(0, std::min(query->size(), key.size())), key)) {
      return base::Fail("the query is not transport=udp or transport=tcp");
    }
    // The value is lowercased, so "transport=UDP" is accepted. Anything more after it, like
    // "transport=udp&x", is rejected.
    const std::string t = base::ToLowerASCII(query->substr(key.size()));
    if (t == "udp") {
      u.transport = IceTransport::kUdp;
    } else if (t == "tcp") {
      u.transport = IceTransport::kTcp;
    } else {
      return base::Fail("the transport is not udp or tcp");
    }
  }
  return u;
}

base::Result<IceServers> chooseIceServers(const std::vector<IceServer>& servers) {
  IceServers out;
  for (const IceServer& s : servers) {
    for (const std::string& text : s.urls) {
      const auto fail = [&text](const base::Error& e) {
        return base::Fail(base::Error::Wrap("ice server " + base::Quote(text), e));
      };
      auto u = parseIceUrl(text);
      if (!u) return fail(u.error());
      switch (u->scheme) {
        case IceScheme::kStun:
          // Only the first STUN URL is kept; later ones are parsed for errors and then ignored.
          if (!out.stun) out.stun = *u;
          break;
        case IceScheme::kStuns:
          break;  // no STUN over TLS in the ICE agent
        case IceScheme::kTurn:
        case IceScheme::kTurns:
          // Checked per URL, so a TURN URL without credentials fails the whole list even if other
          // servers are fine.
          if (s.username.empty() || s.credential.empty()) {
            return fail(base::Error("a TURN server needs a username and a credential"));
          }
          // A turns: URL reaches UDP only through "?transport=udp", and such URLs are dropped
          // without an error.
          if (u->scheme == IceScheme::kTurns && u->transport == IceTransport::kUdp) break;  // DTLS: not supported
          // TURN URLs past kMaxTurnUrls are dropped silently, keeping the first ones in list
          // order.
          if (out.turn.size() < kMaxTurnUrls) out.turn.push_back(TurnServer{*u, s.username, s.credential});
          break;
      }
    }
  }
  return out;
}

}  // namespace corvantis::rtc
