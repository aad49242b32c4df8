/*
 * Checks parseIceUrl against a table of URLs with their expected fields or exact error texts, then
 * checks chooseIceServers: which STUN and TURN URLs it keeps, in what order, with which
 * credentials. The last test makes sure its error texts quote the failing URL but never a username
 * or credential. The table test runs every row under a SCOPED_TRACE naming its URL, so a failure
 * shows which URL broke.
 */
#include "rtc/ice_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvantis::rtc {
namespace {

TEST(RtcIceUrl, ParseTable) {
  // When `error` is non-empty, only the message is compared and the remaining fields are not
  // checked.
  struct urlCase {
    std::string url;
    std::string error;  // empty: read
    IceScheme scheme;
    std::string host;
    uint16_t port;
    IceTransport transport;
  };
  using S = IceScheme;
  using T = IceTransport;
  // Rows to note: the scheme's case is ignored but the host keeps its case, an omitted port
  // becomes 3478 or 5349 by scheme, stuns: and turns: default to tcp, and IPv6 hosts come back
  // without brackets. "turn:::1" fails with "no host" because the text after "turn:" starts with
  // ':'.
  const std::vector<urlCase> cases = {
      {"stun:stun.example.org", "", S::kStun, "stun.example.org", 3478, T::kUdp},
      {"STUN:Stun.Example.org:19302", "", S::kStun, "Stun.Example.org", 19302, T::kUdp},
      {"stuns:example.org", "", S::kStuns, "example.org", 5349, T::kTcp},
      {"turn:127.0.0.1", "", S::kTurn, "127.0.0.1", 3478, T::kUdp},
      {"turn:127.0.0.1:3479?transport=tcp", "", S::kTurn, "127.0.0.1", 3479, T::kTcp},
      {"turn:[::1]?transport=UDP", "", S::kTurn, "::1", 3478, T::kUdp},
      {"turns:[2001:db8::1]:443?transport=tcp", "", S::kTurns, "2001:db8::1", 443, T::kTcp},
      {"turns:turn.example.org", "", S::kTurns, "turn.example.org", 5349, T::kTcp},
      {"http://example.org", "the scheme is not stun, stuns, turn or turns", S::kStun, "", 0, T::kUdp},
      {"example.org", "no scheme", S::kStun, "", 0, T::kUdp},
      {"stun:", "no host", S::kStun, "", 0, T::kUdp},
      {"stun://example.org", "the host follows the scheme without \"//\"", S::kStun, "", 0, T::kUdp},
      {"stun:example.org?transport=udp", "a STUN URL takes no query", S::kStun, "", 0, T::kUdp},
      {"turn:example.org?transport=sctp", "the transport is not udp or tcp", S::kStun, "", 0, T::kUdp},
      {"turn:example.org?", "the query is not transport=udp or transport=tcp", S::kStun, "", 0, T::kUdp},
      {"turn:example.org?foo=bar", "the query is not transport=udp or transport=tcp", S::kStun, "", 0, T::kUdp},
      {"turn:example.org:0", "the port is not 1 to 65535", S::kStun, "", 0, T::kUdp},
      {"turn:example.org:65536", "the port is not 1 to 65535", S::kStun, "", 0, T::kUdp},
      {"turn:example.org:", "an empty port", S::kStun, "", 0, T::kUdp},
      {"turn:example.org:34x", "a bad port", S::kStun, "", 0, T::kUdp},
      {"turn:user@example.org", "a bad host", S::kStun, "", 0, T::kUdp},
      {"turn:[::1", "an IPv6 address lacks its \"]\"", S::kStun, "", 0, T::kUdp},
      {"turn:[example.org]", "not an IPv6 address in brackets", S::kStun, "", 0, T::kUdp},
      {"turn:[::1]x", "text after the IPv6 address", S::kStun, "", 0, T::kUdp},
      {"turn:::1", "no host", S::kStun, "", 0, T::kUdp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseIceUrl(c.url);
    if (!c.error.empty()) {
      // ASSERT_* returns from the whole test, so the first failing row hides every row after it.
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->transport, c.transport);
  }
}

// Trace: the first server has no URLs and is skipped, and stuns: is not used, so the STUN pick is
// first.example.org and second.example.org is dropped. The third server gives turn:a and turns:b
// (tcp by default); turns:c over udp is left out. That makes 2 TURN URLs, so only t0 to t5 of the
// fourth server fit under the cap of 8, putting t5 at index 7.
TEST(RtcIceUrl, ChoosesTheFirstStunAndUpToEightTurnUrls) {
  std::vector<IceServer> servers = {
      {{}, "", ""},  // no URLs: skipped
      {{"stuns:secure.example.org", "stun:first.example.org", "stun:second.example.org"}, "", ""},
      {{"turn:a.example.org", "turns:b.example.org", "turns:c.example.org?transport=udp"}, "u1", "p1"},
  };
  IceServer many{{}, "u2", "p2"};
  // Nine URLs, more than the six places left, so the cap has to cut some.
  for (int i = 0; i < 9; ++i) many.urls.push_back("turn:t" + std::to_string(i) + ".example.org");
  servers.push_back(many);
  auto chosen = chooseIceServers(servers);
  ASSERT_TRUE(chosen) << chosen.error().message();
  ASSERT_TRUE(chosen->stun);
  EXPECT_EQ(chosen->stun->host, "first.example.org");
  ASSERT_EQ(chosen->turn.size(), kMaxTurnUrls);
  EXPECT_EQ(chosen->turn[0].url.host, "a.example.org");
  EXPECT_EQ(chosen->turn[0].username, "u1");
  EXPECT_EQ(chosen->turn[1].url.scheme, IceScheme::kTurns);
  EXPECT_EQ(chosen->turn[1].url.transport, IceTransport::kTcp);
  EXPECT_EQ(chosen->turn[2].url.host, "t0.example.org");  // turns over udp (DTLS) is left out
  EXPECT_EQ(chosen->turn[2].credential, "p2");
  EXPECT_EQ(chosen->turn[7].url.host, "t5.example.org");

  // Empty input is a success with no STUN server and no TURN servers, not an error.
  auto none = chooseIceServers({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->stun);
  EXPECT_TRUE(none->turn.empty());
}

TEST(RtcIceUrl, ErrorsNameTheUrlButNoCredentials) {
  struct errorCase {
    std::vector<IceServer> servers;
    std::string error;
  };
  // The first case fails on the space in the second URL even though its first URL is fine. The
  // last case shows a newline in the URL being written as the two characters backslash and n.
  const std::vector<errorCase> cases = {
      {{{{"stun:ok.example.org", "turn:bad host"}, "user-secret", "pass-secret"}},
       "ice server \"turn:bad host\": a bad host"},
      {{{{"turn:example.org"}, "", "pass-secret"}},
       "ice server \"turn:example.org\": a TURN server needs a username and a credential"},
      {{{{"turns:example.org"}, "user-secret", ""}},
       "ice server \"turns:example.org\": a TURN server needs a username and a credential"},
      {{{{"stun:a\nb"}, "", ""}}, "ice server \"stun:a\\nb\": a bad host"},
  };
  for (const auto& c : cases) {
    auto chosen = chooseIceServers(c.servers);
    ASSERT_FALSE(chosen) << c.error;
    EXPECT_EQ(chosen.error().message(), c.error);
    // Every username and credential here contains "secret", so this one search covers all of them.
    EXPECT_EQ(chosen.error().message().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvantis::rtc
