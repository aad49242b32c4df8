// The tray's small status model: decides when a status change deserves a notification,
// when the approval page opens, and what the connect link does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/status.h"
#include "state/state.h"
#include "summary/wording.h"

namespace corvantis::summary {

// The connect link handed to the tray: corvantis://studio-host/connect.
inline constexpr std::string_view kConnectLink = "corvantis://studio-host/connect";

// What the tray does in answer to a status or a link.
struct Reaction {
  std::optional<std::string> OpenPage;  // a page to open in the browser
  std::optional<summary::Note> Note;    // a notification to show
  bool AskPair = false;                 // ask the host to pair
  bool ShowMenu = false;                // show the menu at the icon
  bool Healthy = false;                 // the host is healthy (a status arrived)
  bool CheckUpdate = false;             // look for an update now
};

// True for a link whose scheme is "corvantis", host "studio-host" and path "/connect".
bool IsConnectLink(std::string_view link);

class Model {
 public:
  // Fields the tray reads and sets (its menu, the supervisor, updates).
  std::optional<control::Status> status;  // the last status; none while not connected to the host
  View::Phase phase = View::Starting;      // the supervisor's last phase
  std::optional<state::State> before;      // the state of the previous status
  std::string actionError;                 // the sentence of the last failed menu action
  bool openPageForNextCode = false;
  std::optional<std::string> waitingURL;   // a link to handle once the first status has arrived
  bool welcomed = false;
  bool update = false;                     // a downloaded update waits to be installed
  bool checking = false;                   // an update check asked for from the menu runs
  bool owesConnected = false;
  bool toldMCPOff = false;

  // The connection to the host was (re)made: the next status is the first of it.
  void Connected();
  // The connection to the host is gone: no status until the next one.
  void Disconnected();

  // The status step.
  Reaction GotStatus(const control::Status& s);
  // The link step.
  Reaction GotURL(std::string_view link);

  View view() const;

 private:
  bool firstSinceConnect_ = true;
};

}  // namespace corvantis::summary
