/*
 * Checks how a control Status turns into JSON and back. The expected compact text fixes the member
 * order and shows which members vanish when empty and which stay as null. Encoding then decoding
 * must give an equal Status for a full paired state and for a pairing state. Decoding must refuse
 * members of the wrong JSON type but pass over members it does not know.
 */
#include "control/status.h"

#include <gtest/gtest.h>

namespace corvantis::control {
namespace {

// Fills every member, and adds a second Work entry holding only a phase, so both the set and the
// unset optional parts of an entry go through the encoder.
Status fullStatus() {
  Status s;
  s.Version = "0.4.11";
  s.PID = 4242;
  s.ComputerName = "ANA-PC";
  // The Online time is given in milliseconds since the epoch; the expected JSON shows it written
  // as an RFC 3339 text with milliseconds under "since", with "served" at 0.
  s.State = state::NewPaired("https://a.example", "host_1",
                             state::Online(state::Time(std::chrono::milliseconds(1738314307042))));
  s.Studio = {.Installed = true, .Open = 2, .SignIn = "someone_else", .MCPOff = true, .Outdated = true};
  s.LiveView = true;
  s.LastServedAt = "2025-01-31T09:05:08.000Z";
  Work opening;
  opening.Phase = "opening";
  // The last number of the first entry appears as expiresAtMs. The default-built second entry
  // gives null for place, tool and since, and leaves expiresAtMs out entirely.
  s.Work = {{"Obby", "working", "run_code", "2025-01-31T09:05:07.042Z", 1738314907042}, opening};
  s.Account = Account{.Handle = "ana", .DisplayName = std::nullopt, .AvatarURL = "https://a.example/ana.png",
                      .RobloxName = "AnaBuilds", .Studio = PinnedStudio{"Ana's Studio", std::nullopt}};
  return s;
}

TEST(ControlStatus, WritesEveryMemberInOrder) {
  // Protocol 1 and platform "windows" are never set in fullStatus, so the encoder supplies them.
  // The nested state is written with host first, then hostId, kind and server.
  EXPECT_EQ(base::DumpCompact(StatusToJson(fullStatus())),
            R"({"protocol":1,"version":"0.4.11","platform":"windows","pid":4242,"computerName":"ANA-PC",)"
            R"("state":{"host":{"kind":"online","served":0,"since":"2025-01-31T09:05:07.042Z"},"hostId":"host_1",)"
            R"("kind":"paired","server":"https://a.example"},)"
            R"("studio":{"installed":true,"open":2,"signIn":"someone_else","mcpOff":true,"outdated":true},)"
            R"("liveView":true,"lastServedAt":"2025-01-31T09:05:08.000Z",)"
            R"("work":[{"place":"Obby","phase":"working","tool":"run_code","since":"2025-01-31T09:05:07.042Z",)"
            R"("expiresAtMs":1738314907042},{"place":null,"phase":"opening","tool":null,"since":null}],)"
            R"("account":{"handle":"ana","displayName":null,"avatarUrl":"https://a.example/ana.png",)"
            R"("robloxName":"AnaBuilds","studio":{"name":"Ana's Studio","iconUrl":null}}})");
}

TEST(ControlStatus, LeavesOutWhatIsEmptyAndKeepsNullsWhereAsked) {
  Status s;
  s.State = state::NewUnpaired("");
  // With no Account the account member is dropped, and with no Work the work member is an empty
  // array. Studio open and lastServedAt stay as explicit nulls, and an unpaired state with an
  // empty reason is written with why "new".
  EXPECT_EQ(base::DumpCompact(StatusToJson(s)),
            R"({"protocol":1,"version":"","platform":"windows","pid":0,"computerName":"",)"
            R"("state":{"kind":"unpaired","why":"new"},"studio":{"installed":false,"open":null},)"
            R"("liveView":false,"lastServedAt":null,"work":[]})");
}

TEST(ControlStatus, RoundTrips) {
  Status pairing;
  pairing.State = state::NewPairing("https://a.example");
  // Covers a state other than paired, whose members differ, so its round trip is checked
  // separately.
  for (const Status& s : {fullStatus(), pairing}) {
    auto back = StatusFromJson(StatusToJson(s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
  }
}

TEST(ControlStatus, DecodingRefusesWrongTypesAndIgnoresUnknownMembers) {
  // A work member of null is read as an empty list, and the unknown "future" member is skipped
  // without error.
  auto ok = StatusFromJson(base::Json::parse(
      R"({"protocol":1,"state":{"kind":"unpaired","why":"failed"},"work":null,"future":{"a":1}})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->State.Why, "failed");
  EXPECT_TRUE(ok->Work.empty());
  EXPECT_FALSE(ok->Account);

  // Each text breaks one rule: the top level is not an object, state is missing, a paired state
  // lacks its members, or a member has the wrong JSON type. A quoted number such as "12" is not
  // taken as a number.
  for (const char* bad : {
           R"([])",
           R"({"protocol":1})",
           R"({"state":{"kind":"paired"}})",
           R"({"state":{"kind":"unpaired"},"pid":"12"})",
           R"({"state":{"kind":"unpaired"},"work":{}})",
           R"({"state":{"kind":"unpaired"},"work":[{"phase":1}]})",
           R"({"state":{"kind":"unpaired"},"studio":{"open":"2"}})",
           R"({"state":{"kind":"unpaired"},"studio":{"installed":1}})",
           R"({"state":{"kind":"unpaired"},"account":{"handle":7}})",
           R"({"state":{"kind":"unpaired"},"account":{"studio":"x"}})",
           R"({"state":{"kind":"unpaired"},"lastServedAt":5})",
       }) {
    EXPECT_FALSE(StatusFromJson(base::Json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace corvantis::control
