/*
 * Turns the host's status into the words, tone and suggested action the tray shows. Of picks by
 * the supervisor phase, then running branches on the pairing state and, for a paired host, either
 * workSummary when online with agent work or pairedSummary, whose first matching condition wins.
 * Each work line comes from Line, which names the place and uses the tool table through DeedOf for
 * present or past wording, with Ago for the age. The same idle-within-20-seconds test in atWork
 * drives each line's Active flag and the icon motion from MotionOf.
 */
#include "summary/wording.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "base/timefmt.h"
#include "control/errors.h"

namespace corvantis::summary {
namespace {

using namespace std::chrono_literals;

struct ToolDeed {
  // Up to four tool names per row; unused slots are empty views, which DeedOf skips.
  std::string_view tools[4];
  std::string_view now, done;
};

// The array size has to match the number of rows listed; DeedOf returns the first row that lists a
// tool.
constexpr std::array<ToolDeed, 13> kDeeds{{
    {{"execute_luau", "run_code"}, "Running Luau", "Ran Luau"},
    {{"script_read", "script_grep", "script_search"}, "Reading scripts", "Read scripts"},
    {{"multi_edit"}, "Editing scripts", "Edited scripts"},
    {{"search_game_tree", "inspect_instance", "get_studio_state", "list_roblox_studios"},
     "Looking through the place",
     "Looked through the place"},
    {{"screen_capture", "remote_roblox_studio_desktop_capture"}, "Taking a picture", "Took a picture"},
    {{"video_capture", "remote_roblox_studio_record_screen"}, "Recording", "Recorded"},
    {{"start_stop_play"}, "Playtesting", "Playtested"},
    {{"character_navigation", "user_mouse_input", "user_keyboard_input"}, "Playing the game", "Played the game"},
    {{"get_console_output"}, "Reading the output", "Read the output"},
    {{"generate_mesh"}, "Making a mesh", "Made a mesh"},
    {{"generate_material"}, "Making a material", "Made a material"},
    {{"insert_model", "search_creator_store"}, "Adding a model", "Added a model"},
    {{"remote_roblox_studio_store_image", "remote_roblox_studio_upload_image",
      "remote_roblox_studio_open_cloud_invoke"},
     "Bringing in files",
     "Brought in files"},
}};

// The time the entry's phase or tool began or ended, when it reads as RFC 3339.
std::optional<Time> since(const control::Work& w) {
  if (!w.Since) return std::nullopt;
  auto ms = base::ParseRFC3339(*w.Since);
  // An unparseable time counts as no time, so the line reads as waiting and an idle entry counts
  // as not at work.
  if (!ms) return std::nullopt;
  return Time(std::chrono::milliseconds(*ms));
}

bool atWork(const control::Work& w, Time now) {
  if (w.Phase == control::kPhaseWorking) return true;
  if (w.Phase != control::kPhaseIdle) return false;
  auto t = since(w);
  // An idle entry still counts as at work for 20 seconds after its time: idle since 15 s ago is at
  // work, since 25 s ago is not. Any other phase, such as opening, is not.
  return t && now - *t < 20s;
}

StatusWording make(std::string title, std::string body, Tone tone, std::optional<Primary> primary = std::nullopt) {
  StatusWording w;
  w.Title = std::move(title);
  w.Body = std::move(body);
  w.Tone = tone;
  w.Primary = std::move(primary);
  return w;
}

Primary connect() { return {"Connect to Corvantis", Action::Connect, ""}; }
Primary openStudio(Action a) { return {"Open Studio", a, ""}; }

std::string signInDetail(const std::optional<control::Account>& account) {
  // An empty Roblox name falls back to the generic sentence.
  if (account && account->RobloxName && !account->RobloxName->empty()) {
    return "Sign in to Studio as " + *account->RobloxName + " so your agent works with your places.";
  }
  return "Sign in to Studio with the Roblox account linked to Corvantis so your agent works with your places.";
}

StatusWording workSummary(const control::Status& s, Time now) {
  StatusWording w;
  std::string body;
  for (const auto& entry : s.Work) {
    WorkLine line = Line(entry, now);
    // Lines join with single spaces into one body, for example "Obby: Running Luau. Untitled
    // place: Opening in Studio."
    if (!body.empty()) body += ' ';
    body += line.Place + ": " + line.Doing + ".";
    w.Work.push_back(std::move(line));
  }
  // Any entry at work wins over opening for the title and tone.
  switch (MotionOf(s.Work, now)) {
    case Motion::Opening: w.Title = "Opening Studio", w.Tone = Tone::InProgress; break;
    case Motion::Working: w.Title = "Working", w.Tone = Tone::InProgress; break;
    case Motion::None: w.Title = "Ready", w.Tone = Tone::Good; break;
  }
  w.Body = std::move(body);
  w.Primary = Primary{"Show Studio", Action::ShowStudio, ""};
  w.CanDisconnect = true;
  return w;
}

StatusWording pairedSummary(const control::Status& s) {
  const state::Host& host = s.State.Host;
  const control::StudioReading& studio = s.Studio;
  const bool online = host.Kind == state::kOnline;
  // A missing window count is treated as zero open windows.
  const int64_t open = studio.Open.value_or(0);
  StatusWording w;
  // Branches are tried in order, so an outdated Studio hides every later problem; the Studio
  // checks apply only while the host is online.
  if (online && studio.Outdated) {
    w = make("Update Roblox Studio", "Open Studio once so it updates, then come back.", Tone::Attention,
             openStudio(Action::UpdateStudio));
  } else if (online && !studio.Installed) {
    w = make("Roblox Studio is not installed", "Get Roblox Studio, open it once, then come back.", Tone::Attention,
             Primary{"Get Studio", Action::GetStudio, std::string(kStudioDownloadURL)});
  } else if (online && studio.MCPOff && open <= 0) {
    // MCPOff is only reported with no window open; with a window open, the sign-in checks or a
    // Ready line follow instead.
    w = make("Turn on Studio's MCP server",
             "Open a place in Studio, then click MCP at the bottom right to turn it on. Its dot turns green.",
             Tone::Attention, openStudio(Action::ShowStudio));
  } else if (online && open > 0 && studio.SignIn == control::kSignInSignedOut) {
    w = make("Studio is signed out", signInDetail(s.Account), Tone::Attention);
  } else if (online && open > 0 && studio.SignIn == control::kSignInSomeoneElse) {
    w = make("Studio is signed in as someone else", signInDetail(s.Account), Tone::Attention);
  } else if (online && open <= 0) {
    w = make("Ready", "Your agent opens Studio here when it needs it.", Tone::Good, openStudio(Action::ShowStudio));
  } else if (online && open == 1) {
    w = make("Ready", "Your agent can work in the open Studio.", Tone::Good);
  } else if (online) {
    // Two or more windows: 3 gives "Your agent can work in 3 open Studio windows."
    w = make("Ready", fmt::format("Your agent can work in {} open Studio windows.", open), Tone::Good);
  } else if (host.Kind == state::kWaiting) {
    // Sentence makes the reason a full sentence, or gives its fallback when the reason is blank.
    w = make("Offline", Sentence(host.Reason) + " Trying again shortly.", Tone::Attention);
  } else if (host.Kind == state::kOutdated) {
    w = make("Update Corvantis", "Corvantis changed how computers connect.", Tone::Attention);
    w.NeedsUpdate = true;
  } else if (host.Kind == state::kConnecting) {
    w = make("Connecting", "Reaching Corvantis.", Tone::InProgress);
  } else {
    // Every other host kind of a paired host ends here.
    w = make("Connected", "The host is newer than this app.", Tone::Plain);
  }
  // Every paired wording, whatever its branch, allows disconnecting.
  w.CanDisconnect = true;
  return w;
}

StatusWording running(Time now, const control::Status& s) {
  const state::State& st = s.State;
  if (st.Kind == state::kPairing) {
    if (st.Code) {
      const std::string code = DisplayCode(st.Code->UserCode);
      StatusWording w = make("Your code is " + code, "Check that the page in your browser shows this code, then approve.",
                             Tone::InProgress, Primary{"Open Approval Page", Action::OpenApprovalPage,
                                                       st.Code->VerificationURL});
      w.Code = code;
      w.CanCancel = true;
      return w;
    }
    return make("Connecting", "Asking Corvantis for a code.", Tone::InProgress, Primary{"Cancel", Action::Cancel, ""});
  }
  if (st.Kind == state::kUnpaired) {
    if (st.Why == state::kWhyFailed) {
      return make("Not connected", "Connecting did not finish. Try again.", Tone::Plain, connect());
    }
    if (st.Why == state::kWhyRemoved) {
      return make("Not connected", "This PC was removed from your Corvantis account.", Tone::Attention, connect());
    }
    if (st.Why == state::kWhyCodeGone) {
      return make("Not connected", "The code ran out before it was approved.", Tone::Plain, connect());
    }
    return make("Not connected",
                "Corvantis lets your agent open and work in Roblox Studio on this PC. Connect it to your account to "
                "start.",
                Tone::Plain, connect());
  }
  if (st.Kind == state::kPaired) {
    // Agent work is shown only while online; otherwise pairedSummary describes the host.
    if (st.Host.Kind == state::kOnline && !s.Work.empty()) return workSummary(s, now);
    return pairedSummary(s);
  }
  // A state that is neither pairing, unpaired nor paired.
  StatusWording w = make("Update Corvantis", "The host is newer than this app.", Tone::Attention);
  w.CanDisconnect = true;
  return w;
}

}  // namespace

StatusWording Of(Time now, const View& view) {
  switch (view.phase) {
    case View::Starting: return make("Starting", "Starting Corvantis on this PC.", Tone::InProgress);
    case View::Stopped:
      return make("Not running", "The part of Corvantis that talks to Studio stopped.", Tone::Attention,
                  Primary{"Start Again", Action::StartAgain, ""});
    case View::Running: break;
  }
  // Running without a status yet still reads as starting.
  if (!view.status) return make("Starting", "Starting Corvantis on this PC.", Tone::InProgress);
  return running(now, *view.status);
}

std::string Sentence(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.empty()) return "Corvantis could not be reached.";
  // Only an ASCII lower-case first byte is raised: "timed out" becomes "Timed out."
  if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  const char last = s.back();
  if (last != '.' && last != '!' && last != '?') s += '.';
  return s;
}

