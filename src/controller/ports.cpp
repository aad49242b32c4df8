/*
 * Walks an error and its causes for the first Studio bridge code of a known kind.
 */
#include "controller/ports.h"

namespace corvantis::controller {

std::string_view StudioErrorKind(const base::Error& e) {
  static constexpr std::string_view kKinds[] = {"unavailable", "timeout", "rpc", "stale", "closed"};
  for (const base::Error* p = &e; p != nullptr; p = p->cause()) {
    std::string_view code = p->code();
    if (!code.starts_with("studio_")) continue;
    // Seven is the length of "studio_"; an unknown kind falls through to the next cause.
    code.remove_prefix(7);
    for (std::string_view k : kKinds) {
      if (code == k) return k;
    }
  }
  return {};
}

}  // namespace corvantis::controller
