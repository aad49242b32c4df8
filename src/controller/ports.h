// What the controller holds of the parts outside it: Roblox Studio, the live-view helper
// and the wake relay. Studio is reached through the Studio bridge's one port; the view and
// wake interfaces carry only the operations the controller calls, and their
// implementations live in their own areas.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "studio/port.h"

namespace corvantis::controller {

// Access to Roblox Studio: the one port the controller, the host link and the daemon share.
using StudioPort = studio::Port;

// The live-view helper.
class ViewPort {
 public:
  virtual ~ViewPort() = default;
  // Ends the stream to one viewer peer.
  virtual base::Status Close(std::string_view peer) = 0;
  // With an empty `key`: finds the one top-level Studio editor window titled `title` and
  // gives a key naming that window and its process. With a key: checks that it still names
  // that same window, asks the window to close and gives the key.
  virtual base::Result<std::string> Editor(std::string_view title, std::string_view key) = 0;
  // Whether the window and the process `key` names no longer exist.
  virtual base::Result<bool> EditorGone(std::string_view key) = 0;
};

// The view port's error when no editor window has a title to find it by; its text is its code.
inline const base::Sentinel kViewportNotFound{"viewport_not_found", "viewport_not_found"};

// The wake relay for another computer of the same user.
class WakeHelper {
 public:
  virtual ~WakeHelper() = default;
  // The host id this computer may wake, empty when none.
  virtual std::string Target() = 0;
};

// Errors of the Studio bridge carry the code "studio_" followed by their kind:
// "studio_unavailable", "studio_timeout", "studio_rpc", "studio_stale" or "studio_closed".
// StudioErrorKind finds such an error in `e` or anything it wraps and gives its kind
// ("unavailable", ...), or the empty text for any other error.
std::string_view StudioErrorKind(const base::Error& e);

}  // namespace corvantis::controller
