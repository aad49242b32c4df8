// The file tools' readers: Open Cloud requests and the links put back into Studio's answers.
// The tools themselves run through the MCP endpoint in mcp_test.cpp.
#include "controller/file_tools.h"

#include <gtest/gtest.h>

#include "controller/inputs.h"

namespace corvantis::controller {
namespace {

// On bad JSON the failure is recorded and an empty object returned, so the remaining cases still
// run.
base::Value::Object parse(const std::string& json) {
  auto v = base::Value::Parse(json);
  EXPECT_TRUE(v && v->IsObject()) << json;
  return v && v->IsObject() ? v->AsObject() : base::Value::Object{};
}

TEST(ControllerFileTools, OpenCloudRequestsAreReadStrictly) {
  const std::string file = R"({"name":"fileContent","url":"https://a.example/m","file_name":"model.FBX"})";
  // Builds a POST with studio_id, endpoint and a files array. A non-empty `files` replaces the one
  // default file, and `members` is appended after the array. Passing " " yields "files":[ ], an
  // empty array, because an empty string would select the default.
  auto with = [&](const std::string& members, const std::string& files = "") {
    return parse(R"({"studio_id":"e1","method":"POST","endpoint":"/assets/v1/assets","files":[)" +
                 (files.empty() ? file : files) + "]" + members + "}");
  };
  struct Case {
    const char* what;
    base::Value::Object args;
    const char* code;  // null: accepted
  };
  // Six copies, one past the limit of five.
  const std::string six = file + "," + file + "," + file + "," + file + "," + file + "," + file;
  const std::vector<Case> cases = {
      {"a plain request", with(R"(,"body":"{}","scopes":["asset:write"])"), nullptr},
      {"body and scopes null", with(R"(,"body":null,"scopes":null)"), nullptr},
      {"five files", with("", file + "," + file + "," + file + "," + file + "," + file), nullptr},
      {"GET", parse(R"({"studio_id":"e1","method":"GET","endpoint":"/x","files":[)" + file + "]}"), "invalid_upload"},
      {"no files", with("", " "), "invalid_upload"},
      {"six files", with("", six), "invalid_upload"},
      {"an unknown member", with(R"(,"extra":1)"), "invalid_upload"},
      {"no endpoint", parse(R"({"studio_id":"e1","method":"PUT","files":[)" + file + "]}"), "invalid_upload"},
      {"a body that is an object", with(R"(,"body":{})"), "invalid_upload"},
      {"scopes not strings", with(R"(,"scopes":[1])"), "invalid_upload"},
      {"a form name with a blank", with("", R"({"name":"file content","url":"u","file_name":"a.png"})"), "invalid_upload"},
      {"a file with another member", with("", R"({"name":"f","url":"u","file_name":"a.png","size":1})"), "invalid_upload"},
      {"a bad content type", with("", R"({"name":"f","url":"u","file_name":"a.png","contentType":"image"})"),
       "invalid_upload"},
      {"a file name without a dot", with("", R"({"name":"f","url":"u","file_name":"model"})"), "invalid_file"},
      {"an unknown kind", with("", R"({"name":"f","url":"u","file_name":"model.exe"})"), "invalid_file"},
  };
  // Accepted cases must produce a value; for the others the assert stops on an unexpected success
  // before the error code is compared.
  for (const Case& c : cases) {
    auto r = openCloudRequest(c.args);
    if (c.code == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().code(), c.code) << c.what;
    }
  }
  // The first file's type comes from its extension ("model.FBX" gives "fbx", then "model/fbx").
  // The second keeps its given "image/x-raw" even though it is a .png.
  auto read = openCloudRequest(with(R"(,"scopes":["asset:write"])",
                                    file + R"(,{"name":"b","url":"https://a.example/b","file_name":"x.png","contentType":"image/x-raw"})"));
  ASSERT_TRUE(read.has_value());
  // studio_id and files never enter the request, and body is absent here; the expected text lists
  // the members by key order.
  EXPECT_EQ(base::Value::MakeObject(read->request).Dump(),
            R"({"endpoint":"/assets/v1/assets","method":"POST","scopes":["asset:write"]})");
  ASSERT_EQ(read->files.size(), 2u);
  EXPECT_EQ(read->files[0].extension, "fbx");
  EXPECT_EQ(read->files[0].contentType, "model/fbx");
  EXPECT_EQ(read->files[1].contentType, "image/x-raw");
  // The too-many-files case maps to the same sentence as every other "invalid_upload".
  EXPECT_EQ(inputSentence(openCloudRequest(with("", six)).error()),
            "That upload isn\u2019t valid. Send a POST, PUT or PATCH with an endpoint and 1 to 5 files, each with its "
            "form field, link and file name.");
}

TEST(ControllerFileTools, StudiosAnswerGetsTheAgentsLinksBackEverywhere) {
  // Two pairs only; the "cc.png" link in the answer has no partner.
  const std::vector<std::string> loopback = {"http://127.0.0.1:4000/aa.png", "http://127.0.0.1:4000/bb.jpg"};
  const std::vector<std::string> agent = {"https://cdn.example/one.png?sig=1", "https://cdn.example/two.jpg"};
  auto answer = base::Value::Parse(
      R"({"content":[{"type":"text","text":"http://127.0.0.1:4000/aa.png -> 1\nhttp://127.0.0.1:4000/bb.jpg -> 2"}],)"
      R"("structuredContent":{"http://127.0.0.1:4000/bb.jpg":{"urls":["http://127.0.0.1:4000/aa.png",7,null]},)"
      R"("other":"http://127.0.0.1:4000/cc.png"}})");
  ASSERT_TRUE(answer.has_value());
  // Text, object keys and nested array items are rewritten; 7, null and the unpaired cc.png link
  // are left as they were, and the first agent link keeps its query.
  EXPECT_EQ(relink(*answer, loopback, agent).Dump(),
            R"({"content":[{"text":"https://cdn.example/one.png?sig=1 -> 1\nhttps://cdn.example/two.jpg -> 2","type":"text"}],)"
            R"("structuredContent":{"https://cdn.example/two.jpg":{"urls":["https://cdn.example/one.png?sig=1",7,null]},)"
            R"("other":"http://127.0.0.1:4000/cc.png"}})");
}

TEST(ControllerFileTools, TheToolsAreListedInOrderAndTakeNothingElse) {
  std::vector<std::string> names;
  for (const base::Value& t : fileToolList()) {
    names.push_back(t.Find("name")->AsString());
    // Every tool's schema must be closed to extra members.
    EXPECT_EQ(t.Find("inputSchema")->Find("additionalProperties")->Dump(), "false");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"remote_roblox_studio_store_image", "remote_roblox_studio_upload_image",
                                             "remote_roblox_studio_open_cloud_invoke"}));
}

}  // namespace
}  // namespace corvantis::controller