WorkLine Line(const control::Work& w, Time now) {
  WorkLine line;
  if (w.Place && !w.Place->empty()) {
    line.Place = *w.Place;
  } else {
    // An unnamed place reads "A place" while opening and "Untitled place" otherwise.
    line.Place = w.Phase == control::kPhaseOpening ? "A place" : "Untitled place";
  }
  std::optional<Deed> deed;
  if (w.Tool && !w.Tool->empty()) deed = DeedOf(*w.Tool);
  if (w.Phase == control::kPhaseOpening) {
    line.Doing = "Opening in Studio";
  } else if (w.Phase == control::kPhaseWorking) {
    line.Doing = deed ? deed->Now : "Working in Studio";
  } else {
    // Idle or any other phase: with both a time and a tool, the past deed and its age, such as
    // "Ran Luau 5 min ago"; otherwise the waiting line.
    auto t = since(w);
    if (t && deed) {
      line.Doing = deed->Done + " " + Ago(std::chrono::duration_cast<std::chrono::milliseconds>(now - *t));
    } else {
      line.Doing = "Open, waiting for your agent";
    }
  }
  // Opening entries always count as active, along with those atWork accepts.
  line.Active = atWork(w, now) || w.Phase == control::kPhaseOpening;
  return line;
}

std::string Ago(std::chrono::milliseconds age) {
  if (age < 1min) return "just now";
  // Ages round down to whole units: 59 s is "just now", 90 s is "1 min ago", 119 min is "1 hr
  // ago".
  if (age >= 1h) return fmt::format("{} hr ago", std::chrono::duration_cast<std::chrono::hours>(age).count());
  return fmt::format("{} min ago", std::chrono::duration_cast<std::chrono::minutes>(age).count());
}

