// Reading what Studio answers about its open editors and an editor's identity.
#include <string>
#include <string_view>

#include "base/text.h"
#include "studio/errors.h"
#include "studio/port.h"

namespace corvantis::studio {
namespace {

// ReadIdentity cuts names longer than this many code points. Counting code points rather than
// bytes keeps multi-byte characters whole.
constexpr size_t kMaxNameCodePoints = 200;

// Returns the string at `key`, or empty when the member is missing or is not a string, so callers
// cannot tell those cases from an empty string.
std::string stringMember(const base::Value& object, std::string_view key) {
  const base::Value* v = object.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// The first `n` code points of `s`; a sequence is never split (a byte that begins no valid
// sequence counts as one).
std::string firstCodePoints(const std::string& s, size_t n) {
  size_t pos = 0;
  // Each step moves past one sequence. For "aé" with n = 1, pos stops at 1 and the result is "a".
  // The loop also stops at the end, so a shorter string comes back whole.
  for (size_t count = 0; count < n && pos < s.size(); ++count) pos += base::DecodeRune(s, pos).len;
  return s.substr(0, pos);
}

}  // namespace

// True only for 1 to 20 ASCII digits; a sign, a blank or any other character fails.
bool DecimalID(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Builds a JSON object with the keys ReadIdentity reads. Each id goes through tostring, so it
// arrives as a JSON string, which stringMember requires.
const std::string_view kIdentityScript =
    "local s = game:GetService(\"StudioService\")\n"
    "return game:GetService(\"HttpService\"):JSONEncode({\n"
    "\tuserId = tostring(s:GetUserId()),\n"
    "\tplaceId = tostring(game.PlaceId),\n"
    "\tuniverseId = tostring(game.GameId),\n"
    "\tcreatorId = tostring(game.CreatorId),\n"
    "\tcreatorType = game.CreatorType.Name,\n"
    "\tname = game.Name,\n"
    "})\n";

base::Result<std::vector<Open>> ReadEditors(const ToolResult& r) {
  auto noEditors = [] { return base::Fail(MakeError(kRPC, std::string(kNoEditors))); };
  if (r.IsError()) return noEditors();
  auto answer = base::Value::Parse(r.Text());
  if (!answer || !answer->IsObject()) return noEditors();
  const base::Value* studios = answer->Find("studios");
  if (studios == nullptr || !studios->IsArray()) return noEditors();
  // Every element is checked before any is read. A wrong-typed element anywhere therefore makes
  // the whole list unreadable, even after an element that lacks an id.
  for (const base::Value& e : studios->AsArray()) {
    if (!e.IsObject() && !e.IsNull()) return noEditors();
  }
  std::vector<Open> out;
  out.reserve(studios->AsArray().size());
  for (const base::Value& e : studios->AsArray()) {
    // A missing, non-string or empty id fails with kUnidentifiedEditor; per the tests, so does a
    // null element.
    const base::Value* id = e.Find("id");
    if (id == nullptr || !id->IsString() || id->AsString().empty()) {
      return base::Fail(MakeError(kRPC, std::string(kUnidentifiedEditor)));
    }
    Open o;
    o.NativeID = id->AsString();
    const base::Value* mode = e.Find("mode");
    // A missing or non-string mode, or "edit" in any casing, gives "edit". Every other string
    // gives "play", so "run" and "PLAY" both read as play.
    o.Mode = mode == nullptr || !mode->IsString() || base::ToLowerASCII(mode->AsString()) == "edit" ? "edit" : "play";
    o.File = stringMember(e, "file");
    o.Name = stringMember(e, "name");
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<Identity> ReadIdentity(const ToolResult& r) {
  if (r.IsError()) return std::nullopt;
  auto answer = base::Value::Parse(r.Text());
  if (!answer || !answer->IsObject()) return std::nullopt;
  Identity id;
  id.UserID = stringMember(*answer, "userId");
  id.PlaceID = stringMember(*answer, "placeId");
  id.UniverseID = stringMember(*answer, "universeId");
  id.CreatorID = stringMember(*answer, "creatorId");
  id.CreatorType = stringMember(*answer, "creatorType");
  if (!DecimalID(id.UserID) || !DecimalID(id.PlaceID) || !DecimalID(id.UniverseID) || !DecimalID(id.CreatorID)) {
    return std::nullopt;
  }
  if (id.CreatorType != "User" && id.CreatorType != "Group") return std::nullopt;
  id.Name = firstCodePoints(stringMember(*answer, "name"), kMaxNameCodePoints);
  return id;
}

}  // namespace corvantis::studio
