/*
 * Provides two session checks shared by the route groups and installs those groups. lookupSession
 * takes the controller lock itself. readyAt needs the caller to hold it and checks existence, then
 * generation, then readiness and expiry.
 */
#include "controller/sessions.h"

#include "controller/answers.h"

namespace corvantis::controller {

base::Status lookupSession(Inside in, std::string_view id) {
  const bool known = in.Locked([&](records& r, after&) { return r.sessions.get(id) != nullptr; });
  if (!known) return base::Fail(reject(404, "not_found"));
  return base::Ok();
}

base::Result<session*> readyAt(records& r, int64_t now, std::string_view id, int64_t expected) {
  session* s = r.sessions.get(id);
  if (s == nullptr) return base::Fail(reject(404, "not_found"));
  // Generation is checked before readiness, so a stale request gets stale_generation even if the
  // session has also expired.
  if (s->generation != expected) return base::Fail(reject(409, "stale_generation", s->id));
  if (s->state.kind != stateKind::ready || now >= s->expiresAt) {
    return base::Fail(reject(409, "session_not_ready", s->id));
  }
  return s;
}

// Calls each group's installer in this fixed order.
void InstallSessions(Controller& c) {
  InstallResources(c);
  InstallLifecycle(c);
  InstallLeases(c);
  InstallOperations(c);
}

}  // namespace corvantis::controller
