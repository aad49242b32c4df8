// What the person reads about the host: a pure function from the host's status (or the
// lack of one) to a title, a body, a tone, one suggested action, the pairing code, one
// line per piece of agent work and the flags that shape the tray's menu. `host status`
// prints the same words. Time is always passed in.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/status.h"
#include "state/state.h"

namespace corvantis::summary {

using Time = state::Time;

// The tray icon's colour: plain, good, in progress, needs attention.
enum class Tone { Plain = 0, Good = 1, InProgress = 2, Attention = 3 };

// What the one suggested action does.
enum class Action {
  Connect = 1,           // start pairing, opening the approval page when the code arrives
  Cancel = 2,            // send "cancel_pair"
  OpenApprovalPage = 3,  // open URL
  StartAgain = 4,        // ask the supervisor to restart the host
  ShowStudio = 5,        // start Roblox Studio
  UpdateStudio = 6,      // start Studio's updater
  GetStudio = 7,         // open URL, the Roblox Studio download page
};

struct Primary {
  std::string Label;
  summary::Action Action;
  std::string URL;

  bool operator==(const Primary&) const = default;
};

struct WorkLine {
  std::string Place;
  std::string Doing;
  bool Active = false;

  bool operator==(const WorkLine&) const = default;
};

struct StatusWording {
  std::string Title;
  std::string Body;
  summary::Tone Tone = Tone::Plain;
  std::optional<summary::Primary> Primary;
  std::string Code;  // the pairing code in display form, when one is shown
  bool CanDisconnect = false;
  bool CanCancel = false;
  std::vector<WorkLine> Work;
  bool NeedsUpdate = false;
};

// A notification.
struct Note {
  std::string Title;
  std::string Body;

  bool operator==(const Note&) const = default;
};

// What the agent is doing with a tool, and what it did.
struct Deed {
  std::string Now;
  std::string Done;

  bool operator==(const Deed&) const = default;
};

// The icon's animation.
enum class Motion { None = 0, Opening = 1, Working = 2 };

// Where the host stands as the tray sees it: starting (no status yet), stopped for good,
// or with a status at hand.
struct View {
  enum Phase { Starting = 0, Stopped = 1, Running = 2 };
  Phase phase = Starting;
  std::optional<control::Status> status;  // for Running
};

// The Roblox Studio download page, opened by "Get Studio".
inline constexpr std::string_view kStudioDownloadURL = "https://create.roblox.com/landing";

StatusWording Of(Time now, const View& view);
// One sentence: trimmed, first byte upper-cased, a full stop unless it ends in . ! or ?.
std::string Sentence(std::string_view text);
WorkLine Line(const control::Work& w, Time now);
std::string Ago(std::chrono::milliseconds age);
Motion MotionOf(const std::vector<control::Work>& work, Time now);
Motion MotionOfLink(Time now, const View& view);
// ABCDEFGH as ABCD-EFGH; a code of any other length unchanged.
std::string DisplayCode(std::string_view code);
// "@handle", else the display name, else "".
std::string Who(const control::Account& account);
Deed DeedOf(std::string_view tool);
// The sentence shown for a failed action; empty for none.
std::string Describe(const std::optional<base::Error>& err);

}  // namespace corvantis::summary
