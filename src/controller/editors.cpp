// Studio's editors as the controller sees them: their identities (cached for a short
// while), the attestation of a bound editor, which editor shows a target, and the titles by
// which the view helper finds an editor's window.
#include <algorithm>

#include "controller/patterns.h"
#include "controller/sessions.h"
#include "controller/views.h"

namespace corvantis::controller {
namespace {

// How far ahead an attestation may be trusted.
constexpr int64_t kAttestationMs = 60000;

// True when `s` ends with `suffix`; the size check keeps the subtraction from wrapping when
// `suffix` is longer.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Copies the identity's fields into the view, takes the editor's mode as its state, and turns the
// millisecond expiry into whole seconds by truncating division, so 90999 ms becomes 90.
views::attestation attestationView(std::string_view nativeID, const studio::Identity& id, std::string_view mode,
                                   int64_t expiresAtMs) {
  views::attestation a;
  a.nativeID = nativeID;
  a.userID = id.UserID;
  a.placeID = id.PlaceID;
  a.universeID = id.UniverseID;
  a.creatorID = id.CreatorID;
  a.creatorType = id.CreatorType;
  a.state = mode;
  a.expiresAt = expiresAtMs / 1000;
  return a;
}

}  // namespace

// Answers from the cache while the entry is younger than kIdentityTrustMs, else asks Studio and
// stores the answer with the current time. An editor without identity is cached as an empty answer
// too; a failed question stores nothing, so the next call asks again. The lock is not held while
// Studio is asked.
base::Result<std::optional<studio::Identity>> identify(Inside in, const base::Context& ctx, std::string_view nativeID) {
  const std::string key(nativeID);
  // The outer optional tells a cache miss from a cached answer whose inner optional may be empty.
  auto cached = in.Locked([&](records& r, after&) -> std::optional<std::optional<studio::Identity>> {
    auto it = r.identities.find(key);
    // Strictly less: an entry stored at t is used through t + kIdentityTrustMs - 1.
    if (it != r.identities.end() && in.Now() - it->second.at < kIdentityTrustMs) return it->second.id;
    return std::nullopt;
  });
  if (cached) return *cached;
  auto got = in.Studio().Identify(ctx, nativeID);
  if (!got) return base::Fail(got.error());
  // Storing reports the work list afterwards: work descriptions name places by identity.
  in.Locked([&](records& r, after&) { r.identities[key] = identity{in.Now(), *got}; });
  return *got;
}

// Identifies first, so a failing Studio fails the call; an editor that is unlisted or has no
// identity gives an empty answer rather than an error.
base::Result<std::optional<base::Json>> attest(Inside in, const base::Context& ctx, std::string_view nativeID,
                                               int64_t sessionExpiresAt) {
  auto id = identify(in, ctx, nativeID);
  if (!id) return base::Fail(id.error());
  auto open = in.Studio().Studios(ctx);
  if (!open) return base::Fail(open.error());
  auto w = std::find_if(open->begin(), open->end(), [&](const studio::Open& o) { return o.NativeID == nativeID; });
  // The cache can still identify an editor that has since closed, which is why the open list is
  // checked as well.
  if (w == open->end() || !*id) return std::optional<base::Json>();
  // The earlier of the session's end and a minute from now: a session ending in 30999 ms keeps
  // that time, one ending in an hour is cut to now + 60000.
  const int64_t until = std::min(sessionExpiresAt, in.Now() + kAttestationMs);
  return std::optional<base::Json>(base::WriteRecord(attestationView(nativeID, **id, w->Mode, until)));
}

// Returns the first listed editor showing `t`, or an empty string. Windows match by native ID,
// files by exact file name, cloud places by both IDs of each editor's identity; an identify error
// ends the search even if a later editor would match.
base::Result<std::string> find(Inside in, const base::Context& ctx, const std::vector<studio::Open>& open,
                               const target& t) {
  for (const studio::Open& w : open) {
    switch (t.kind) {
      case targetKind::window:
        if (w.NativeID == t.nativeID) return w.NativeID;
        break;
      case targetKind::file:
        if (w.File == t.file) return w.NativeID;
        break;
      case targetKind::cloud: {
        auto id = identify(in, ctx, w.NativeID);
        if (!id) return base::Fail(id.error());
        if (*id && (*id)->PlaceID == t.placeID && (*id)->UniverseID == t.universeID) return w.NativeID;
        break;
      }
    }
  }
  return std::string();
}

// A file target gives its file name without asking Studio; otherwise the listed editor's file or
// cut name, then the identity's name when that is empty or the editor is unlisted, and
// kViewportNotFound when even that is empty.
base::Result<std::string> windowTitle(Inside in, const base::Context& ctx, std::string_view nativeID, const target& t) {
  if (t.kind == targetKind::file) return t.file;
  auto open = in.Studio().Studios(ctx);
  if (!open) return base::Fail(open.error());
  for (const studio::Open& w : *open) {
    if (w.NativeID != nativeID) continue;
    std::string title;
    if (t.kind == targetKind::window) {
      title = w.File;
      if (title.empty()) {
        title = w.Name;
        re2::RE2::Replace(&title, patterns::PlaceIDInTitle(), "");
      }
    } else {
      // Only the target's own place ID is cut: "Obby (placeId: 5)" for place 5 gives "Obby", while
      // "Tower (placeId: 7)" for place 6 stays whole.
      const std::string suffix = " (placeId: " + t.placeID + ")";
      title = endsWith(w.Name, suffix) ? w.Name.substr(0, w.Name.size() - suffix.size()) : w.Name;
    }
    if (!title.empty()) return title;
    break;
  }
  auto id = identify(in, ctx, nativeID);
  if (!id) return base::Fail(id.error());
  if (*id && !(*id)->Name.empty()) return (*id)->Name;
  return base::Fail(kViewportNotFound);
}

// Needs no Studio call: the file, else the name cut at its last " (placeId: " when it ends with
// ")", so "Obby (placeId: x)" gives "Obby" and a trailing space keeps the whole name.
std::string closeTitle(const studio::Open& w) {
  if (!w.File.empty()) return w.File;
  constexpr std::string_view kMark = " (placeId: ";
  if (endsWith(w.Name, ")")) {
    if (const size_t at = w.Name.rfind(kMark); at != std::string::npos) return w.Name.substr(0, at);
  }
  return w.Name;
}

// Strips the extension, then the hex suffix; if that leaves nothing, the extension-stripped name
// is kept, so "-0a1b2c3d.rbxl" gives "-0a1b2c3d".
std::string displayName(std::string_view file) {
  std::string bare(file);
  re2::RE2::Replace(&bare, patterns::Extension(), "");
  std::string name = bare;
  re2::RE2::Replace(&name, patterns::HexSuffix(), "");
  return name.empty() ? bare : name;
}

}  // namespace corvantis::controller
