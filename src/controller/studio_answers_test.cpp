/*
 * Table-driven tests for the host's answer shaping. studioAnswer builds Studio answers from text
 * blocks and raw members. onlyText and isErrorMember reduce each result to strings, so every case
 * compares its text and whether isError is present. Many cases feed deliberately malformed answers
 * to check that each one falls to the documented default.
 */
#include "controller/studio_answers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvantis::controller {
namespace {

// A fixture that fails to parse is flagged, and the helper returns an empty value so the test
// keeps running.
base::Value parse(std::string_view text) {
  auto v = base::Value::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::Value();
}

// A tool result with the members of the JSON object `members`, and, unless `texts` is empty,
// content made of one text block per text.
studio::ToolResult studioAnswer(const std::vector<std::string>& texts, std::string_view members = "{}") {
  studio::ToolResult r;
  // Members replace the whole field map; the default "{}" gives a result with no members.
  r.fields = parse(members).AsObject();
  // With no texts, any "content" given in members stays, which lets a case hand-build image blocks
  // or text that is not a string.
  if (!texts.empty()) {
    base::Value::Array content;
    for (const std::string& t : texts) content.push_back(textBlock(t));
    // When texts are given, this replaces any "content" set through members.
    r.fields["content"] = base::Value::MakeArray(std::move(content));
  }
  return r;
}

// The result's "content" when it is exactly one text block, else a note of what it was.
std::string onlyText(const studio::ToolResult& r) {
  const base::Value* content = r.Find("content");
  // A wrong shape gives a marker string, so the comparison fails with a readable value instead of
  // reading missing members.
  if (content == nullptr || !content->IsArray() || content->AsArray().size() != 1) return "<not one block>";
  const base::Value& block = content->AsArray()[0];
  // A block must have exactly two members, so a block with extra keys counts as not text.
  if (block.AsObject().size() != 2 || !(*block.Find("type") == base::Value::String("text"))) return "<not text>";
  return block.Find("text")->AsString();
}

// "absent", "true" or "false".
std::string isErrorMember(const studio::ToolResult& r) {
  const base::Value* v = r.Find("isError");
  // A boolean dumps as "true" or "false"; a non-boolean shows as its JSON text.
  return v == nullptr ? "absent" : v->Dump();
}

TEST(ControllerStudioAnswers, TextBlockAndFailedResult) {
  // The escaped quote and newline survive, and "text" is written before "type" because keys are
  // sorted.
  EXPECT_EQ(textBlock("a \"b\"\n").Dump(), R"({"text":"a \"b\"\n","type":"text"})");
  EXPECT_EQ(failedResult("studio_timeout").ToValue().Dump(),
            R"({"content":[{"text":"studio_timeout","type":"text"}],"isError":true})");
}

