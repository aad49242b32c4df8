// The host's save-draft tool: saves the place open in the session's editor, but only when
// that editor is still signed in to the session's account and still shows the session's
// place, so that a save never lands on another account's or another place's copy.
#include <algorithm>

#include "controller/operations.h"
#include "controller/sessions.h"
#include "controller/studio_answers.h"

namespace corvantis::controller {
namespace {

studio::ToolResult refused() { return failedResult(R"({"status":"Refused"})"); }

// What the save checks against, read under the lock.
struct facts {
  std::string authorityMode;
  std::string robloxUserID;
  controller::target target;
};

}  // namespace

base::Result<studio::ToolResult> saveDraft(Inside in, const call& c) {
  auto f = in.Locked([&](records& r, after&) -> std::optional<facts> {
    const session* s = r.sessions.get(c.sessionID);
    if (s == nullptr) return std::nullopt;
    return facts{s->authorityMode, s->robloxUserID, s->target};
  });
  if (!f || f->authorityMode != kFullStudio) return refused();

  // The checks end with the call's limit; the save itself is bounded by the limit alone.
  const base::Context ctx = in.Background().WithTimeout(c.limit);
  auto id = identify(in, ctx, c.nativeID);
  if (!id || !*id || (*id)->UserID != f->robloxUserID) return refused();
  const target& t = f->target;
  if (t.kind == targetKind::cloud && ((*id)->PlaceID != t.placeID || (*id)->UniverseID != t.universeID)) {
    return refused();
  }
  if (t.kind == targetKind::file) {
    auto open = in.Studio().Studios(ctx);
    if (!open) return refused();
    auto w = std::find_if(open->begin(), open->end(), [&](const studio::Open& o) { return o.NativeID == c.nativeID; });
    if (w == open->end() || w->File != t.file) return refused();
  }

  const bool still = in.Locked([&](records& r, after&) {
    const int64_t now = in.Now();
    const session* s = granted(r, now, c.authorization, c.sessionID);
    return s != nullptr && (s->state.kind == stateKind::starting || s->state.kind == stateKind::ready) &&
           now < s->expiresAt && s->state.nativeID == c.nativeID && !s->closeBusy;
  });
  if (!still) return refused();

  auto saved = in.Studio().Call(in.Background(), "save_place", {{"studio_id", base::Value::String(c.nativeID)}}, c.limit);
  if (!saved) return base::Fail(saved.error());
  return draftReceipt(*saved);
}

}  // namespace corvantis::controller
