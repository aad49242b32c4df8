/*
 * Checks the state logic as pure functions. It covers the Allowed table, each Transition along
 * with the event members it ignores, and Describe's sentences and its rounding of waiting seconds.
 * It also covers ISO time text, the exact JSON text written for each kind, round trips and
 * decoding errors. Helpers build times from milliseconds since the epoch, and states, hosts and
 * events with only their kind or type set.
 */
#include "state/state.h"

#include <gtest/gtest.h>

namespace corvantis::state {
namespace {

using namespace std::chrono_literals;

// Times are whole milliseconds since the epoch, matching the millisecond precision that the JSON
// time text keeps.
Time at(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

// One pairing code shared by the tests; its expiry is the instant the ISO test prints.
const PairCode kCode{"ABCD1234", "https://corvantis.example/pair", at(1738314307042)};

State kindOnly(std::string_view kind) {
  State s;
  s.Kind = kind;
  return s;
}

Host hostOf(std::string_view kind) {
  Host h;
  h.Kind = kind;
  return h;
}

Event ev(std::string_view type) {
  Event e;
  e.Type = type;
  return e;
}

TEST(StateAllowed, FollowsTheTableAndRefusesUnknownTypes) {
  // The fourth kind is none of the three, so every event type must be refused for it.
  const std::string_view kinds[] = {kUnpaired, kPairing, kPaired, "other"};
  struct Case {
    std::string_view type;
    bool unpaired, pairing, paired;
  };
  const Case cases[] = {
      {kPairRequested, true, false, false}, {kPairCode, false, true, false},
      {kPairSucceeded, false, true, false}, {kPairEnded, false, true, false},
      {kHostChanged, false, false, true},   {kHostRevoked, false, false, true},
      {kEventUnpaired, true, false, true},  {"made_up", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allowed(kinds[0], c.type), c.unpaired) << c.type;
    EXPECT_EQ(Allowed(kinds[1], c.type), c.pairing) << c.type;
    EXPECT_EQ(Allowed(kinds[2], c.type), c.paired) << c.type;
    EXPECT_FALSE(Allowed(kinds[3], c.type)) << c.type;
  }
}

TEST(StateTransition, BuildsEachNextStateAfresh) {
  const State unpaired = NewUnpaired("");
  const State pairing = NewPairing("https://a.example");
  const State withCode = NewPairing("https://a.example", kCode);
  const State paired = NewPaired("https://a.example", "host_1", Online(at(5000)));

  Event req = ev(kPairRequested);
  req.Server = "https://b.example";
  EXPECT_EQ(Transition(unpaired, req), NewPairing("https://b.example"));

  // pair_code keeps the state's server and ignores one in the event.
  Event code = ev(kPairCode);
  code.Code = kCode;
  // A server set on the event must not reach the next state.
  code.Server = "https://evil.example";
  EXPECT_EQ(Transition(pairing, code), withCode);

  Event ok = ev(kPairSucceeded);
  ok.HostID = "host_9";
  auto next = Transition(withCode, ok);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, NewPaired("https://a.example", "host_9", Connecting(0)));
  // A successful pairing leaves no code behind.
  EXPECT_FALSE(next->Code.has_value());

  // host_changed keeps Server and HostID and replaces the whole Host.
  Event changed = ev(kHostChanged);
  changed.Host = Waiting(3, at(9000), "network");
  changed.Server = "https://other.example";
  EXPECT_EQ(Transition(paired, changed), NewPaired("https://a.example", "host_1", Waiting(3, at(9000), "network")));

  EXPECT_EQ(Transition(paired, ev(kHostRevoked)), NewUnpaired(kWhyRemoved));
  EXPECT_EQ(Transition(paired, ev(kEventUnpaired)), NewUnpaired(kWhyUnpaired));
  // "unpaired" in "unpaired" applies; the reason becomes "unpaired".
  EXPECT_EQ(Transition(NewUnpaired(kWhyFailed), ev(kEventUnpaired)), NewUnpaired(kWhyUnpaired));
  // ... but not while pairing.
  EXPECT_FALSE(Transition(withCode, ev(kEventUnpaired)));
  // Events of the wrong kind give no state at all.
  EXPECT_FALSE(Transition(paired, req));
  EXPECT_FALSE(Transition(unpaired, code));
}

TEST(StateTransition, PairEndedAppliesOnlyForItsThreeReasons) {
  const State pairing = NewPairing("https://a.example", kCode);
  // Only the three pairing-end reasons apply. Removed, unpaired, new and empty are refused, even
  // though each is a valid unpaired reason.
  const std::pair<std::string_view, bool> cases[] = {
      {kWhyFailed, true}, {kWhyCancelled, true}, {kWhyCodeGone, true},  {kWhyRemoved, false},
      {kWhyUnpaired, false}, {kWhyNew, false},   {"", false},
  };
  for (const auto& [why, applies] : cases) {
    Event e = ev(kPairEnded);
    e.Why = why;
    auto next = Transition(pairing, e);
    EXPECT_EQ(next.has_value(), applies) << why;
    if (next) {
      // The new unpaired state keeps the event's reason unchanged.
      EXPECT_EQ(*next, NewUnpaired(why));
    }
  }
}

TEST(StateDescribe, GivesOneSentencePerState) {
  const Time now = at(1'000'000);
  State connecting = NewPaired("s", "h", Connecting(0));
  State reconnecting = NewPaired("s", "h", Connecting(2));
  // A host with an empty kind and attempt 0 reads as connecting.
  State unknownHost = NewPaired("s", "h", Host{});
  const std::pair<State, std::string> cases[] = {
      {NewPairing("s", kCode), "Waiting for you to approve this computer."},
      {NewPairing("s"), "Asking Corvantis for a code."},
      {NewUnpaired(kWhyFailed), "Corvantis could not be reached. Check your connection and try again."},
      {NewUnpaired(kWhyRemoved), "This computer was removed from your Corvantis account."},
      {NewUnpaired(kWhyUnpaired), "Disconnected from Corvantis."},
      {NewUnpaired(kWhyCancelled), "Pairing was cancelled."},
      {NewUnpaired(kWhyCodeGone), "The code expired before it was approved."},
      {NewUnpaired(""), "Not connected to Corvantis yet."},
      {NewUnpaired(kWhyNew), "Not connected to Corvantis yet."},
      {NewPaired("s", "h", Online(now)), "Connected. Corvantis can reach Studio on this computer."},
      {NewPaired("s", "h", Outdated(2)), "Corvantis needs a newer version of this app."},
      {connecting, "Connecting to Corvantis."},
      {reconnecting, "Reconnecting to Corvantis."},
      {unknownHost, "Connecting to Corvantis."},
      {kindOnly("odd"), ""},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(Describe(now, s), want) << s.Kind << "/" << s.Why;
}

TEST(StateDescribe, WaitingRoundsTheSecondsUpAndSaysAtLeastOne) {
  const Time now = at(1'000'000);
  // Each case pairs the time left with the seconds said: 200 ms rounds up to 1, 4010 ms to 5, 60 s
  // plus 1 ns to 61, and zero or negative time gives 1.
  const std::pair<std::chrono::nanoseconds, int> cases[] = {
      {200ms, 1}, {4010ms, 5}, {4s, 4}, {1ns, 1}, {0s, 1}, {-3s, 1}, {60s + 1ns, 61},
  };
  for (const auto& [left, secs] : cases) {
    State s = NewPaired("s", "h", Waiting(1, now + std::chrono::duration_cast<Time::duration>(left), "x"));
    EXPECT_EQ(Describe(now, s), "Connection lost. Trying again in " + std::to_string(secs) + "s.") << left.count();
  }
}

TEST(StateISO, CutsToMilliseconds) {
  EXPECT_EQ(ISO(at(1738314307042)), "2025-01-31T09:05:07.042Z");
  // 999.9 ms is cut, not rounded, to .999.
  EXPECT_EQ(ISO(at(1738314307000) + 999900us), "2025-01-31T09:05:07.999Z");
}

TEST(StateJson, WritesOnlyTheMembersOfTheKindInNameOrder) {
  const Time since = at(1738314307042);
  Host bogus = hostOf("bogus");
  bogus.Attempt = 4;
  bogus.Served = 9;
  // A host of unknown kind is written as connecting, keeping Attempt and dropping Served.
  State bogusHost = NewPaired("https://a.example", "h1", bogus);
  // An unknown state kind is written as unpaired with its Why, and Server is dropped.
  State strange = kindOnly("strange");
  strange.Why = "failed";
  strange.Server = "x";
  const std::pair<State, std::string> cases[] = {
      {NewUnpaired(""), R"({"kind":"unpaired","why":"new"})"},
      {NewUnpaired(kWhyRemoved), R"({"kind":"unpaired","why":"removed"})"},
      {strange, R"({"kind":"unpaired","why":"failed"})"},
      {NewPairing("https://a.example"), R"({"code":null,"kind":"pairing","server":"https://a.example"})"},
      {NewPairing("https://a.example", kCode),
       R"({"code":{"expiresAt":"2025-01-31T09:05:07.042Z","userCode":"ABCD1234",)"
       R"("verificationUrl":"https://corvantis.example/pair"},"kind":"pairing","server":"https://a.example"})"},
      {NewPaired("https://a.example", "h1", Online(since)),
       R"({"host":{"kind":"online","served":0,"since":"2025-01-31T09:05:07.042Z"},"hostId":"h1",)"
       R"("kind":"paired","server":"https://a.example"})"},
      {NewPaired("https://a.example", "h1", Waiting(2, since, "timeout")),
       R"({"host":{"attempt":2,"kind":"waiting","reason":"timeout","until":"2025-01-31T09:05:07.042Z"},)"
       R"("hostId":"h1","kind":"paired","server":"https://a.example"})"},
      {NewPaired("https://a.example", "h1", Outdated(3)),
       R"({"host":{"kind":"outdated","serverProtocol":3},"hostId":"h1","kind":"paired","server":"https://a.example"})"},
      {bogusHost,
       R"({"host":{"attempt":4,"kind":"connecting"},"hostId":"h1","kind":"paired","server":"https://a.example"})"},
  };
  // The compact dump is compared whole, so both member order and the absence of other members are
  // checked.
  for (const auto& [s, want] : cases) EXPECT_EQ(base::DumpCompact(StateToJson(s)), want);
}

TEST(StateJson, RoundTripsEveryKind) {
  const Time t = at(1738314307042);
  const State cases[] = {
      NewUnpaired(kWhyCodeGone),
      NewPairing("https://a.example"),
      NewPairing("https://a.example", kCode),
      NewPaired("https://a.example", "h1", Connecting(7)),
      NewPaired("https://a.example", "h1", Online(t)),
      NewPaired("https://a.example", "h1", Waiting(2, t, "timeout")),
      NewPaired("https://a.example", "h1", Outdated(3)),
  };
  for (const auto& s : cases) {
    auto back = StateFromJson(StateToJson(s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s) << base::DumpCompact(StateToJson(s));
  }
  // A fresh state with no reason comes back as "new".
  auto fresh = StateFromJson(StateToJson(NewUnpaired("")));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Why, kWhyNew);
}

TEST(StateJson, DecodingKeepsEveryHostMemberAndReadsRFC3339) {
  // since carries a +01:00 offset and a fraction below the millisecond; it must equal the same
  // instant cut to .042.
  auto h = HostFromJson(base::Json::parse(
      R"({"kind":"online","attempt":2,"since":"2025-01-31T10:05:07.0429+01:00","served":5,)"
      R"("until":"2025-01-31T09:05:08Z","reason":"r","serverProtocol":4,"extra":true})"));
  ASSERT_TRUE(h) << h.error().message();
  Host want = hostOf("online");
  want.Attempt = 2;
  want.Since = at(1738314307042);
  want.Served = 5;
  want.Until = at(1738314308000);
  want.Reason = "r";
  want.ServerProtocol = 4;
  EXPECT_EQ(*h, want);
  // With only a kind, every other member keeps its zero value.
  auto bare = HostFromJson(base::Json::parse(R"({"kind":"waiting"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, hostOf("waiting"));
}

TEST(StateJson, DecodingErrors) {
  // A null expected message accepts any error; only the failure itself is checked.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"paired","server":"https://a.example","hostId":"h"})", "a paired state needs its host"},
      {R"({"kind":"paired","server":"https://a.example","host":null})", "a paired state needs its host"},
      {R"({"kind":"paired","host":{"kind":"sleeping"}})", R"(unknown host kind "sleeping")"},
      {R"({"kind":"paired","host":{}})", R"(unknown host kind "")"},
      {R"({"kind":"gone"})", R"(unknown state kind "gone")"},
      {R"({"why":"new"})", R"(unknown state kind "")"},
      {R"({"kind":"paired","host":{"kind":"online","since":"yesterday"}})", nullptr},
      {R"({"kind":"paired","host":{"kind":"online","served":"5"}})", nullptr},
      {R"({"kind":"pairing","code":"ABCD"})", nullptr},
      {R"({"kind":7})", nullptr},
      {R"([1])", nullptr},
  };
  for (const auto& [text, want] : cases) {
    auto s = StateFromJson(base::Json::parse(text));
    ASSERT_FALSE(s) << text;
    if (want) {
      EXPECT_EQ(s.error().message(), want);
    }
  }
  // The quote inside the kind appears escaped in the error message.
  auto h = HostFromJson(base::Json::parse(R"({"kind":"wait\"ing"})"));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), R"(unknown host kind "wait\"ing")");
}

TEST(StateJson, PairingWithNullCodeDecodesWithoutCode) {
  auto s = StateFromJson(base::Json::parse(R"({"kind":"pairing","server":"https://a.example","code":null})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, NewPairing("https://a.example"));
  // Unknown members are ignored when decoding.
  auto u = StateFromJson(base::Json::parse(R"({"kind":"unpaired","why":"new","unknown":[1,2]})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Why, kWhyNew);
}

}  // namespace
}  // namespace corvantis::state