TEST(ControllerStudioAnswers, OnlyStudioKeepsOnlyTheSessionsEditorWhateverStudioAnswers) {
  // A list with no match and the fallback both give this text, so wantIsError is what tells them
  // apart.
  constexpr const char* kEmpty = R"({"studios":[]})";
  struct Case {
    const char* name;
    studio::ToolResult studio;
    std::string_view nativeID;
    std::string wantText;
    std::string wantIsError;  // "absent" where the members are copied; the fallback writes false
  };
  // The cases cover matching, elements that are not objects, unreadable documents, the first-block
  // rule and how Studio's isError passes through.
  const Case cases[] = {
      {"others left out, the kept one compact with sorted keys",
       studioAnswer({R"({"studios": [ {"id":"9d3e","name":"B"}, {"name":"Obby", "mode":"Edit", "id":"0b7f", "n":1.50} ]})"}),
       "0b7f", R"({"studios":[{"id":"0b7f","mode":"Edit","n":1.50,"name":"Obby"}]})", "absent"},
      {"every match kept, in order",
       studioAnswer({R"({"studios":[{"id":"0b7f","k":1},{"id":"9d3e"},{"id":"0b7f","k":2}]})"}), "0b7f",
       R"({"studios":[{"id":"0b7f","k":1},{"id":"0b7f","k":2}]})", "absent"},
      {"no match", studioAnswer({R"({"studios":[{"id":"9d3e"}]})"}), "0b7f", kEmpty, "absent"},
      {"an id that is a number is no match", studioAnswer({R"({"studios":[{"id":7},{"id":"7"}]})"}), "7",
       R"({"studios":[{"id":"7"}]})", "absent"},
      {"elements that are not objects are passed over",
       studioAnswer({R"({"studios":[1,"0b7f",["0b7f"],true,{"id":"0b7f"}]})"}), "0b7f", R"({"studios":[{"id":"0b7f"}]})",
       "absent"},
      {"a null element", studioAnswer({R"({"studios":[{"id":"0b7f"},null]})"}), "0b7f", kEmpty, "false"},
      {"studios an object", studioAnswer({R"({"studios":{"id":"0b7f"}})"}), "0b7f", kEmpty, "false"},
      {"studios a string", studioAnswer({R"({"studios":"0b7f"})"}), "0b7f", kEmpty, "false"},
      {"studios null", studioAnswer({R"({"studios":null})"}), "0b7f", kEmpty, "absent"},
      {"no studios member", studioAnswer({R"({"id":"0b7f"})"}), "0b7f", kEmpty, "absent"},
      {"a list, not an object", studioAnswer({R"([{"id":"0b7f"}])"}), "0b7f", kEmpty, "absent"},
      {"a JSON string", studioAnswer({R"("0b7f")"}), "0b7f", kEmpty, "absent"},
      {"JSON null", studioAnswer({"null"}), "0b7f", kEmpty, "false"},
      {"invalid JSON", studioAnswer({R"({"studios":[{"id":"0b7f"})"}), "0b7f", kEmpty, "false"},
      {"two values", studioAnswer({R"({"studios":[]} {"studios":[{"id":"0b7f"}]})"}), "0b7f", kEmpty, "false"},
      {"no content", studioAnswer({}), "0b7f", kEmpty, "false"},
      {"only the first text block counts",
       studioAnswer({"Studios:", R"({"studios":[{"id":"0b7f"}]})"}), "0b7f", kEmpty, "false"},
      {"a text block whose text is not a string",
       studioAnswer({}, R"({"content":[{"type":"text","text":{"studios":[{"id":"0b7f"}]}}]})"), "0b7f", kEmpty, "false"},
      {"non-text blocks are passed over",
       studioAnswer({}, R"({"content":[{"type":"image","text":"x"},{"type":"text","text":"{\"studios\":[{\"id\":\"0b7f\"}]}"}]})"),
       "0b7f", R"({"studios":[{"id":"0b7f"}]})", "absent"},
      // Studio's failure is reported as one, and lists no other editor.
      {"Studio failed with prose", studioAnswer({"Studio is busy"}, R"({"isError":true})"), "0b7f", kEmpty, "true"},
      {"Studio failed with a list", studioAnswer({R"({"studios":[{"id":"9d3e"},{"id":"0b7f"}]})"}, R"({"isError":true})"),
       "0b7f", R"({"studios":[{"id":"0b7f"}]})", "true"},
      {"Studio failed with a null element", studioAnswer({R"({"studios":[{"id":"9d3e"},null]})"}, R"({"isError":true})"),
       "0b7f", kEmpty, "true"},
      {"isError false is copied", studioAnswer({R"({"studios":[]})"}, R"({"isError":false})"), "0b7f", kEmpty, "false"},
      {"isError that is not a boolean falls back as success", studioAnswer({"busy"}, R"({"isError":"true"})"), "0b7f",
       kEmpty, "false"},
  };
  for (const Case& c : cases) {
    const studio::ToolResult got = onlyStudio(c.studio, c.nativeID);
    EXPECT_EQ(onlyText(got), c.wantText) << c.name;
    // "absent" means the members were copied from an answer without isError; "false" means the
    // fallback wrote r.IsError() as false.
    EXPECT_EQ(isErrorMember(got), c.wantIsError) << c.name;
  }
}

// _meta, x and isError are copied when the list could be read, and dropped when the fallback is
// used.
TEST(ControllerStudioAnswers, OnlyStudioCopiesEveryOtherMemberOnlyWhenItCouldReadTheList) {
  // The second text block "more" disappears because "content" is replaced with a single block.
  const studio::ToolResult read =
      studioAnswer({R"({"studios":[{"id":"0b7f"}]})", "more"}, R"({"_meta":{"k":[1.0]},"isError":false,"x":null})");
  EXPECT_EQ(onlyStudio(read, "0b7f").ToValue().Dump(),
            R"({"_meta":{"k":[1.0]},"content":[{"text":"{\"studios\":[{\"id\":\"0b7f\"}]}","type":"text"}],)"
            R"("isError":false,"x":null})");

  // Text that is not JSON triggers the fallback, so only "content" and Studio's isError remain.
  const studio::ToolResult unread = studioAnswer({"not JSON"}, R"({"_meta":{"k":1},"isError":true})");
  EXPECT_EQ(onlyStudio(unread, "0b7f").ToValue().Dump(),
            R"({"content":[{"text":"{\"studios\":[]}","type":"text"}],"isError":true})");
}

