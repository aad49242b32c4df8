// The small Luau of the stand-in's `execute_luau`, run in-process: what a chunk answers and
// which waits it asks for, without waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakestudio/luau.h"

namespace corvantis::e2e {
namespace {

using namespace std::chrono_literals;
using fakestudio::LuauRun;
using fakestudio::RunLuau;
using us = std::chrono::microseconds;

// Builds the expected run of a chunk that ends without an error. The fields go in the order text,
// isError, waits, and waits defaults to none because most rows ask for no wait.
LuauRun answers(std::string text, std::vector<us> waits = {}) { return LuauRun{std::move(text), false, std::move(waits)}; }
// Builds the expected run of a chunk stopped by `error`. Its text is the error value as it would
// be printed, so `error(42)` expects "42" and `error(nil)` expects "nil".
LuauRun fails(std::string text, std::vector<us> waits = {}) { return LuauRun{std::move(text), true, std::move(waits)}; }

TEST(FakeStudioLuau, RunsTheSmallLanguage) {
  // One row is a chunk's source and the whole run expected from it: printed lines and the returned
  // value joined by newlines, the error flag, and every wait in order.
  struct Case {
    const char* code;
    LuauRun want;
  };
  // Waits are kept in microseconds, so 0.000001 s becomes 1us. Going by these rows, they are held
  // between zero and a day: 1e9 s and 1e999 both expect 24h, while -1 and -1e999 expect 0us.
  const Case cases[] = {
      {"", answers("nil")},
      {" \n;; \t", answers("nil")},
      {R"(return "hi")", answers("hi")},
      {"return 'hi'", answers("hi")},
      {R"(return"hi")", answers("hi")},
      {"return nil", answers("nil")},
      {"return", answers("nil")},
      {"return true", answers("true")},
      {"return false", answers("false")},
      {R"(print("a"))", answers("a")},
      {R"(print("a") return)", answers("a")},
      {R"(print("a") return nil)", answers("a\nnil")},
      {R"(print('a'); print(1.5)
print(true) print(false);print(nil) return 7)",
       answers("a\n1.5\ntrue\nfalse\nnil\n7")},
      // Separators in any mix, or none between two calls; blanks inside a statement.
      {"  ;\r\n\tprint(1) ;; \n\n print(2);", answers("1\n2")},
      {"print(1)print(2)", answers("1\n2")},
      {"task . wait ( 0.5 ) ; print ( 'x' )", answers("x", {500ms})},
      // An empty line is a line.
      {R"(print("") print("b"))", answers("\nb")},
      {R"(print(""))", answers("")},
      // Numbers as written.
      {"print(2.50) print(.5) print(-3) print(1e3) print(1E-2) print(0)", answers("2.50\n.5\n-3\n1e3\n1E-2\n0")},
      // Escapes.
      {R"(return "q\"\'\\\n\t\r")", answers("q\"'\\\n\t\r")},
      {R"(return 'it\'s "quoted"')", answers("it's \"quoted\"")},
      // Waits, in order; after `return` or `error` nothing runs.
      {"task.wait(0.25) wait(1) task.wait(-1) wait(0) task.wait(0.000001)",
       answers("nil", {250ms, 1s, 0us, 0us, 1us})},
      {"task.wait(1e9) task.wait(-1e999) task.wait(1e999)", answers("nil", {24h, 0us, 24h})},
      {R"(task.wait(0.05) print("waited") return "hi")", answers("waited\nhi", {50ms})},
      {R"(return "a" print("b") task.wait(5) error("c"))", answers("a")},
      {R"(print("a") task.wait(0.5) error("boom") print("c") task.wait(9))", fails("boom", {500ms})},
      {"error(42)", fails("42")},
      {"error(nil)", fails("nil")},
      {R"(error('it\'s'))", fails("it's")},
  };
  // SCOPED_TRACE names the chunk in any failure. The ASSERT below ends the whole test at the first
  // chunk that is not read, not just that row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // An empty optional means the chunk could not be read at all. Every row in this table is meant
    // to be read.
    const std::optional<LuauRun> got = RunLuau(c.code);
    ASSERT_TRUE(got);
    // The three fields are checked one by one, so a failure says which of them differs.
    EXPECT_EQ(got->text, c.want.text);
    EXPECT_EQ(got->isError, c.want.isError);
    // Waits are compared as a whole vector, so their count and their order both matter.
    EXPECT_EQ(got->waits, c.want.waits);
  }
}

// Code the small language cannot read runs none of its statements.
TEST(FakeStudioLuau, ReadsNothingElse) {
  // Each entry is just outside what the language reads: unknown names, operators, more or fewer
  // arguments, bad literals, locals and comments. Rows such as `print("a") print(game)` and
  // `return "a" print(x)` still expect nothing at all, so the whole chunk must be read before any
  // statement runs, and that includes statements after `return`.
  const char* cases[] = {
      "return workspace.Name",
      "print(x)",
      R"(print("a" .. "b"))",
      R"(print("a", "b"))",
      "print()",
      "print(1",
      "print 1",
      R"(print "a")",
      R"(printx("a"))",
      R"(Print("a"))",
      "task.wait()",
      "task.wait('1')",
      "wait(true)",
      "task.delay(1)",
      "task:wait(1)",
      R"(print("open)",
      "print('a\nb')",
      R"(print("\q"))",
      R"(print("\)",
      "return 1x",
      "return 1.2.3",
      "return -",
      "return .",
      "return 1e",
      "return 0x10",
      "return - 1",
      "return trueish",
      "local x = 1",
      "-- a comment",
      R"(print("a") print(game))",
      R"(return "a" print(x))",
      R"(return "a" "b")",
  };
  for (const char* code : cases) {
    // There is no SCOPED_TRACE here, so the chunk is streamed into the failure message.
    EXPECT_FALSE(RunLuau(code)) << code;
  }
}

}  // namespace
}  // namespace corvantis::e2e
