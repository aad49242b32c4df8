/*
 * Tests the tray Model by feeding it hand-built statuses and links and checking both the Reaction
 * and the fields it leaves behind. The helpers wrap each state in a status with Studio marked
 * installed. Many tests rely on call order: a first GotStatus gives the model a previous state,
 * then the change under test follows.
 */
#include "summary/model.h"

#include <gtest/gtest.h>

namespace corvantis::summary {
namespace {

using namespace std::chrono_literals;

control::Status withState(state::State st) {
  control::Status s;
  s.State = std::move(st);
  s.Studio.Installed = true;
  return s;
}

control::Status pairingCode(std::string code = "ABCDEFGH") {
  return withState(state::NewPairing("https://svc.example", state::PairCode{code, "https://svc.example/a", {}}));
}
control::Status pairingNoCode() { return withState(state::NewPairing("https://svc.example")); }
control::Status online() { return withState(state::NewPaired("https://svc.example", "h1", state::Online({}))); }
control::Status connecting() { return withState(state::NewPaired("https://svc.example", "h1", state::Connecting(0))); }
control::Status unpaired(std::string_view why) { return withState(state::NewUnpaired(why)); }

TEST(TrayModel, CodeNoteOnlyOnTheChangeIntoAShownCode) {
  Model m;
  // Even a coded pairing, the case that notifies after a change, stays silent as a first status.
  EXPECT_FALSE(m.GotStatus(pairingCode()).Note) << "no previous state: no note";
  Model m2;
  m2.GotStatus(unpaired(state::kWhyNew));
  // Pairing without a code is not a change into a shown code, so this step is silent too.
  EXPECT_FALSE(m2.GotStatus(pairingNoCode()).Note);
  auto r = m2.GotStatus(pairingCode());
  ASSERT_TRUE(r.Note);
  // DisplayCode splits the eight-character code into two groups of four.
  EXPECT_EQ(*r.Note, (Note{"Your code is ABCD-EFGH", "Check that the page in your browser shows this code, then approve."}));
  EXPECT_FALSE(m2.GotStatus(pairingCode()).Note) << "the same code again";
  EXPECT_TRUE(r.Healthy);
}

TEST(TrayModel, RemovalNoteOnlyFromPairedToRemoved) {
  Model fresh;
  // Removal is only noted when the previous state was paired.
  EXPECT_FALSE(fresh.GotStatus(unpaired(state::kWhyRemoved)).Note) << "a host that starts up removed";
  Model m;
  m.GotStatus(online());
  auto r = m.GotStatus(unpaired(state::kWhyRemoved));
  ASSERT_TRUE(r.Note);
  EXPECT_EQ(r.Note->Title, "This PC was removed");
  // Back to online, then an unpair for another reason: only kWhyRemoved gives the removal note.
  m.GotStatus(online());
  EXPECT_FALSE(m.GotStatus(unpaired(state::kWhyUnpaired)).Note);
}

TEST(TrayModel, ConnectedNoteAfterPairingReplacesOthers) {
  Model m;
  m.GotStatus(unpaired(state::kWhyNew));
  m.GotStatus(pairingCode());
  // The step from pairing to paired sets the promise even though no note is shown yet.
  EXPECT_FALSE(m.GotStatus(connecting()).Note);  // paired, but neither account nor online yet
  EXPECT_TRUE(m.owesConnected);
  auto s = online();
  s.Account = control::Account{};
  s.Account->Handle = "ana";
  s.Studio.MCPOff = true;
  // Online with an account and MCPOff together: the Connected note takes the slot and the MCP note
  // is held back.
  auto r = m.GotStatus(s);
  ASSERT_TRUE(r.Note);
  EXPECT_EQ(*r.Note, (Note{"Connected as @ana", "Your agent can now work in Studio on this PC."}));
  EXPECT_FALSE(m.owesConnected);
  EXPECT_FALSE(m.toldMCPOff) << "the MCP note yields to the connected note";
  // The same status again: the promise is spent, so the held-back MCP note appears now.
  r = m.GotStatus(s);
  ASSERT_TRUE(r.Note);
  EXPECT_EQ(r.Note->Title, "Turn on Studio's MCP server");

  Model plain;
  // plain has no previous state before pairing; the step into online alone sets and pays the
  // promise, and without an account the title is bare.
  plain.GotStatus(pairingNoCode());
  r = plain.GotStatus(online());
  ASSERT_TRUE(r.Note);
  EXPECT_EQ(r.Note->Title, "Connected");

  Model failed;
  failed.GotStatus(pairingCode());
  failed.GotStatus(connecting());
  EXPECT_TRUE(failed.owesConnected);
  // Leaving paired while the note is owed drops it silently.
  EXPECT_FALSE(failed.GotStatus(unpaired(state::kWhyUnpaired)).Note);
  EXPECT_FALSE(failed.owesConnected);
}

TEST(TrayModel, MCPOffNoteOncePerEpisode) {
  Model m;
  auto off = online();
  off.Studio.MCPOff = true;
  EXPECT_EQ(m.GotStatus(off).Note->Title, "Turn on Studio's MCP server");
  // A repeat of the off status stays quiet; a status with MCP on ends the episode.
  EXPECT_FALSE(m.GotStatus(off).Note);
  m.GotStatus(online());
  EXPECT_TRUE(m.GotStatus(off).Note) << "a new episode";
  auto connectingOff = connecting();
  connectingOff.Studio.MCPOff = true;
  Model n;
  // A fresh model on a first status still gets no MCP note while connecting.
  EXPECT_FALSE(n.GotStatus(connectingOff).Note) << "only while online";
}

TEST(TrayModel, UpdateLookAndApprovalPage) {
  Model m;
  auto outdated = withState(state::NewPaired("https://svc.example", "h1", state::Outdated(2)));
  // The first outdated status asks for a check even with no previous state; the repeat does not.
  EXPECT_TRUE(m.GotStatus(outdated).CheckUpdate);
  EXPECT_FALSE(m.GotStatus(outdated).CheckUpdate);

  Model p;
  p.GotStatus(unpaired(state::kWhyNew));
  auto r = p.GotURL(kConnectLink);
  EXPECT_TRUE(r.AskPair);
  EXPECT_TRUE(p.openPageForNextCode);
  // A pairing without a code keeps openPageForNextCode set; the coded pairing opens the page and
  // clears it.
  EXPECT_FALSE(p.GotStatus(pairingNoCode()).OpenPage);
  EXPECT_EQ(p.GotStatus(pairingCode()).OpenPage, "https://svc.example/a");
  EXPECT_FALSE(p.openPageForNextCode);
  EXPECT_FALSE(p.GotStatus(pairingCode()).OpenPage);
  // Set by hand so that the next status, which is not pairing, shows the flag being cleared.
  p.openPageForNextCode = true;
  p.GotStatus(online());
  EXPECT_FALSE(p.openPageForNextCode) << "cleared outside pairing";
}

TEST(TrayModel, LinkStep) {
  const char* other[] = {"corvantis://studio-host/other", "https://studio-host/connect", "corvantis:/connect",
                         "corvantis://elsewhere/connect", "not a link"};
  // Rejected in turn: wrong path, wrong scheme, one slash instead of two, wrong host, no scheme.
  for (const char* link : other) EXPECT_FALSE(IsConnectLink(link)) << link;
  // Accepted: a plain link, an upper-case scheme with a query, and a percent-escaped path.
  for (const char* link : {"corvantis://studio-host/connect", "CORVANTIS://studio-host/connect?from=web",
                           "corvantis://studio-host/%63onnect"}) {
    EXPECT_TRUE(IsConnectLink(link)) << link;
  }

  Model m;
  m.GotStatus(pairingCode());
  EXPECT_EQ(m.GotURL(kConnectLink).OpenPage, "https://svc.example/a");
  m.GotStatus(pairingNoCode());
  Reaction r = m.GotURL(kConnectLink);
  // Pairing without a code gives an empty reaction, since there is no page to open yet.
  EXPECT_FALSE(r.OpenPage || r.AskPair || r.ShowMenu);
  m.GotStatus(online());
  EXPECT_TRUE(m.GotURL(kConnectLink).ShowMenu);
  // A non-connect link shows the menu whatever the state.
  EXPECT_TRUE(m.GotURL("corvantis://studio-host/other").ShowMenu);
  m.actionError = "Pairing failed.";
  m.GotStatus(unpaired(state::kWhyFailed));
  // An unpaired status with any reason asks to pair and clears the last action error.
  EXPECT_TRUE(m.GotURL(kConnectLink).AskPair);
  EXPECT_EQ(m.actionError, "");
}

TEST(TrayModel, ConnectLinkBeforeAnyStatusIsHandledWithTheFirst) {
  Model m;
  Reaction early = m.GotURL(kConnectLink);
  EXPECT_FALSE(early.AskPair || early.ShowMenu || early.OpenPage);
  // No status yet, so the link is parked rather than answered.
  EXPECT_EQ(m.waitingURL, std::string(kConnectLink));
  // The first status replays the parked link; the state is unpaired, so the reaction asks to pair.
  Reaction r = m.GotStatus(unpaired(state::kWhyNew));
  EXPECT_TRUE(r.AskPair);
  EXPECT_FALSE(m.waitingURL);
  EXPECT_TRUE(m.openPageForNextCode);

  // After a reconnection the link waits for the next first status again.
  m.Disconnected();
  // Disconnected dropped the status, so this link parks; Connected arms the replay, and the online
  // status then shows the menu.
  m.GotURL(kConnectLink);
  m.Connected();
  EXPECT_TRUE(m.GotStatus(online()).ShowMenu);
}

}  // namespace
}  // namespace corvantis::summary