Motion MotionOf(const std::vector<control::Work>& work, Time now) {
  bool opening = false;
  for (const auto& w : work) {
    // The first entry at work returns at once; opening is reported only when no entry is at work.
    if (atWork(w, now)) return Motion::Working;
    opening = opening || w.Phase == control::kPhaseOpening;
  }
  return opening ? Motion::Opening : Motion::None;
}

Motion MotionOfLink(Time now, const View& view) {
  // The link's motion stays none unless the host runs and is paired and online.
  if (view.phase != View::Running || !view.status) return Motion::None;
  const state::State& st = view.status->State;
  if (st.Kind != state::kPaired || st.Host.Kind != state::kOnline) return Motion::None;
  return MotionOf(view.status->Work, now);
}

std::string DisplayCode(std::string_view code) {
  if (code.size() != 8) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

std::string Who(const control::Account& account) {
  // An empty handle falls through to the display name, which is returned even when it is empty.
  if (account.Handle && !account.Handle->empty()) return "@" + *account.Handle;
  if (account.DisplayName) return *account.DisplayName;
  return "";
}

Deed DeedOf(std::string_view tool) {
  for (const auto& d : kDeeds) {
    for (std::string_view t : d.tools) {
      // Empty slots never match, so an empty tool name gets the default wording.
      if (!t.empty() && t == tool) return {std::string(d.now), std::string(d.done)};
    }
  }
  return {"Working in Studio", "Worked in Studio"};
}

std::string Describe(const std::optional<base::Error>& err) {
  if (!err) return "";
  // An error with a code shows its own message as a sentence; only an error without a code is
  // checked for kNotRunning.
  if (!err->code().empty()) return Sentence(err->message());
  if (err->Is(control::kNotRunning)) return "The host is not running.";
  return Sentence(err->message());
}

}  // namespace corvantis::summary
