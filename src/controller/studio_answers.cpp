/*
 * Shapes the tool results the host returns and rewrites two Studio answers before an agent sees
 * them. withText builds both failedResult's answer and onlyStudio's fallback. saveStatement finds
 * the JSON object that draftReceipt reads its fields from. present and isOneOf guard every member
 * read, so an input of any shape ends in a default value.
 */
#include "controller/studio_answers.h"

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "controller/readers.h"

namespace corvantis::controller {
namespace {

// The result holds only "content" and "isError"; nothing else from a Studio answer is carried into
// it.
studio::ToolResult withText(std::string text, bool isError) {
  studio::ToolResult r;
  r.fields["content"] = base::Value::MakeArray({textBlock(std::move(text))});
  r.fields["isError"] = base::Value::Bool(isError);
  return r;
}

// The member `key` when present and not null.
const base::Value* present(const base::Value& object, std::string_view key) {
  // A member that is JSON null counts as absent, so {"status":null} in structuredContent gives way
  // to a text block with a status.
  const base::Value* v = object.Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

// The match is exact and case-sensitive: "saved" fails against "Saved", and a null pointer or a
// non-string fails too.
bool isOneOf(const base::Value* v, std::span<const std::string_view> names) {
  if (v == nullptr || !v->IsString()) return false;
  for (std::string_view n : names) {
    if (v->AsString() == n) return true;
  }
  return false;
}

// Where a save's answer states its status: "structuredContent" when it is an object with a
// status, else the first text block that parses as an object with a status, else
// "structuredContent" when it is an object at all.
std::optional<base::Value> saveStatement(const studio::ToolResult& r) {
  const base::Value* structured = r.Find("structuredContent");
  // A structuredContent that is not an object is dropped here, so it cannot serve as the
  // last-resort source at the end either.
  if (structured != nullptr && !structured->IsObject()) structured = nullptr;
  if (structured != nullptr && present(*structured, "status") != nullptr) return *structured;
  if (const base::Value* content = r.Find("content"); content != nullptr && content->IsArray()) {
    for (const base::Value& block : content->AsArray()) {
      const base::Value* type = block.Find("type");
      const base::Value* text = block.Find("text");
      // Only blocks typed "text" whose text is a string are parsed, so an image block carrying
      // status text is skipped.
      if (type == nullptr || !type->IsString() || type->AsString() != "text") continue;
      if (text == nullptr || !text->IsString()) continue;
      auto parsed = base::Value::Parse(text->AsString());
      // The first parsed object with a non-null status wins. For blocks "Saving...", ["status"],
      // {"status":"Failed"}, {"status":"Saved"}, the answer is the Failed one.
      if (parsed && parsed->IsObject() && present(*parsed, "status") != nullptr) return std::move(*parsed);
    }
  }
  // A structuredContent object without a status is still used when no text has one, so its
  // location and version survive with status "Unconfirmed".
  if (structured != nullptr) return *structured;
  return std::nullopt;
}

}  // namespace

base::Value textBlock(std::string text) {
  return base::Value::MakeObject({{"type", base::Value::String("text")}, {"text", base::Value::String(std::move(text))}});
}

studio::ToolResult failedResult(std::string text) { return withText(std::move(text), true); }

studio::ToolResult onlyStudio(const studio::ToolResult& r, std::string_view nativeID) {
  // Studio's failure stays a failure; the list stays empty so that no other editor shows.
  const studio::ToolResult fallback = withText(R"({"studios":[]})", r.IsError());
  auto doc = base::Value::Parse(r.Text());
  if (!doc || doc->IsNull()) return fallback;

  std::string kept;
  // A missing or null "studios" leaves kept empty but does not fall back, so r's other members and
  // its isError are still copied.
  if (const base::Value* studios = present(*doc, "studios")) {
    if (!studios->IsArray()) return fallback;
    // This pass runs before any element is kept, so one null element rejects the whole list and no
    // partial list is produced.
    for (const base::Value& s : studios->AsArray()) {
      if (s.IsNull()) return fallback;
    }
    for (const base::Value& s : studios->AsArray()) {
      const base::Value* id = s.Find("id");
      // Only an id that is exactly the string nativeID matches: a numeric id 7 does not match "7".
      // Every match is kept, in list order.
      if (id == nullptr || !id->IsString() || id->AsString() != nativeID) continue;
      if (!kept.empty()) kept.push_back(',');
      // Each kept element is written as compact JSON, with keys sorted as the tests show.
      s.DumpTo(kept);
    }
  }

  // Copying r keeps members such as _meta and isError; only "content" is replaced, with a single
  // block.
  studio::ToolResult out = r;
  out.fields["content"] = base::Value::MakeArray({textBlock(R"({"studios":[)" + kept + "]}")});
  return out;
}

studio::ToolResult draftReceipt(const studio::ToolResult& r) {
  // These are the statuses the receipt repeats; any other value, including one that is not a
  // string, becomes "Unconfirmed".
  static constexpr std::array<std::string_view, 5> kStatuses = {"Saved", "NotNeeded", "Busy", "Failed",
                                                                "NeedsUserAction"};
  static constexpr std::array<std::string_view, 2> kLocations = {"Cloud", "LocalFile"};
  // Only these two statuses count as a finished save; every other status makes the receipt a
  // failure.
  static constexpr std::array<std::string_view, 2> kDone = {"Saved", "NotNeeded"};

  const std::optional<base::Value> said = saveStatement(r);
  // With no statement, the reads below run on an empty value, so a missing statement reads like
  // one without members.
  const base::Value none;
  const base::Value& from = said ? *said : none;

  base::Value::Object receipt;
  const base::Value* status = from.Find("status");
  receipt["status"] = isOneOf(status, kStatuses) ? *status : base::Value::String("Unconfirmed");
  if (const base::Value* location = from.Find("location"); isOneOf(location, kLocations)) {
    receipt["location"] = *location;
  }
  if (const base::Value* version = from.Find("version"); version != nullptr) {
    // The tests show that 3.0, 3e0 and 0.3e1 give 3, while 1.5, "3" and 9007199254740992 are
    // refused; the check against zero drops 0, -0 and -2.
    if (auto n = integer(*version); n && *n > 0) receipt["version"] = base::Value::Integer(*n);
  }
  // This reads the receipt's status rather than Studio's, so Busy or Unconfirmed fails even when
  // Studio set no isError. An isError that is the string "true" does not count.
  const bool failed = !isOneOf(&receipt["status"], kDone) || r.IsError();

  studio::ToolResult out;
  out.fields["content"] = base::Value::MakeArray({textBlock(base::Value::MakeObject(std::move(receipt)).Dump())});
  // On success, "content" is the result's only member; isError is never written as false.
  if (failed) out.fields["isError"] = base::Value::Bool(true);
  return out;
}

}  // namespace corvantis::controller
