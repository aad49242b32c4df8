// Fuzzes how the host rewrites Studio's answers before an agent sees them: the editor list
// narrowed to the session's editor (onlyStudio) and a save's receipt (draftReceipt). Studio's
// output is outside input, so any shape must give a well-formed answer.
//
// The input's layout: the native id up to the first line feed (all of it when there is
// none), then a JSON text. When that text is an object it is the tool result itself; in any
// case it is also tried as the text of a result's only text block, so that the fuzzer
// reaches the JSON inside the text without escaping it.
//
// Checks, onlyStudio: one text block holding {"studios":[...]} whose elements are objects
// with "id" the native id, each one of Studio's elements; a failure Studio reported stays
// one; every other member is Studio's, or the answer is only the empty list; a second pass
// changes nothing. draftReceipt: one text block holding compact JSON with sorted keys,
// "status" one of the known ones or "Unconfirmed", "location" "Cloud" or "LocalFile",
// "version" a whole number from 1 to 2^53 - 1; "isError" true, present exactly when the
// save is not confirmed or Studio reported a failure.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controller/readers.h"
#include "controller/studio_answers.h"
#include "studio/tool_result.h"

using namespace corvantis;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isOneOf(const base::Value* v, std::initializer_list<std::string_view> names) {
  if (v == nullptr || !v->IsString()) return false;
  for (std::string_view n : names) {
    if (v->AsString() == n) return true;
  }
  return false;
}

// The text of the result's one and only content block, which must be a text block.
std::string onlyText(const studio::ToolResult& r) {
  const base::Value* content = r.Find("content");
  check(content != nullptr && content->IsArray() && content->AsArray().size() == 1);
  const base::Value& block = content->AsArray()[0];
  check(block.IsObject() && block.AsObject().size() == 2);
  check(isOneOf(block.Find("type"), {"text"}));
  const base::Value* text = block.Find("text");
  check(text != nullptr && text->IsString());
  return text->AsString();
}

void checkOnlyStudio(const studio::ToolResult& r, std::string_view nativeID) {
  const studio::ToolResult out = controller::onlyStudio(r, nativeID);
  const std::string text = onlyText(out);
  auto doc = base::Value::Parse(text);
  check(doc && doc->IsObject() && doc->AsObject().size() == 1);
  const base::Value* studios = doc->Find("studios");
  check(studios != nullptr && studios->IsArray());

  // Studio's own elements, when its first text block had a list.
  const base::Value::Array* theirs = nullptr;
  auto said = base::Value::Parse(r.Text());
  if (said && said->Find("studios") != nullptr && said->Find("studios")->IsArray()) {
    theirs = &said->Find("studios")->AsArray();
  }
  for (const base::Value& s : studios->AsArray()) {
    check(s.IsObject());
    const base::Value* id = s.Find("id");
    check(id != nullptr && id->IsString() && id->AsString() == nativeID);
    check(theirs != nullptr);
    bool found = false;
    for (const base::Value& t : *theirs) found = found || t == s;
    check(found);
  }

  if (r.IsError()) check(out.IsError());
  bool copied = out.fields.size() == r.fields.size() + (r.Find("content") == nullptr ? 1 : 0);
  for (const auto& [key, value] : out.fields) {
    if (key != "content") copied = copied && r.Find(key) != nullptr && *r.Find(key) == value;
  }
  const bool fallback = out.fields.size() == 2 && text == R"({"studios":[]})" && out.Find("isError") != nullptr &&
                        *out.Find("isError") == base::Value::Bool(r.IsError());
  check(copied || fallback);

  const studio::ToolResult again = controller::onlyStudio(out, nativeID);
  check(again.ToValue() == out.ToValue());
}

void checkDraftReceipt(const studio::ToolResult& r) {
  const studio::ToolResult out = controller::draftReceipt(r);
  const std::string text = onlyText(out);
  auto doc = base::Value::Parse(text);
  check(doc && doc->IsObject() && doc->Dump() == text);
  for (const auto& [key, value] : doc->AsObject()) {
    check(key == "status" || key == "location" || key == "version");
  }
  const base::Value* status = doc->Find("status");
  check(isOneOf(status, {"Saved", "NotNeeded", "Busy", "Failed", "NeedsUserAction", "Unconfirmed"}));
  if (const base::Value* location = doc->Find("location")) check(isOneOf(location, {"Cloud", "LocalFile"}));
  if (const base::Value* version = doc->Find("version")) {
    auto n = controller::integer(*version);
    check(n && *n > 0 && version->NumberText() == std::to_string(*n));
  }
  const bool confirmed = isOneOf(status, {"Saved", "NotNeeded"}) && !r.IsError();
  check(out.fields.size() == (confirmed ? 1u : 2u));
  check(out.IsError() == !confirmed);
}

void checkBoth(const studio::ToolResult& r, std::string_view nativeID) {
  checkOnlyStudio(r, nativeID);
  checkDraftReceipt(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  const std::string_view nativeID = input.substr(0, lf);
  const std::string_view json = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);

  if (auto v = base::Value::Parse(json); v && v->IsObject()) {
    studio::ToolResult r;
    r.fields = v->AsObject();
    checkBoth(r, nativeID);
  }
  for (const bool failed : {false, true}) {
    studio::ToolResult r;
    r.fields["content"] = base::Value::MakeArray({controller::textBlock(std::string(json))});
    if (failed) r.fields["isError"] = base::Value::Bool(true);
    checkBoth(r, nativeID);
  }
  return 0;
}