TEST(ControllerStudioAnswers, DraftReceiptReadsTheStatusWhereverStudioPutsIt) {
  struct Case {
    const char* name;
    studio::ToolResult studio;
    std::string wantText;
    bool wantError;
  };
  // The cases cover where the status is read from, which statuses are accepted, and which location
  // values and other members are dropped.
  const Case cases[] = {
      {"structured", studioAnswer({}, R"({"structuredContent":{"status":"Saved","location":"Cloud","version":3}})"),
       R"({"location":"Cloud","status":"Saved","version":3})", false},
      {"text only", studioAnswer({R"({"version":12,"status":"NotNeeded","location":"LocalFile"})"}),
       R"({"location":"LocalFile","status":"NotNeeded","version":12})", false},
      {"structured wins over text", studioAnswer({R"({"status":"Saved"})"}, R"({"structuredContent":{"status":"Busy"}})"),
       R"({"status":"Busy"})", true},
      {"structured without a status gives way to text",
       studioAnswer({R"({"status":"Saved","version":2})"}, R"({"structuredContent":{"version":9}})"),
       R"({"status":"Saved","version":2})", false},
      {"a null status counts as none",
       studioAnswer({R"({"status":"Saved"})"}, R"({"structuredContent":{"status":null,"version":9}})"),
       R"({"status":"Saved"})", false},
      {"structured without a status and no text with one",
       studioAnswer({"Saved."}, R"({"structuredContent":{"location":"Cloud","version":4}})"),
       R"({"location":"Cloud","status":"Unconfirmed","version":4})", true},
      {"structured not an object", studioAnswer({R"({"status":"Saved"})"}, R"({"structuredContent":"Failed"})"),
       R"({"status":"Saved"})", false},
      {"first text block with a status",
       studioAnswer({"Saving...", R"(["status"])", R"("Failed")", R"({"location":"Cloud"})", R"({"status":"Failed"})",
                     R"({"status":"Saved"})"}),
       R"({"status":"Failed"})", true},
      {"non-text blocks passed over",
       studioAnswer({}, R"({"content":[{"type":"image","text":"{\"status\":\"Saved\"}"},{"type":"text","text":5},)"
                        R"({"type":"text","text":"{\"status\":\"NeedsUserAction\"}"}]})"),
       R"({"status":"NeedsUserAction"})", true},
      {"no status anywhere", studioAnswer({"Saved"}), R"({"status":"Unconfirmed"})", true},
      {"nothing at all", studioAnswer({}), R"({"status":"Unconfirmed"})", true},
      {"unknown status", studioAnswer({R"({"status":"Done","location":"Cloud"})"}),
       R"({"location":"Cloud","status":"Unconfirmed"})", true},
      {"status in lower case", studioAnswer({R"({"status":"saved"})"}), R"({"status":"Unconfirmed"})", true},
      {"status not a string", studioAnswer({R"({"status":1})"}), R"({"status":"Unconfirmed"})", true},
      {"Failed", studioAnswer({R"({"status":"Failed","location":"Cloud","version":3})"}),
       R"({"location":"Cloud","status":"Failed","version":3})", true},
      {"Studio's isError", studioAnswer({R"({"status":"Saved","version":3})"}, R"({"isError":true})"),
       R"({"status":"Saved","version":3})", true},
      {"Studio's isError not a boolean", studioAnswer({R"({"status":"Saved"})"}, R"({"isError":"true"})"),
       R"({"status":"Saved"})", false},
      {"unknown location and other members left out",
       studioAnswer({R"({"status":"Saved","location":"cloud","path":"/p/a.rbxl","message":"ok"})"}),
       R"({"status":"Saved"})", false},
      {"location not a string", studioAnswer({R"({"status":"Saved","location":["Cloud"]})"}), R"({"status":"Saved"})",
       false},
  };
  for (const Case& c : cases) {
    const studio::ToolResult got = draftReceipt(c.studio);
    EXPECT_EQ(onlyText(got), c.wantText) << c.name;
    // A receipt never writes isError false, so a success expects "absent".
    EXPECT_EQ(isErrorMember(got), c.wantError ? "true" : "absent") << c.name;
    // The member count checks that nothing else from Studio's answer leaks into the receipt:
    // content alone, or content plus isError.
    EXPECT_EQ(got.fields.size(), c.wantError ? 2u : 1u) << c.name;
  }
}

TEST(ControllerStudioAnswers, DraftReceiptKeepsOnlyAWholeVersionAboveZero) {
  // Each pair is raw version JSON and the expected version text; null means the version is
  // dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"3", "3"},
      {"3.0", "3"},
      {"3e0", "3"},
      {"0.3e1", "3"},
      {"9007199254740991", "9007199254740991"},
      {"9007199254740992", nullptr},
      {"1e300", nullptr},
      {"0", nullptr},
      {"-0", nullptr},
      {"-2", nullptr},
      {"1.5", nullptr},
      {"\"3\"", nullptr},
      {"true", nullptr},
      {"null", nullptr},
      {"[3]", nullptr},
  };
  for (const auto& [version, want] : cases) {
    // The version sits in structuredContent beside a fixed "Saved" status, so only the version
    // varies between cases.
    const studio::ToolResult studio =
        studioAnswer({}, std::string(R"({"structuredContent":{"status":"Saved","version":)") + version + "}}");
    const std::string text = onlyText(draftReceipt(studio));
    // A dropped version leaves a receipt holding only the status.
    EXPECT_EQ(text, want == nullptr ? std::string(R"({"status":"Saved"})")
                                    : std::string(R"({"status":"Saved","version":)") + want + "}")
        << version;
  }
}

}  // namespace
}  // namespace corvantis::controller
