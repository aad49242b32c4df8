// Local against the stand-in StudioMCP server and its scene file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "studio/errors.h"
#include "studio/port.h"
#include "testing/locations.h"
#include "testing/temp_dir.h"

namespace corvantis::studio {
namespace {

const std::string kFake = testing::ToolsDir() + "/fakestudio/corvantis-fakestudio";
const base::Context kCtx = base::Context::Background();

// Builds one identity object with place 1818, universe 13058 and creator 156 fixed, varying only
// user, creator type and name. The values are pasted in without escaping, so they must hold no
// quotes.
std::string identity(std::string_view user, std::string_view creatorType, std::string_view name) {
  return R"({"userId":")" + std::string(user) + R"(","placeId":"1818","universeId":"13058","creatorId":"156",)" +
         R"("creatorType":")" + std::string(creatorType) + R"(","name":")" + std::string(name) + R"("})";
}

class StudioLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = base::JoinPath(dir_.path(), "scene.json");
    // The name is 250 characters, more than the 200 that Identity.Name keeps, so n1 checks the
    // cut.
    const std::string longName(250, 'n');
    // There are four editors. e1 uses mode "Edit" in capitals. p1 uses mode "run" and is expected
    // as "play". t1 has no mode and creatorType "Team". n1 carries the long name.
    const std::string scene = std::string(R"({"studios":[)") +
                              R"j({"id":"e1","mode":"Edit","name":"Obby (placeId: 1818)","identity":)j" +
                              identity("4242", "User", "Obby") + "}," +
                              R"({"id":"p1","mode":"run","file":"/places/Base.rbxlx","identity":)" +
                              identity("4242", "Group", "Base") + "}," +
                              R"({"id":"t1","identity":)" + identity("4242", "Team", "Team place") + "}," +
                              R"({"id":"n1","mode":"edit","identity":)" + identity("7", "User", longName) + "}" + "]}";
    ASSERT_TRUE(base::WriteFileAtomic(state_, scene));
    // The path is copied so that the factory below captures a string rather than the fixture.
    const std::string state = state_;
    // Each start of the client runs the fake server with --state pointing at this scene file.
    mcp_ = std::make_shared<MCP>(
        [state] { return base::Result<std::optional<Command>>(Command{kFake, {"--state", state}}); }, "corvantis",
        "1");
    port_ = std::make_unique<Local>(mcp_);
  }

  testing::TempDir dir_;
  std::string state_;
  std::shared_ptr<MCP> mcp_;
  std::unique_ptr<Local> port_;
};

TEST_F(StudioLocal, StudiosAndIdentities) {
  auto open = port_->Studios(kCtx);
  ASSERT_TRUE(open) << open.error().message();
  // The expected list shows "Edit" lowercased, "run" reported as "play", and a missing mode
  // reported as "edit". Name and File are taken from the editor entry, not from its identity.
  const std::vector<Open> want = {
      {"e1", "edit", "", "Obby (placeId: 1818)"},
      {"p1", "play", "/places/Base.rbxlx", ""},
      {"t1", "edit", "", ""},
      {"n1", "edit", "", ""},
  };
  EXPECT_EQ(*open, want);

  struct Case {
    std::string id;
    std::optional<Identity> want;
  };
  const std::vector<Case> cases = {
      {"e1", Identity{"4242", "1818", "13058", "156", "User", "Obby"}},
      // In play mode the edit data model is refused and the server's answers.
      {"p1", Identity{"4242", "1818", "13058", "156", "Group", "Base"}},
      {"t1", std::nullopt},
      {"n1", Identity{"7", "1818", "13058", "156", "User", std::string(200, 'n')}},
      {"gone", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = port_->Identify(kCtx, c.id);
    // An ASSERT here ends the loop at the first case that fails.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  auto tools = port_->Tools(kCtx);
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_TRUE(std::any_of(tools->begin(), tools->end(), [](const base::Value& t) {
    const base::Value* n = t.Find("name");
    return n != nullptr && n->IsString() && n->AsString() == "list_roblox_studios";
  }));
}

TEST_F(StudioLocal, AnUnreadableListFailsWhole) {
  // The first editor has an id but no mode, and the second has no id. The whole list must fail,
  // not return "a" alone.
  ASSERT_TRUE(base::WriteFileAtomic(state_, R"({"studios":[{"id":"a"},{"mode":"edit"}]})"));
  auto open = port_->Studios(kCtx);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), kUnidentifiedEditor);
  // The kind must be kRPC, the kind ReadEditors gives for a bad answer.
  EXPECT_EQ(KindOf(open.error()), kRPC);
}

// Identify answers errors other than a server error: an out-of-date server, a Studio that
// cannot be reached.
TEST(StudioLocalErrors, FailuresOtherThanServerErrorsAreReturned) {
  testing::TempDir dir;
  const std::string state = base::JoinPath(dir.path(), "scene.json");
  // The editor carries an empty identity object, but no call here is expected to reach it.
  ASSERT_TRUE(base::WriteFileAtomic(state, R"({"studios":[{"id":"e1","identity":{}}]})"));
  // Every tool call is answered with a JSON-RPC error (an out-of-date proxy counts once more
  // and is then returned as the server's error).
  auto failing = std::make_shared<MCP>(
      [state] {
        return base::Result<std::optional<Command>>(Command{kFake, {"--state", state, "--stale", "1000"}});
      },
      "corvantis", "1");
  Local stale(failing);
  auto id = stale.Identify(kCtx, "e1");
  ASSERT_FALSE(id);
  // The failure must keep kind kStale rather than kRPC, so Identify returns it instead of turning
  // it into nothing.
  EXPECT_EQ(KindOf(id.error()), kStale);

  // The factory yields no command, so no server can start. Identify then fails with kUnavailable,
  // and Studios fails too.
  Local none(std::make_shared<MCP>([] { return base::Result<std::optional<Command>>(std::nullopt); }, "c", "1"));
  auto noId = none.Identify(kCtx, "e1");
  ASSERT_FALSE(noId);
  EXPECT_EQ(KindOf(noId.error()), kUnavailable);
  EXPECT_FALSE(none.Studios(kCtx));
}

}  // namespace
}  // namespace corvantis::studio
