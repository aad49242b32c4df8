/*
 * Table tests for ReadEditors and ReadIdentity. Each case's JSON text is wrapped by `answer` into
 * a tool result and then read. ReadEditors cases check either the list or the error text and kind.
 * ReadIdentity cases compare the whole optional, so a refused answer is std::nullopt.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "studio/errors.h"
#include "studio/port.h"

namespace corvantis::studio {
namespace {

using base::Value;

// A tool result whose first text block is `text`.
ToolResult answer(std::string text, bool isError = false) {
  // Builds only the content array and, when asked, the isError flag; every other field of the
  // result stays default.
  ToolResult r;
  Value::Object block{{"type", Value::String("text")}, {"text", Value::String(std::move(text))}};
  r.fields["content"] = Value::MakeArray({Value::MakeObject(std::move(block))});
  if (isError) r.fields["isError"] = Value::Bool(true);
  return r;
}

TEST(StudioEditors, ListTable) {
  struct Case {
    std::string text;
    bool isError;
    std::vector<Open> want;  // when no error is expected
    std::string_view err;    // the expected error text, empty when the list is read
  };
  // The first case is a readable empty list. The next seven are a wrong shape, unparsable text or
  // an error result, all reported as kNoEditors. A mixed list then shows how modes are normalised
  // and that extra or mistyped members are ignored. The rest lack a usable id or hold a non-object
  // element.
  const std::vector<Case> cases = {
      {R"({"studios":[]})", false, {}, ""},
      {R"({})", false, {}, kNoEditors},
      {R"({"studios":null})", false, {}, kNoEditors},
      {R"({"studios":"a"})", false, {}, kNoEditors},
      {R"([{"studios":[]}])", false, {}, kNoEditors},
      {"not json", false, {}, kNoEditors},
      {"", false, {}, kNoEditors},
      {R"({"studios":[]})", true, {}, kNoEditors},
      {R"j({"studios":[{"id":"a","mode":"Edit"},{"id":"b","mode":"run","file":"/p/x.rbxl","name":"X (placeId: 7)"},)j"
       R"({"id":"c"},{"id":"d","mode":7,"file":3,"name":null},{"id":"e","mode":"PLAY","extra":[1]}]})",
       false,
       {{"a", "edit", "", ""},
        {"b", "play", "/p/x.rbxl", "X (placeId: 7)"},
        {"c", "edit", "", ""},
        {"d", "edit", "", ""},
        {"e", "play", "", ""}},
       ""},
      {R"({"studios":[null]})", false, {}, kUnidentifiedEditor},
      {R"({"studios":[{"id":"a"},{"id":5}]})", false, {}, kUnidentifiedEditor},
      {R"({"studios":[{"id":"a"},{"id":""}]})", false, {}, kUnidentifiedEditor},
      {R"({"studios":[{"id":"a"},{"mode":"edit"}]})", false, {}, kUnidentifiedEditor},
      // Any element that is neither an object nor null refuses the list as unreadable, even
      // after an unidentified one.
      {R"({"studios":[null,3]})", false, {}, kNoEditors},
      {R"({"studios":[{"id":"a"},"b"]})", false, {}, kNoEditors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ReadEditors(answer(c.text, c.isError));
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      // Every failure is expected to carry the kRPC kind as well as the message.
      EXPECT_EQ(KindOf(got.error()), kRPC);
    }
  }
}

// A result with no content fields must not be read as an empty list.
TEST(StudioEditors, NoTextBlockIsNoList) {
  EXPECT_FALSE(ReadEditors(ToolResult{}));
}

// A name of `groups` times the four code points a, é, €, 😀 (1 to 4 bytes each).
std::string mixedName(size_t groups) {
  std::string s;
  // Each group is 1 + 2 + 3 + 4 = 10 bytes of UTF-8, which the size check in IdentityTable relies
  // on.
  for (size_t i = 0; i < groups; ++i) s += "a\u00e9\u20ac\U0001F600";
  return s;
}

TEST(StudioEditors, IdentityTable) {
  const std::string twenty(20, '9');
  // 62 groups of four code points plus two gives 250 code points in 622 bytes. ReadIdentity keeps
  // the first 200, which is exactly mixedName(50).
  const std::string longName = mixedName(62) + "bc";  // 250 code points
  ASSERT_EQ(longName.size(), 62u * 10 + 2);
  struct Case {
    std::string text;
    bool isError;
    std::optional<Identity> want;
  };
  // Twenty digits are accepted and twenty-one refused, and a missing name reads as empty.
  // creatorType must be exactly User or Group, so Team and lowercase user are refused. Also
  // refused: a numeric, empty, negative or missing userId, an error result, text that is not JSON
  // and a top-level array.
  const std::vector<Case> cases = {
      {R"({"userId":"4242","placeId":"1818","universeId":"13058","creatorId":"156","creatorType":"User","name":"Obby"})",
       false, Identity{"4242", "1818", "13058", "156", "User", "Obby"}},
      {R"({"userId":"1","placeId":"0","universeId":"0","creatorId":")" + twenty + R"(","creatorType":"Group"})", false,
       Identity{"1", "0", "0", twenty, "Group", ""}},
      {R"({"userId":"4242","placeId":"1818","universeId":"13058","creatorId":"156","creatorType":"User","name":")" +
           longName + R"("})",
       false, Identity{"4242", "1818", "13058", "156", "User", mixedName(50)}},
      {R"({"userId":"4242","placeId":"1818","universeId":"13058","creatorId":"156","creatorType":"Team"})", false,
       std::nullopt},
      {R"({"userId":"4242","placeId":"1818","universeId":"13058","creatorId":"156","creatorType":"user"})", false,
       std::nullopt},
      {R"({"userId":4242,"placeId":"1818","universeId":"13058","creatorId":"156","creatorType":"User"})", false,
       std::nullopt},
      {R"({"userId":"","placeId":"1818","universeId":"13058","creatorId":"156","creatorType":"User"})", false,
       std::nullopt},
      {R"({"userId":"-1","placeId":"1818","universeId":"13058","creatorId":"156","creatorType":"User"})", false,
       std::nullopt},
      {R"({"userId":"4242","placeId":")" + twenty + R"(1","universeId":"1","creatorId":"1","creatorType":"User"})",
       false, std::nullopt},
      {R"({"placeId":"1818","universeId":"13058","creatorId":"156","creatorType":"User"})", false, std::nullopt},
      {R"({"userId":"4242","placeId":"1818","universeId":"13058","creatorId":"156","creatorType":"User"})", true,
       std::nullopt},
      {"nil", false, std::nullopt},
      {R"(["4242"])", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadIdentity(answer(c.text, c.isError)), c.want);
  }
}

}  // namespace
}  // namespace corvantis::studio
