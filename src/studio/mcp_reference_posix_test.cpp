// The client against a public MCP server from npm, as a check that it speaks the protocol
// the way other implementations do. scripts/mcp-reference.sh installs the server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "studio/mcp.h"
#include "testing/locations.h"

namespace corvantis::studio {
namespace {

using base::Value;

// Walks the PATH entries in order and returns the first joined path this process may execute.
// Empty entries are skipped rather than read as the current directory. An empty string means
// nothing matched.
std::string findOnPath(const std::string& name) {
  const std::string path = base::GetEnv("PATH");
  for (std::string_view dir : base::Split(path, ':')) {
    if (dir.empty()) continue;
    std::string cand = base::JoinPath(dir, name);
    if (::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return "";
}

TEST(StudioMCPReference, InitializesListsAndCallsAPublicServer) {
  const std::string node = findOnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is missing (scripts/deps.sh installs it)";
  const std::string server = base::JoinPath(
      testing::SourceDir(), "tests/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
  if (!base::FileExists(server)) {
    GTEST_SKIP() << "the reference MCP server is not installed: run scripts/mcp-reference.sh "
                    "(it needs the npm registry)";
  }
  // The command factory always yields node running the installed server with the "stdio" argument,
  // so each start of the client launches that same process.
  MCP m([&] { return base::Result<std::optional<Command>>(Command{node, {server, "stdio"}}); }, "corvantis", "1.0.0");
  const auto ctx = base::Context::Background();
  const auto limit = std::chrono::seconds(60);

  auto tools = m.Tools(ctx, limit);
  ASSERT_TRUE(tools) << tools.error().message();
  std::vector<std::string> names;
  for (const Value& t : *tools) {
    // Only string names are collected, so a tool entry without one is ignored rather than failing
    // the test.
    if (const Value* n = t.Find("name"); n && n->IsString()) names.push_back(n->AsString());
  }
  // Only presence is checked, so extra tools or another order on the server do not fail the test.
  for (const char* want : {"echo", "get-sum", "get-tiny-image"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }

  // The non-ASCII "é" checks that text reaches the server and comes back unchanged in both
  // directions.
  auto echo = m.Call(ctx, "echo", Value::Object{{"message", Value::String("héllo")}}, limit);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_FALSE(echo->IsError());
  EXPECT_EQ(echo->Text(), "Echo: héllo");

  auto sum = m.Call(ctx, "get-sum", Value::Object{{"a", Value::Integer(2)}, {"b", Value::Integer(40)}}, limit);
  ASSERT_TRUE(sum) << sum.error().message();
  // Only the sum 2 + 40 = 42 is looked for, anywhere in the text, so the server's wording around
  // it may vary.
  EXPECT_NE(sum->Text().find("42"), std::string::npos) << sum->Text();

  // std::nullopt sends the call with no arguments at all.
  auto image = m.Call(ctx, "get-tiny-image", std::nullopt, limit);
  ASSERT_TRUE(image) << image.error().message();
  bool sawPNG = false;
  if (const Value* content = image->Find("content"); content && content->IsArray()) {
    for (const Value& block : content->AsArray()) {
      const Value* type = block.Find("type");
      const Value* mime = block.Find("mimeType");
      // sawPNG becomes true once any block has type "image" and mimeType "image/png", and it stays
      // true. A missing or non-array content leaves it false.
      sawPNG = sawPNG || (type && type->IsString() && type->AsString() == "image" && mime && mime->IsString() &&
                          mime->AsString() == "image/png");
    }
  }
  EXPECT_TRUE(sawPNG) << image->ToValue().Dump();

  // A bad call is answered by the server, as an error result or an error reply.
  auto bad = m.Call(ctx, "get-sum", Value::Object{{"a", Value::String("two")}}, limit);
  // Either answer passes: a result flagged as an error, or a failure of kind kRPC. A failure of
  // any other kind fails the test.
  if (bad) {
    EXPECT_TRUE(bad->IsError()) << bad->ToValue().Dump();
  } else {
    EXPECT_EQ(KindOf(bad.error()), kRPC) << bad.error().message();
  }
}

}  // namespace
}  // namespace corvantis::studio
