/*
 * Table-driven tests of the summary wording, which turns a view (controller kind plus
 * control::Status) into a StatusWording with title, body, tone, primary action, flags and code.
 * rows() builds the expected fields for each case, and EveryRowOfOf compares every field against
 * Of. Other tests check three things: the per-place lines Line gives for work entries, how work
 * entries take over the Ready wording only while the link is online, and the small text helpers.
 * All ages and deadlines are measured against the fixed kNow, which every call receives
 * explicitly, so the texts are the same on each run.
 */
#include "summary/wording.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "control/errors.h"

namespace corvantis::summary {
namespace {

using namespace std::chrono_literals;
using state::Time;

// A fixed instant handed to Of, Line, MotionOf and MotionOfLink instead of a clock, so every "ago"
// text and deadline built from it is stable.
const Time kNow = Time(std::chrono::milliseconds(1738314307042));

// Gives the ISO text for d before kNow, the form Work.Since holds; isoAgo(3min) makes Line say "3
// min ago".
std::string isoAgo(std::chrono::milliseconds d) { return base::ISO(kNow - d); }

// Base status for paired rows: the given host state with Studio marked installed, so Studio checks
// fire only where a row clears that flag.
control::Status paired(state::Host host) {
  control::Status s;
  s.State = state::NewPaired("https://svc.example", "h1", host);
  s.Studio.Installed = true;
  return s;
}

// Only Running views carry a status to word; the Starting and Stopped rows pass an empty status
// and are decided by the view kind alone.
View running(control::Status s) { return View{View::Running, std::move(s)}; }

// Expected StatusWording fields for one case; the defaults (no primary, all flags false, empty
// code) let a row list only what differs.
struct Row {
  std::string name;
  View view;
  std::string title, body;
  Tone tone;
  std::optional<Primary> primary = std::nullopt;
  bool canDisconnect = false, canCancel = false, needsUpdate = false;
  std::string code = "";
};

std::vector<Row> rows() {
  std::vector<Row> r;
  const Primary connect{"Connect to Corvantis", Action::Connect, ""};
  r.push_back({"starting", View{View::Starting, {}}, "Starting", "Starting Corvantis on this PC.", Tone::InProgress, {}});
  r.push_back({"stopped", View{View::Stopped, {}}, "Not running", "The part of Corvantis that talks to Studio stopped.",
               Tone::Attention, Primary{"Start Again", Action::StartAgain, ""}});

  control::Status pairing;
  pairing.State = state::NewPairing("https://svc.example",
                                    state::PairCode{"ABCDEFGH", "https://svc.example/activate", kNow + 10min});
  // The eight-letter code shows split as ABCD-EFGH in both the title and Code, the approval URL
  // becomes the primary target, CanCancel is set and CanDisconnect is not, since nothing is paired
  // yet.
  r.push_back({"pairing with code", running(pairing), "Your code is ABCD-EFGH",
               "Check that the page in your browser shows this code, then approve.", Tone::InProgress,
               Primary{"Open Approval Page", Action::OpenApprovalPage, "https://svc.example/activate"}, false, true,
               false, "ABCD-EFGH"});
  // The same pairing without a code falls back to "Connecting" with a Cancel primary, and
  // CanCancel stays false.
  pairing.State.Code.reset();
  r.push_back({"pairing without code", running(pairing), "Connecting", "Asking Corvantis for a code.", Tone::InProgress,
               Primary{"Cancel", Action::Cancel, ""}});

  // Each unpaired reason picks its own body and tone; removal is the only one with Attention, and
  // new and cancelled share the same introduction.
  const std::pair<std::string_view, std::pair<std::string, Tone>> whys[] = {
      {state::kWhyFailed, {"Connecting did not finish. Try again.", Tone::Plain}},
      {state::kWhyRemoved, {"This PC was removed from your Corvantis account.", Tone::Attention}},
      {state::kWhyCodeGone, {"The code ran out before it was approved.", Tone::Plain}},
      {state::kWhyNew,
       {"Corvantis lets your agent open and work in Roblox Studio on this PC. Connect it to your account to start.",
        Tone::Plain}},
      {state::kWhyCancelled,
       {"Corvantis lets your agent open and work in Roblox Studio on this PC. Connect it to your account to start.",
        Tone::Plain}},
  };
  for (const auto& [why, text] : whys) {
    control::Status s;
    s.State = state::NewUnpaired(why);
    r.push_back({"unpaired " + std::string(why), running(s), "Not connected", text.first, text.second, connect});
  }

  const Primary openStudio{"Open Studio", Action::ShowStudio, ""};
  auto online = state::Online(kNow - 1h);
  // Paired summary rows, in their order of precedence: each case also meets the later conditions.
  {
    // Each step below clears only the condition that decided the row before it, so the next lower
    // case wins; changing the order of the mutations changes which branch each row reaches.
    auto s = paired(online);
    // Outdated wins even though Studio is also marked not installed with MCP off.
    s.Studio.Outdated = true;
    s.Studio.Installed = false;
    s.Studio.MCPOff = true;
    r.push_back({"studio outdated", running(s), "Update Roblox Studio", "Open Studio once so it updates, then come back.",
                 Tone::Attention, Primary{"Open Studio", Action::UpdateStudio, ""}, true});
    s.Studio.Outdated = false;
    r.push_back({"studio missing", running(s), "Roblox Studio is not installed",
                 "Get Roblox Studio, open it once, then come back.", Tone::Attention,
                 Primary{"Get Studio", Action::GetStudio, std::string(kStudioDownloadURL)}, true});
    s.Studio.Installed = true;
    // With the open-editor count unknown, MCP being off decides the row.
    s.Studio.Open.reset();
    r.push_back({"mcp off, open unknown", running(s), "Turn on Studio's MCP server",
                 "Open a place in Studio, then click MCP at the bottom right to turn it on. Its dot turns green.",
                 Tone::Attention, openStudio, true});
    // Two open editors: the sign-in state is checked before MCP off is considered.
    s.Studio.Open = 2;
    s.Studio.SignIn = std::string(control::kSignInSignedOut);
    s.Account = control::Account{};
    s.Account->RobloxName = "builder_ana";
    // The signed-out body names the linked account's RobloxName and offers no primary action.
    r.push_back({"signed out", running(s), "Studio is signed out",
                 "Sign in to Studio as builder_ana so your agent works with your places.", Tone::Attention, {}, true});
    s.Studio.SignIn = std::string(control::kSignInSomeoneElse);
    s.Account.reset();
    r.push_back({"someone else", running(s), "Studio is signed in as someone else",
                 "Sign in to Studio with the Roblox account linked to Corvantis so your agent works with your places.",
                 Tone::Attention, {}, true});
    s.Studio.SignIn = std::string(control::kSignInTheirs);
    // Signed in as the linked account with two editors reads Ready, even though MCPOff is still
    // true.
    r.push_back({"mcp off but two editors open", running(s), "Ready", "Your agent can work in 2 open Studio windows.",
                 Tone::Good, {}, true});
    s.Studio.MCPOff = false;
    s.Studio.Open = 1;
    r.push_back({"one editor", running(s), "Ready", "Your agent can work in the open Studio.", Tone::Good, {}, true});
    // Zero editors gives Ready with Open Studio offered as the primary action.
    s.Studio.Open = 0;
    s.Studio.SignIn = std::string(control::kSignInSignedOut);  // sign-in only matters with editors open
    r.push_back({"no editor", running(s), "Ready", "Your agent opens Studio here when it needs it.", Tone::Good,
                 openStudio, true});
  }
  // The wait's error text goes through Sentence ("connection refused" becomes "Connection
  // refused.") before the retry note.
  r.push_back({"waiting", running(paired(state::Waiting(3, kNow + 10s, "connection refused"))), "Offline",
               "Connection refused. Trying again shortly.", Tone::Attention, {}, true});
  // An outdated link is the only row that sets NeedsUpdate.
  r.push_back({"outdated", running(paired(state::Outdated(2))), "Update Corvantis",
               "Corvantis changed how computers connect.", Tone::Attention, {}, true, false, true});
  r.push_back({"connecting", running(paired(state::Connecting(0))), "Connecting", "Reaching Corvantis.",
               Tone::InProgress, {}, true});
  state::Host hibernating;
  hibernating.Kind = "hibernating";
  // A host kind the wording does not know still reads Connected, with Plain tone.
  r.push_back({"unknown host kind", running(paired(hibernating)), "Connected",
               "The host is newer than this app.", Tone::Plain, {}, true});
  control::Status future;
  future.State.Kind = "dormant";
  // An unknown state kind instead asks for an update with Attention tone.
  r.push_back({"unknown state kind", running(future), "Update Corvantis", "The host is newer than this app.",
               Tone::Attention, {}, true});
  return r;
}

// SCOPED_TRACE tags any failure with the row name; no row sets Work, so each wording must carry
// none.
TEST(StatusWording, EveryRowOfOf) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    StatusWording w = Of(kNow, row.view);
    EXPECT_EQ(w.Title, row.title);
    EXPECT_EQ(w.Body, row.body);
    EXPECT_EQ(w.Tone, row.tone);
    EXPECT_EQ(w.Primary, row.primary);
    EXPECT_EQ(w.CanDisconnect, row.canDisconnect);
    EXPECT_EQ(w.CanCancel, row.canCancel);
    EXPECT_EQ(w.NeedsUpdate, row.needsUpdate);
    EXPECT_EQ(w.Code, row.code);
    EXPECT_TRUE(w.Work.empty());
  }
}

