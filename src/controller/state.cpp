/*
 * Gives the text forms of the controller's state enums and a target's key. Each switch covers
 * every enumerator; the trailing empty string is returned only for a value outside them.
 */
#include "controller/state.h"

namespace corvantis::controller {

std::string target::key() const {
  switch (kind) {
    case targetKind::cloud:
      // For example, place "1" and universe "2" give "cloud:1:2".
      return "cloud:" + placeID + ":" + universeID;
    case targetKind::file:
      // Uses the full path, so same-named files in different folders get different keys.
      return "file:" + path;
    case targetKind::window:
      return "window:" + nativeID;
  }
  return "";
}

std::string_view stateName(stateKind k) {
  switch (k) {
    case stateKind::starting:
      return "starting";
    case stateKind::ready:
      return "ready";
    case stateKind::failed:
      return "failed";
    case stateKind::stopped:
      return "stopped";
  }
  return "";
}

std::string_view opStateName(opState s) {
  switch (s) {
    case opState::dispatched:
      return "dispatched";
    case opState::succeeded:
      return "succeeded";
    case opState::failed:
      return "failed";
  }
  return "";
}

}  // namespace corvantis::controller
