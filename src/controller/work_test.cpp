// The work list over records built by hand, with operations dispatched, ended and pruned the
// way the MCP endpoint does it, at times the tests choose.
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "controller/operations.h"
#include "controller/sessions.h"
#include "controller/studio_answers.h"

namespace corvantis::controller {
namespace {

using Json = base::Json;

constexpr int64_t kT0 = 1767225600000;  // 2026-01-01T00:00:00Z

class ControllerWork : public ::testing::Test {
 protected:
  // A live session opened at `openedAt` (ms after kT0): ready on editor "e-<id>" unless `starting`.
  session& add(const std::string& id, int64_t openedAt, bool starting = false, target t = {}) {
    session s;
    s.id = id;
    s.openedAt = kT0 + openedAt;
    s.expiresAt = kT0 + 7200000 + openedAt;
    s.target = std::move(t);
    s.state = starting ? sessionState{stateKind::starting, kT0 + openedAt, "", ""}
                       : sessionState{stateKind::ready, 0, "e-" + id, ""};
    r.sessions.set(id, std::move(s));
    r.grants["tok-" + id] = grant{id, std::nullopt, kT0 + 7200000};
    return *r.sessions.get(id);
  }
  // Dispatches `tool` on the session at `at`; gives the operation's id.
  std::string start(const std::string& s, std::string tool, int64_t at) {
    auto d = dispatch(r, kT0 + at, expected{s, "e-" + s, "Bearer tok-" + s}, "key-" + std::to_string(++keys), tool,
                      {}, kT0 + at + 60000);
    EXPECT_TRUE(d.has_value());
    return d ? d->id : "";
  }
  void end(const std::string& op, int64_t at, bool ok = true) {
    settle(r, op, ok ? base::Result<studio::ToolResult>(failedResult("x"))
                     : base::Result<studio::ToolResult>(base::Fail("studio_timeout", "late")),
           kT0 + at);
  }
  Json list(int64_t at) { return workList(r, kT0 + at); }

  records r;
  int keys = 0;
};

std::string iso(int64_t at) { return base::ISO(kT0 + at); }

TEST_F(ControllerWork, SessionsAreListedByOpeningTimeThenIDWithTheirPhase) {
  target file;
  file.kind = targetKind::file;
  file.file = "Obby Course-0a1b2c3d.rbxl";
  add("b", 10);
  add("c", 5, true, file);
  add("a", 10);
  add("gone", 1).state = sessionState{stateKind::failed, 0, "", "native_studio_closed"};
  add("old", 1).expiresAt = kT0 + 100;
  r.identities["e-a"] = identity{kT0, studio::Identity{"156", "1818", "13058", "156", "User", "Obby"}};

  EXPECT_EQ(list(200), Json::parse(R"([
    {"place":"Obby Course","phase":"opening","tool":null,"since":")" + iso(5) + R"(","expiresAtMs":)" +
                                   std::to_string(kT0 + 7200005) + R"(},
    {"place":"Obby","phase":"idle","tool":null,"since":null,"expiresAtMs":)" + std::to_string(kT0 + 7200010) + R"(},
    {"place":null,"phase":"idle","tool":null,"since":null,"expiresAtMs":)" + std::to_string(kT0 + 7200010) + R"(}
  ])"));
  // Times are UTC with three digits of milliseconds, always.
  EXPECT_EQ(list(200)[0]["since"], "2026-01-01T00:00:00.005Z");
}

TEST_F(ControllerWork, EachSessionShowsItsRunningOrLatestOperation) {
  add("s", 0);
  const std::string early = start("s", "execute_luau", 100);
  const std::string late = start("s", "get_console_output", 200);
  const std::string tie = start("s", "insert_model", 200);
  auto shown = [&](int64_t at) {
    const Json w = list(at)[0];
    return std::tuple{w["phase"].get<std::string>(), w["tool"].is_null() ? "" : w["tool"].get<std::string>(),
                      w["since"].is_null() ? "" : w["since"].get<std::string>()};
  };
  // Running: the latest start; of two equal starts the first dispatched.
  EXPECT_EQ(shown(300), std::tuple("working", "get_console_output", iso(200)));
  end(late, 400);
  EXPECT_EQ(shown(400), std::tuple("working", "insert_model", iso(200)));
  end(tie, 500, false);
  EXPECT_EQ(r.operations.get(tie)->diagnostic, "studio_timeout");
  // A running operation goes before ended ones, even ones that started later.
  EXPECT_EQ(shown(500), std::tuple("working", "execute_luau", iso(100)));
  end(early, 900);
  // All ended: the latest start (ties: the first dispatched), with its end time.
  EXPECT_EQ(shown(900), std::tuple("idle", "get_console_output", iso(400)));

  // An hour after their ends the operations go; when the shown one goes, the next one shows.
  pruneOperations(r, kT0 + 400 + kKeepOperationMs + 1);
  EXPECT_EQ(r.operations.len(), 2u);
  EXPECT_EQ(shown(kKeepOperationMs + 401), std::tuple("idle", "insert_model", iso(500)));
  pruneOperations(r, kT0 + 900 + kKeepOperationMs + 1);
  EXPECT_EQ(shown(kKeepOperationMs + 901), std::tuple("idle", "", ""));
  EXPECT_TRUE(r.work.empty());
  EXPECT_TRUE(r.byKey.empty());
}

TEST_F(ControllerWork, ARunningOperationIsNeverPruned) {
  add("s", 0);
  const std::string running = start("s", "execute_luau", 0);
  const std::string ended = start("s", "execute_luau", 1);
  end(ended, 2);
  pruneOperations(r, kT0 + 10 * kKeepOperationMs);
  EXPECT_EQ(r.operations.len(), 1u);
  ASSERT_NE(r.operations.get(running), nullptr);
  EXPECT_EQ(r.byKey.size(), 1u);
  end(running, 10 * kKeepOperationMs);
  EXPECT_EQ(r.operations.get(running)->state, opState::succeeded);
}

}  // namespace
}  // namespace corvantis::controller