// Builds one work entry; the place defaults to "Obby", and passing "" or nullopt exercises the
// place fallbacks.
control::Work work(std::string phase, std::optional<std::string> tool, std::optional<std::string> since,
                   std::optional<std::string> place = "Obby") {
  control::Work w;
  w.Place = std::move(place);
  w.Phase = std::move(phase);
  w.Tool = std::move(tool);
  w.Since = std::move(since);
  return w;
}

TEST(StatusWording, WorkLines) {
  struct Case {
    control::Work w;
    std::string place, doing;
    bool active;
  };
  // An idle entry with a tool and a parsable Since gives the past deed plus Ago text; Ago rounds
  // down (2 hr 10 min gives "2 hr ago"). Active holds up to 19 s and not at 20 s. An unknown tool
  // gets the generic deed, and an unparsable Since gives the waiting text. An empty place reads
  // "Untitled place", while a missing one reads "A place" when opening and "Untitled place" when
  // idle.
  const Case cases[] = {
      {work("idle", "script_grep", isoAgo(3min)), "Obby", "Read scripts 3 min ago", false},
      {work("idle", "script_grep", isoAgo(59s)), "Obby", "Read scripts just now", false},
      {work("idle", "script_grep", isoAgo(2h + 10min)), "Obby", "Read scripts 2 hr ago", false},
      {work("idle", "execute_luau", isoAgo(19s)), "Obby", "Ran Luau just now", true},
      {work("idle", "execute_luau", isoAgo(20s)), "Obby", "Ran Luau just now", false},
      {work("idle", "mystery_tool", "2025-01-31T10:00:06.5+01:00"), "Obby", "Worked in Studio 5 min ago", false},
      {work("idle", std::nullopt, isoAgo(5s)), "Obby", "Open, waiting for your agent", true},
      {work("idle", "script_read", "not a time"), "Obby", "Open, waiting for your agent", false},
      {work("working", "mystery_tool", std::nullopt), "Obby", "Working in Studio", true},
      {work("working", "screen_capture", std::nullopt), "Obby", "Taking a picture", true},
      {work("working", std::nullopt, std::nullopt, ""), "Untitled place", "Working in Studio", true},
      {work("opening", std::nullopt, std::nullopt, std::nullopt), "A place", "Opening in Studio", true},
      {work("idle", std::nullopt, std::nullopt, std::nullopt), "Untitled place", "Open, waiting for your agent", false},
  };
  for (const auto& c : cases) {
    WorkLine l = Line(c.w, kNow);
    EXPECT_EQ(l.Place, c.place);
    // Printing Since on failure shows which case broke.
    EXPECT_EQ(l.Doing, c.doing) << c.w.Since.value_or("-");
    EXPECT_EQ(l.Active, c.active) << c.doing;
  }
}

TEST(StatusWording, WorkSummaryAndMotion) {
  auto s = paired(state::Online(kNow - 1h));
  // One entry active (19 s ago) plus one opening gives "Working", with a body that joins "Place:
  // Doing." for each entry in order.
  s.Work = {work("idle", "execute_luau", isoAgo(19s)), work("opening", std::nullopt, std::nullopt, "Racer")};
  StatusWording w = Of(kNow, running(s));
  EXPECT_EQ(w.Title, "Working");
  EXPECT_EQ(w.Tone, Tone::InProgress);
  EXPECT_EQ(w.Body, "Obby: Ran Luau just now. Racer: Opening in Studio.");
  EXPECT_EQ(w.Primary, (Primary{"Show Studio", Action::ShowStudio, ""}));
  EXPECT_TRUE(w.CanDisconnect);
  ASSERT_EQ(w.Work.size(), 2u);
  EXPECT_EQ(MotionOfLink(kNow, running(s)), Motion::Working);

  s.Work[0].Since = isoAgo(20s);  // no longer at work: the opening entry decides
  // With no active entry left, the opening entry sets the title "Opening Studio" and the Opening
  // motion.
  EXPECT_EQ(Of(kNow, running(s)).Title, "Opening Studio");
  EXPECT_EQ(MotionOf(s.Work, kNow), Motion::Opening);
  s.Work.pop_back();
  // Only the inactive entry remains, so the wording returns to Ready with Good tone and no motion.
  w = Of(kNow, running(s));
  EXPECT_EQ(w.Title, "Ready");
  EXPECT_EQ(w.Tone, Tone::Good);
  EXPECT_EQ(MotionOf(s.Work, kNow), Motion::None);

  // Work only shows while online; otherwise the link's state speaks.
  s.State.Host = state::Connecting(1);
  // Off the Online state, the link's own wording replaces the work summary.
  EXPECT_EQ(Of(kNow, running(s)).Title, "Connecting");
  s.Work[0].Phase = "working";
  // Even a working entry gives no motion while the link is not online, and a Starting view gives
  // none either.
  EXPECT_EQ(MotionOfLink(kNow, running(s)), Motion::None);
  EXPECT_EQ(MotionOfLink(kNow, View{View::Starting, {}}), Motion::None);
}

TEST(StatusWording, SmallHelpers) {
  // Sentence trims, capitalizes the first letter and adds a period unless the text already ends in
  // "!" or "?"; blank input gets a fixed fallback.
  EXPECT_EQ(Sentence("connection refused"), "Connection refused.");
  EXPECT_EQ(Sentence("  stop!  "), "Stop!");
  EXPECT_EQ(Sentence("why?"), "Why?");
  EXPECT_EQ(Sentence(" \t "), "Corvantis could not be reached.");
  // Only an eight-character code is split four and four; seven characters pass through unchanged.
  EXPECT_EQ(DisplayCode("ABCDEFGH"), "ABCD-EFGH");
  EXPECT_EQ(DisplayCode("ABCDEFG"), "ABCDEFG");
  // Below 60 s the text is "just now", whole minutes run up to 59, then the text counts hours.
  EXPECT_EQ(Ago(59s), "just now");
  EXPECT_EQ(Ago(60s), "1 min ago");
  EXPECT_EQ(Ago(59min + 59s), "59 min ago");
  EXPECT_EQ(Ago(1h), "1 hr ago");

  control::Account a;
  // Who is empty with neither name set, and prefers "@" plus Handle over DisplayName.
  EXPECT_EQ(Who(a), "");
  a.DisplayName = "Ana";
  EXPECT_EQ(Who(a), "Ana");
  a.Handle = "ana";
  EXPECT_EQ(Who(a), "@ana");

  // DeedOf gives a present and a past wording for each tool; an empty or unknown name gets the
  // generic pair.
  EXPECT_EQ(DeedOf("run_code"), (Deed{"Running Luau", "Ran Luau"}));
  EXPECT_EQ(DeedOf("remote_roblox_studio_open_cloud_invoke"), (Deed{"Bringing in files", "Brought in files"}));
  EXPECT_EQ(DeedOf(""), (Deed{"Working in Studio", "Worked in Studio"}));

  // Describe gives "" for no error and runs a message through Sentence; kNotRunning maps to a
  // fixed sentence even when wrapped.
  EXPECT_EQ(Describe(std::nullopt), "");
  EXPECT_EQ(Describe(base::Error("already_paired", "this computer is already paired")),
            "This computer is already paired.");
  EXPECT_EQ(Describe(base::Error(control::kNotRunning)), "The host is not running.");
  EXPECT_EQ(Describe(base::Error::Wrap("dial", base::Error(control::kNotRunning))), "The host is not running.");
  EXPECT_EQ(Describe(base::Error("pipe broke")), "Pipe broke.");
}

}  // namespace
}  // namespace corvantis::summary
