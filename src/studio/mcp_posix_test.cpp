/*
 * Tests the MCP client on POSIX against a scripted server program, through the client's public
 * calls only, checking both the replies and what the server received or reported. Fifo collects
 * lines that children write from outside the client, such as their process ids or every line they
 * receive. Source lets a test change the command the client is given, or add arguments to the
 * first start alone, while the client runs. The echoing tools answer their arguments, the tool
 * name, the answering process id and the executable path, which echoOf reads, so tests compare
 * pids to tell a reused child from a new one. The last tests start the server through a shell that
 * leaves a sleep behind, to check how Close, destruction and a killed owner treat the server's
 * whole process tree.
 */
#include "studio/mcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/locations.h"

namespace corvantis::studio {
namespace {

using base::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The server program all tests run; its flags (--record, --announce, --late, --hang-after,
// --exit-after, --stale, --huge-line, --state) shape how each child behaves.
const std::string kFake = testing::ToolsDir() + "/fakestudio/corvantis-fakestudio";
constexpr milliseconds kBound = seconds(20);  // generous bound for anything that should happen soon

// A FIFO that children of a test write lines to (their process id, the lines they receive).
// Reading waits on the FIFO itself, with a bound; the end of the stream means every writer
// has ended.
class Fifo {
 public:
  // Any failure aborts, since the tests that use a Fifo cannot run without it; mode 0600 keeps the
  // FIFO to this user.
  Fifo(const std::string& dir, const std::string& name) : path_(base::JoinPath(dir, name)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) std::abort();
    // O_NONBLOCK lets the open return before any child has opened the write end; a blocking
    // read-only open of a FIFO would wait here for the first writer.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) std::abort();
  }
  ~Fifo() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // Returns the next whole line without its newline, reading more until one is there; nullopt once
  // the bound passes or every writer has closed with no full line left. With a bound of zero it
  // still returns a line already buffered or readable at once, which tests use to show that
  // nothing more was written.
  std::optional<std::string> NextLine(milliseconds bound = kBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        // Erases the newline too, so the next call starts at the following line.
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!fill(until)) return std::nullopt;
    }
  }

  // True once every writer has closed the FIFO (its process ended).
  bool WaitClosed(milliseconds bound = kBound) {
    // Data read while waiting stays in buf_, so lines written before the close can still be had
    // from NextLine afterward.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (fill(until)) {
    }
    return eof_;
  }

 private:
  // Reads what comes; false at the end of the stream or of the time.
  bool fill(std::chrono::steady_clock::time_point until) {
    // With O_NONBLOCK, read gives 0 both before any writer has opened the FIFO and after the last
    // one closed; seenWriter_ tells the two apart. A read that fails (no data yet) or gives 0 too
    // early falls through to poll for the time left.
    for (;;) {
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        seenWriter_ = true;
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      // Counted as end of stream only after some writer was seen; a 0 before that only means no
      // child has opened the FIFO yet.
      if (n == 0 && seenWriter_) {
        eof_ = true;
        return false;
      }
      // Truncated to whole milliseconds, so less than 1 ms left counts as none and ends the wait.
      const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      // POLLHUP also marks a writer as seen, so a writer that opened and closed without writing
      // still makes the next read's 0 an end of stream. A poll error or timeout just loops back to
      // the time check.
      if (r > 0 && (p.revents & (POLLIN | POLLHUP))) seenWriter_ = true;
    }
  }

  std::string path_;
  int fd_ = -1;
  std::string buf_;
  // Stays true once set; it never goes back even if every writer leaves.
  bool seenWriter_ = false;
  // Set only when a read returned 0 after a writer was seen; WaitClosed reports it.
  bool eof_ = false;
};

// The command the client is given: settable from the test while the client runs.
class Source {
 public:
  explicit Source(Command c) : cmd_(std::move(c)) {}
  // Errors and "nothing installed" are accepted too. The client asks again whenever it would reuse
  // a running child, so a change is seen on the very next request.
  void Set(base::Result<std::optional<Command>> r) {
    std::lock_guard lock(mu_);
    cmd_ = std::move(r);
  }
  // Extra arguments for the first start only.
  void FirstStartArgs(std::vector<std::string> args) {
    std::lock_guard lock(mu_);
    first_ = std::move(args);
  }
  // The function captures this, so the Source must outlive any client given it. Every ask is
  // counted under mu_, since the client may ask from several threads.
  CommandSource Fn() {
    return [this]() -> base::Result<std::optional<Command>> {
      std::lock_guard lock(mu_);
      ++asked_;
      // A copy, so the first-start arguments never stick to cmd_ for later asks.
      auto r = cmd_;
      // Only the first ask gets first_, and only when it yields a command; if it yields an error
      // or nothing, first_ is never used, even by a later start.
      if (asked_ == 1 && r && *r) (*r)->Args.insert((*r)->Args.end(), first_.begin(), first_.end());
      return r;
    };
  }

 private:
  std::mutex mu_;
  base::Result<std::optional<Command>> cmd_;
  std::vector<std::string> first_;
  int asked_ = 0;
};

Command fake(std::vector<std::string> args = {}) { return Command{kFake, std::move(args)}; }

// Text that does not parse or is not an object gives an empty object, so a bad literal shows as a
// mismatch, not a crash.
Value::Object parseObject(std::string_view text) {
  auto v = Value::Parse(text);
  if (!v || !v->IsObject()) return {};
  return v->AsObject();
}

// The echoing tools answer their arguments and who answered.
struct Echo {
  Value::Object arguments;
  std::string tool;
  std::string pid;
  std::string executable;
};

// A missing or mistyped field leaves its member empty. The pid is kept as the number's text, so it
// compares directly with the lines the server writes to an announce FIFO.
Echo echoOf(const ToolResult& r) {
  Echo e;
  const Value* sc = r.Find("structuredContent");
  if (sc == nullptr) return e;
  if (const Value* a = sc->Find("arguments"); a && a->IsObject()) e.arguments = a->AsObject();
  if (const Value* t = sc->Find("tool"); t && t->IsString()) e.tool = t->AsString();
  if (const Value* p = sc->Find("pid"); p && p->IsNumber()) e.pid = p->NumberText();
  if (const Value* x = sc->Find("executable"); x && x->IsString()) e.executable = x->AsString();
  return e;
}

// A background context, so only `limit` bounds the wait; the default sends an empty arguments
// object.
base::Result<ToolResult> call(MCP& m, std::string_view tool, Value::Object args = {}, milliseconds limit = kBound) {
  return m.Call(base::Context::Background(), tool, std::move(args), limit);
}

// get_console_output serves as a cheap echoing call; on failure the text returned can never equal
// a pid, so a pid comparison fails with the error in view.
std::string pidOf(MCP& m) {
  auto r = call(m, "get_console_output");
  return r ? echoOf(*r).pid : "failed: " + r.error().message();
}

// The code must be the kind prefixed by "studio_". An ASSERT here returns from this helper only;
// the calling test goes on.
void expectError(const base::Result<ToolResult>& r, ErrKind kind, std::string_view message) {
  ASSERT_FALSE(r.has_value()) << "unexpected success";
  EXPECT_EQ(KindOf(r.error()), kind) << r.error().message();
  EXPECT_EQ(r.error().message(), message);
  EXPECT_EQ(r.error().code(), "studio_" + std::string(kind));
}

// The --record file gets every line each child received, both children writing to the same file.
// The expected text shows keys sorted, no spaces, é written raw, the notification without an id,
// and ids going on from 5 after Reconnect rather than starting again at 1.
TEST(StudioMCP, SpeaksCompactSortedLinesAndKeepsIdsRisingAcrossChildren) {
  testing::TempDir tmp;
  const std::string record = base::JoinPath(tmp.path(), "received.jsonl");
  MCP m([&]() -> base::Result<std::optional<Command>> { return fake({"--record", record}); }, "corvantis", "1.2.3");

  // Nested, unsorted keys plus an escaped character and a newline, to check the arguments arrive
  // equal and are written sorted and compact.
  Value::Object args = parseObject(R"({"b":{"z":1,"y":[true,null]},"a":"\u00e9\n"})");
  auto r = call(m, "insert_model", args);
  ASSERT_TRUE(r) << r.error().message();
  const std::string firstPid = echoOf(*r).pid;
  EXPECT_EQ(echoOf(*r).arguments, args);
  // Absent arguments go out as "arguments":{}, request 3 below.
  ASSERT_TRUE(m.Call(base::Context::Background(), "get_console_output", std::nullopt, kBound));
  auto tools = m.Tools(base::Context::Background(), kBound);
  ASSERT_TRUE(tools) << tools.error().message();

  // The next request starts a second child, whose initialize takes id 5.
  m.Reconnect();
  EXPECT_NE(pidOf(m), firstPid);

  const std::string expected =
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"corvantis","version":"1.2.3"},"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":"é\n","b":{"y":[true,null],"z":1}},"name":"insert_model"}})"
      "\n"
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"get_console_output"}})"
      "\n"
      R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{}})"
      "\n"
      R"({"id":5,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"corvantis","version":"1.2.3"},"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"id":6,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"get_console_output"}})"
      "\n";
  EXPECT_EQ(base::ReadFile(record).value_or(""), expected);
}

// Both integers are beyond the 64-bit range, yet must go out and come back as written; NumberText
// keeps a number's literal text, so 1.50 stays 1.50 rather than 1.5.
TEST(StudioMCP, ResultsKeepExactNumbers) {
  MCP m([] { return base::Result<std::optional<Command>>(fake()); }, "corvantis", "1");
  auto r = call(m, "insert_model", parseObject(R"({"big":98765432109876543210,"neg":-12345678901234567890,"f":1.50})"));
  ASSERT_TRUE(r) << r.error().message();
  Echo e = echoOf(*r);
  EXPECT_EQ(e.arguments.at("big").NumberText(), "98765432109876543210");
  EXPECT_EQ(e.arguments.at("neg").NumberText(), "-12345678901234567890");
  EXPECT_EQ(e.arguments.at("f").NumberText(), "1.50");
  EXPECT_NE(r->ToValue().Dump().find("98765432109876543210"), std::string::npos);
}

// One child serves every case: the server reads the --state file on each tools/list, and each
// write replaces it atomically so no half-written file is read. Only object members survive;
// numbers, strings, null and arrays holding objects are dropped, and a tools value that is null or
// an object gives an empty list, not an error.
TEST(StudioMCP, ToolsKeepsOnlyObjectsInOrder) {
  testing::TempDir tmp;
  const std::string state = base::JoinPath(tmp.path(), "state.json");
  MCP m([&] { return base::Result<std::optional<Command>>(fake({"--state", state})); }, "corvantis", "1");
  struct Case {
    const char* list;
    std::vector<std::string> names;
  } cases[] = {
      {R"([{"name":"b"},5,"x",null,[{"name":"y"}],{"name":"a","n":12345678901234567890123}])", {"b", "a"}},
      {"[]", {}},
      {"null", {}},
      {R"({"name":"a"})", {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(state, std::string(R"({"tools_list":)") + c.list + "}"));
    auto tools = m.Tools(base::Context::Background(), kBound);
    ASSERT_TRUE(tools) << tools.error().message();
    std::vector<std::string> names;
    // Every case keeps only objects that have a string name, so Find never returns null here.
    for (const Value& t : *tools) names.push_back(t.Find("name")->AsString());
    EXPECT_EQ(names, c.names) << c.list;
  }
  // Without a replacement the stand-in lists its own tools.
  ASSERT_TRUE(base::WriteFileAtomic(state, "{}"));
  auto tools = m.Tools(base::Context::Background(), kBound);
  ASSERT_TRUE(tools);
  ASSERT_FALSE(tools->empty());
  EXPECT_EQ(tools->front().Find("name")->AsString(), "list_roblox_studios");
}

// Eight threads released together make ten calls each while the first child is still in its 300 ms
// initialize. Each answer must echo that caller's own arguments, so replies reach the right
// waiters, and every pid must be the one announced, so all callers shared one start.
TEST(StudioMCP, ConcurrentFirstCallsShareOneChild) {
  testing::TempDir tmp;
  Fifo announced(tmp.path(), "announce");
  // A slow initialize keeps the first start under way while the others arrive.
  MCP m([&] { return base::Result<std::optional<Command>>(fake({"--announce", announced.path(), "--late", "initialize=300"})); },
        "corvantis", "1");
  constexpr int kCallers = 8;
  constexpr int kCallsEach = 10;
  std::barrier sync(kCallers);
  std::vector<std::string> pids(kCallers);
  std::atomic<int> mismatches = 0;
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        sync.arrive_and_wait();
        for (int j = 0; j < kCallsEach; ++j) {
          Value::Object args{{"caller", Value::Integer(i)}, {"call", Value::Integer(j)}};
          auto r = call(m, "insert_model", args);
          if (!r || echoOf(*r).arguments != args) {
            ++mismatches;
            continue;
          }
          // Each thread writes only its own slot, read after the join.
          pids[i] = echoOf(*r).pid;
        }
      });
    }
  }
  EXPECT_EQ(mismatches, 0);
  auto pid = announced.NextLine();
  ASSERT_TRUE(pid);
  for (const auto& p : pids) EXPECT_EQ(p, *pid);
  // A bound of zero still reads a line already written, so a second child's announcement would be
  // caught.
  EXPECT_FALSE(announced.NextLine(milliseconds(0))) << "a second child was started";
}

// Only the first child gets the hang and exit flags; all three waiting calls must end with
// "StudioMCP exited" rather than time out at kBound, and the next call's child, started without
// those flags, answers.
TEST(StudioMCP, ChildExitFailsEveryWaitingCallAndTheNextCallStartsAnother) {
  Source src(fake());
  // The first child answers initialize, leaves the next two requests waiting and exits on the fourth.
  src.FirstStartArgs({"--hang-after", "2", "--exit-after", "4"});
  MCP m(src.Fn(), "corvantis", "1");
  // Filled with an error so a slot whose thread never ran shows as a failure.
  std::vector<base::Result<ToolResult>> results(3, base::Fail("not run"));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&, i] { results[i] = call(m, "insert_model"); });
  }
  for (const auto& r : results) expectError(r, kUnavailable, "StudioMCP exited");
  auto next = call(m, "insert_model");
  EXPECT_TRUE(next) << next.error().message();
}

// The timed-out call keeps the child: the late answer carries an id no one waits for any more, so
// the next call gets its own answer from the same pid.
TEST(StudioMCP, LateReplyAfterTimeoutIsIgnored) {
  // The answer to insert_model comes 1.5 s late; answers stay in order, so the next
  // call's answer follows the late one.
  MCP m([] { return base::Result<std::optional<Command>>(fake({"--late", "insert_model=1500"})); }, "corvantis", "1");
  const std::string pid = pidOf(m);
  expectError(call(m, "insert_model", {}, milliseconds(100)), kTimeout, "tools/call took longer than 100ms");
  auto next = call(m, "get_console_output", {{"n", Value::Integer(2)}});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(echoOf(*next).tool, "get_console_output");
  EXPECT_EQ(echoOf(*next).pid, pid) << "the child was kept";
}

// With --hang-after 2 no call is answered, so each ends at its own limit. The limit is printed in
// the unit that reads shortest: 1500 ms as "1.5s", 20 ms as "20ms".
TEST(StudioMCP, TimeoutTextNamesTheMethodAndTheLimit) {
  MCP m([] { return base::Result<std::optional<Command>>(fake({"--hang-after", "2"})); }, "corvantis", "1");
  expectError(call(m, "insert_model", {}, milliseconds(1500)), kTimeout, "tools/call took longer than 1.5s");
  auto tools = m.Tools(base::Context::Background(), milliseconds(20));
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(), "tools/list took longer than 20ms");
}

// The 100 ms deadline ends the wait long before the 60 s limit; the error is the context's own and
// carries no studio kind, so KindOf is empty.
TEST(StudioMCP, ContextEndsTheWait) {
  MCP m([] { return base::Result<std::optional<Command>>(fake({"--hang-after", "2"})); }, "corvantis", "1");
  auto ctx = base::Context::Background().WithTimeout(milliseconds(100));
  auto r = m.Call(ctx, "insert_model", std::nullopt, seconds(60));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(KindOf(r.error()), "");
}

// --huge-line sets the size of the first child's reply line; the rows test the client's limit on
// one reply line, from below, at and past it.
TEST(StudioMCP, ReplyLinesAtAndPastTheLimit) {
  struct Case {
    int64_t bytes;
    bool passes;
  } cases[] = {
      {5'000'000, true},    // a result with a big image passes
      {33'554'432, true},   // exactly the limit
      {33'554'433, false},  // one byte more ends the child
      {40'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    testing::TempDir tmp;
    Fifo announced(tmp.path(), "announce");
    Source src(fake({"--announce", announced.path()}));
    // Only the first child sends the huge line, so a child started after it answers normally.
    src.FirstStartArgs({"--huge-line", std::to_string(c.bytes)});
    MCP m(src.Fn(), "corvantis", "1");
    auto r = call(m, "insert_model", {{"k", Value::String("v")}});
    auto first = announced.NextLine();
    ASSERT_TRUE(first);
    if (c.passes) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(echoOf(*r).arguments.at("k").AsString(), "v");
      // The whole reply line: {"id":2,"jsonrpc":"2.0","result":RESULT}
      EXPECT_EQ(std::string(R"({"id":2,"jsonrpc":"2.0","result":)").size() + r->ToValue().Dump().size() + 1,
                static_cast<size_t>(c.bytes));
    } else {
      // Past the limit the call fails just as when the child exits.
      expectError(r, kUnavailable, "StudioMCP exited");
      // The next call runs on a new child.
      auto next = call(m, "insert_model");
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_NE(echoOf(*next).pid, *first);
    }
  }
}

// With a stale answer the client retires the child and tries once more on a new one: a second
// stale child gives kStale and no third child is started.
TEST(StudioMCP, StaleReplyRetiresTheChildAndTriesOnceMore) {
  struct Case {
    std::string staleAnswers;
    bool succeeds;
  } cases[] = {{"1", true}, {"5", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.staleAnswers);
    testing::TempDir tmp;
    Fifo announced(tmp.path(), "announce");
    // Either only the first child says it is stale, or every child does.
    Source src(c.succeeds ? fake({"--announce", announced.path()})
                          : fake({"--announce", announced.path(), "--stale", c.staleAnswers}));
    // The first child always answers stale; later children only in the failing case.
    src.FirstStartArgs({"--stale", c.staleAnswers});
    MCP m(src.Fn(), "corvantis", "1");
    auto r = call(m, "insert_model");
    auto first = announced.NextLine();
    auto second = announced.NextLine();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    if (c.succeeds) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(echoOf(*r).pid, *second);
    } else {
      expectError(r, kStale, "Proxy is out of date: restart Roblox Studio to update it");
      EXPECT_FALSE(announced.NextLine(milliseconds(0))) << "only one more try";
    }
  }
}

// An error reply's message is used only when it is a non-empty string; otherwise the text is
// generic. A message holding the out-of-date phrase in any letter case, even inside other text, is
// of kind stale, not rpc.
TEST(StudioMCP, ErrorRepliesAndLinesThatAreNotReplies) {
  MCP m([] { return base::Result<std::optional<Command>>(fake()); }, "corvantis", "1");
  struct ErrCase {
    const char* args;
    ErrKind kind;
    const char* message;
  } errors[] = {
      {R"({"message":"boom"})", kRPC, "boom"},
      {R"({})", kRPC, "StudioMCP error"},
      {R"({"message":""})", kRPC, "StudioMCP error"},
      {R"({"message":5})", kRPC, "StudioMCP error"},
      {R"({"message":"the PROXY IS OUT OF DATE now"})", kStale, "the PROXY IS OUT OF DATE now"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.args);
    expectError(call(m, "raise_error", parseObject(c.args)), c.kind, c.message);
  }

  // emit_lines writes raw lines ($ID is the request's id), then answers unless told not to.
  struct LineCase {
    std::vector<std::string> lines;
    const char* result;  // what the call answers, as compact JSON
  } lines[] = {
      {{"not json", "  [1,2]", "{broken", R"({"id":"$ID","result":{"string id":1}})", R"({"id":$ID.0,"result":{"x":1}})",
        R"({"id":1e0,"result":{"x":1}})", R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})",
        R"({"id":99999,"result":{"unknown id":1}})", "\t " R"({"id":$ID,"jsonrpc":"2.0","result":{"picked":true}})" "  \r"},
       R"({"picked":true})"},
      {{R"({"id":$ID,"result":null})"}, "{}"},
      {{R"({"id":$ID,"result":[1]})"}, "{}"},
      {{R"({"id":$ID})"}, "{}"},
      {{R"({"id":$ID,"error":"text","result":{"a":1}})"}, R"({"a":1})"},
      {{R"({"id":$ID,"error":null,"result":{"a":98765432109876543210}})"}, R"({"a":98765432109876543210})"},
  };
  for (const auto& c : lines) {
    SCOPED_TRACE(c.result);
    Value::Array raw;
    for (const auto& l : c.lines) raw.push_back(Value::String(l));
    auto r = call(m, "emit_lines", {{"lines", Value::MakeArray(raw)}, {"answer", Value::Bool(false)}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ToValue().Dump(), c.result);
  }
  // An error object wins over a result in the same reply.
  auto r = call(m, "emit_lines",
                {{"lines", Value::MakeArray({Value::String(R"({"id":$ID,"error":{"message":"x"},"result":{"a":1}})")})},
                 {"answer", Value::Bool(false)}});
  expectError(r, kRPC, "x");
}

// A 60 s initialize limit leaves Close as the only thing that can end this start.
TEST(StudioMCP, CloseDuringStartKillsTheChildAndAnswersClosed) {
  testing::TempDir tmp;
  Fifo announced(tmp.path(), "announce");
  MCP::Options o;
  o.initialize_limit = seconds(60);
  // The child never answers initialize.
  MCP m([&] { return base::Result<std::optional<Command>>(fake({"--announce", announced.path(), "--hang-after", "1"})); },
        "corvantis", "1", o);
  base::Result<ToolResult> r = base::Fail("not run");
  std::jthread caller([&] { r = call(m, "insert_model"); });
  // Waiting for the announcement makes Close land while the start is under way.
  ASSERT_TRUE(announced.NextLine()) << "the child did not start";
  m.Close();
  caller.join();
  expectError(r, kClosed, "StudioMCP was closed");
  // The child was the FIFO's only writer, so end of stream means it has ended.
  EXPECT_TRUE(announced.WaitClosed()) << "the child was not ended";
  expectError(call(m, "insert_model"), kClosed, "StudioMCP was closed");
}

TEST(StudioMCP, CloseFailsWaitingCallsAndEndsTheChild) {
  testing::TempDir tmp;
  Fifo announced(tmp.path(), "announce");
  // Used as the --record target, so each received line can be read as it arrives.
  Fifo received(tmp.path(), "received");
  MCP m([&] {
    return base::Result<std::optional<Command>>(
        fake({"--announce", announced.path(), "--record", received.path(), "--hang-after", "2"}));
  }, "corvantis", "1");
  std::vector<base::Result<ToolResult>> results(2, base::Fail("not run"));
  std::vector<std::jthread> callers;
  for (int i = 0; i < 2; ++i) callers.emplace_back([&, i] { results[i] = call(m, "insert_model"); });
  // Wait until the child has both calls.
  int calls = 0;
  // Counting tools/call lines shows both requests reached the child before Close.
  while (calls < 2) {
    auto line = received.NextLine();
    ASSERT_TRUE(line);
    if (line->find("tools/call") != std::string::npos) ++calls;
  }
  m.Close();
  // Clearing joins the caller threads before their results are read.
  callers.clear();
  for (const auto& r : results) expectError(r, kClosed, "StudioMCP was closed");
  EXPECT_TRUE(announced.WaitClosed());
  m.Reconnect();  // harmless after Close
  expectError(call(m, "insert_model"), kClosed, "StudioMCP was closed");
}

// Only the first start hangs in initialize; the next call starts a second, announced child that
// answers.
TEST(StudioMCP, InitializeTimeoutKillsTheChildAndTheNextCallTriesAgain) {
  testing::TempDir tmp;
  Fifo announced(tmp.path(), "announce");
  Source src(fake({"--announce", announced.path()}));
  src.FirstStartArgs({"--hang-after", "1"});
  MCP::Options o;
  // Long enough for a healthy child to start even in a sanitizer build.
  o.initialize_limit = seconds(3);
  MCP m(src.Fn(), "corvantis", "1", o);
  expectError(call(m, "insert_model"), kTimeout, "StudioMCP did not answer initialize");
  auto first = announced.NextLine();
  ASSERT_TRUE(first);
  auto r = call(m, "insert_model");
  ASSERT_TRUE(r) << r.error().message();
  auto second = announced.NextLine();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(echoOf(*r).pid, *second);
}

// Every failed start is of kind unavailable, and a failed start is not kept: the next request asks
// for the command again and fails the same way.
TEST(StudioMCP, StartFailures) {
  struct Case {
    const char* name;
    base::Result<std::optional<Command>> cmd;
    std::string message;  // empty: only the kind is checked
  } cases[] = {
      {"nothing installed", std::optional<Command>(), "Roblox Studio is not installed on this computer"},
      {"command error", base::Fail("registry unreadable"), "registry unreadable"},
      {"missing program", std::optional<Command>(Command{"/nonexistent/StudioMCP", {}}), ""},
      {"exits at once", std::optional<Command>(Command{"/bin/true", {}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures c by reference; each ask returns a copy of the case's command.
    MCP m([&] { return c.cmd; }, "corvantis", "1");
    // A failed start is tried again on the next request, and fails the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = call(m, "insert_model");
      ASSERT_FALSE(r);
      EXPECT_EQ(KindOf(r.error()), kUnavailable) << r.error().message();
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message(), c.message);
      }
    }
  }
}

// A fresh command with the same path but other arguments keeps the running child; a new path
// retires it and starts the new executable; nothing or an error keeps the running child rather
// than failing.
TEST(StudioMCP, NewExecutablePathStartsTheNewExecutable) {
  testing::TempDir tmp;
  auto install = [&](const std::string& version) {
    const std::string dir = base::JoinPath(tmp.path(), version);
    std::filesystem::create_directories(dir);
    const std::string exe = base::JoinPath(dir, "StudioMCP");
    // Both paths run the same program, so only the path differs.
    std::filesystem::copy_file(kFake, exe);
    return exe;
  };
  const std::string a = install("version-a");
  const std::string b = install("version-b");
  Source src(Command{a, {}});
  MCP m(src.Fn(), "corvantis", "1");
  auto r = call(m, "insert_model");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(echoOf(*r).executable, a);
  const std::string pidA = echoOf(*r).pid;

  // Arguments alone do not count as a move.
  src.Set(std::optional<Command>(Command{a, {"--late", "nothing=1"}}));
  EXPECT_EQ(pidOf(m), pidA);

  src.Set(std::optional<Command>(Command{b, {}}));
  r = call(m, "insert_model");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(echoOf(*r).executable, b);
  const std::string pidB = echoOf(*r).pid;
  EXPECT_NE(pidB, pidA);

  // When the command cannot be had, the running child is kept.
  src.Set(std::optional<Command>());
  EXPECT_EQ(pidOf(m), pidB);
  src.Set(base::Fail("cannot look"));
  EXPECT_EQ(pidOf(m), pidB);
}

// A server that leaves a process behind in its tree: a shell starts a sleep, writes the
// sleep's id to `pidFile` and becomes the stand-in.
Command leavesASleep(const std::string& pidFile) {
  // sh -c gives the words after the script as $0 and $1; exec replaces the shell, so the server
  // keeps the pid the shell had and the sleep stays its child.
  return Command{"/bin/sh", {"-c", "sleep 300 & echo $! > \"$0\"; exec \"$1\"", pidFile, kFake}};
}

// A server that leaves a sleep behind in a session of its own, out of the server's group: the
// sleep writes its id to `pidFile` once it has left, and the server starts only after that, so
// that a shutdown can never catch the sleep still inside the group.
Command leavesAnEscapedSleep(const std::string& pidFile) {
  // setsid gives the inner shell, and the sleep it becomes, a session of its own; the busy loop
  // waits for a non-empty pid file before exec, and the sleep keeps the server's output, which it
  // inherited.
  return Command{"/bin/sh",
                 {"-c",
                  "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$0\" & "
                  "while [ ! -s \"$0\" ]; do :; done; exec \"$1\"",
                  pidFile, kFake}};
}

// The corvantis binary run in its tree guard role, as Options::tree_guard takes it.
std::vector<std::string> treeGuard() { return {testing::CorvantisBin(), std::string(base::kTreeGuardRole)}; }

// 0 when the file is missing, unreadable or holds no number, so ASSERT_GT catches all three.
int readPid(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? std::atoi(text->c_str()) : 0;
}

TEST(StudioMCP, CloseEndsTheServersWholeTree) {
  testing::TempDir tmp;
  const std::string pidFile = base::JoinPath(tmp.path(), "sleep.pid");
  MCP::Options o;
  o.tree_guard = treeGuard();
  // Made before the watches, so that these end whatever is left before the client waits for its readers.
  MCP m([&] { return base::Result<std::optional<Command>>(leavesASleep(pidFile)); }, "corvantis", "1", o);
  // The server's own pid, as exec left it the shell's.
  const int server = std::atoi(pidOf(m).c_str());
  ASSERT_GT(server, 0);
  ASSERT_GT(readPid(pidFile), 0);
  testing::Watched stand_in(server);
  testing::Watched sleep(readPid(pidFile));
  m.Close();
  EXPECT_TRUE(stand_in.Ended(kBound));
  EXPECT_TRUE(sleep.Ended(kBound)) << "a process the server started outlived Close";
  // Nothing may remain in the process group testing::GroupMembers finds for the server's pid.
  EXPECT_TRUE(testing::GroupMembers(server).empty());
}

// The owner program runs its own client over the server command and writes the server's pid as its
// first line; killing the owner must end the whole tree without any help from this process.
TEST(StudioMCP, TheServersWholeTreeEndsWithAKilledOwner) {
  testing::TempDir tmp;
  const std::string pidFile = base::JoinPath(tmp.path(), "sleep.pid");
  const Command server = leavesASleep(pidFile);
  base::ProcessOptions o;
  o.argv = {testing::ToolsDir() + "/mcpowner/corvantis-mcpowner", testing::CorvantisBin(), server.Path};
  o.argv.insert(o.argv.end(), server.Args.begin(), server.Args.end());
  o.in = base::Stdio::Pipe;  // the owner runs until its input ends
  o.out = base::Stdio::Pipe;
  auto owner = base::Process::Start(o);
  ASSERT_TRUE(owner) << owner.error().message();
  std::string line;
  char buf[64];
  // Reads until a whole line is in; a read that fails or gives nothing ends the test.
  while (line.find('\n') == std::string::npos) {
    auto n = owner->ReadStdout(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "the owner did not start its client";
    line.append(buf, *n);
  }
  const int serverPid = std::atoi(line.c_str());
  ASSERT_GT(serverPid, 0);
  ASSERT_GT(readPid(pidFile), 0);
  testing::Watched stand_in(serverPid);
  testing::Watched sleep(readPid(pidFile));
  owner->Kill();
  // Exit status 128 plus signal 9 (SIGKILL): the owner had no chance to clean up, so only the
  // guard can end the tree.
  EXPECT_EQ(owner->Wait(), 128 + 9);
  EXPECT_TRUE(stand_in.Ended(kBound)) << "the server outlived its owner";
  EXPECT_TRUE(sleep.Ended(kBound)) << "a process the server started outlived its owner";
  EXPECT_TRUE(testing::GroupMembers(serverPid).empty());
}

// The client sits in a unique_ptr so its destruction can be timed. The escaped sleep keeps the
// server's output open, and destruction must finish without waiting for that output to end.
TEST(StudioMCP, ShutdownDoesNotWaitOnAnOutputHeldByAnEscapedDescendant) {
  testing::TempDir tmp;
  const std::string pidFile = base::JoinPath(tmp.path(), "sleep.pid");
  MCP::Options o;
  o.tree_guard = treeGuard();
  // The sleep leaves the server's group, so nothing ends it; it keeps the output open.
  auto m = std::make_unique<MCP>(
      [&] { return base::Result<std::optional<Command>>(leavesAnEscapedSleep(pidFile)); }, "corvantis", "1", o);
  const std::string server = pidOf(*m);
  ASSERT_GT(std::atoi(server.c_str()), 0) << server;
  ASSERT_GT(readPid(pidFile), 0);
  testing::Watched escaped(readPid(pidFile));
  // Should shutdown wait for the sleep, the watchdog ends it and the test fails.
  base::Signal done;
  std::atomic<bool> waitedOut = false;
  // Kills the sleep if destruction takes longer than kBound, so a hang fails the test instead of
  // stalling it.
  std::jthread watchdog([&] {
    if (!done.WaitFor(kBound)) {
      waitedOut = true;
      ::kill(escaped.pid(), SIGKILL);
    }
  });
  m.reset();
  done.Fire();
  watchdog.join();
  EXPECT_FALSE(waitedOut) << "shutdown waited on the escaped sleep";
  // The sleep is still running: shutdown neither waited for it nor ended it.
  EXPECT_FALSE(escaped.Ended(milliseconds(0)));
}

// IsError holds only for the boolean true. Text comes from the first content item that is an
// object whose type is exactly "text", and is empty when that item's text is not a string, even
// with a later text item; content must be an array.
TEST(ToolResult, Readings) {
  struct Case {
    const char* result;
    bool isError;
    const char* text;
  } cases[] = {
      {"{}", false, ""},
      {R"({"isError":true,"content":[{"type":"text","text":"a"}]})", true, "a"},
      {R"({"isError":"true","content":[{"type":"text","text":"a"}]})", false, "a"},
      {R"({"isError":1})", false, ""},
      {R"({"content":[5,{"type":"image","data":"x"},{"type":"text","text":"b"},{"type":"text","text":"c"}]})", false, "b"},
      {R"({"content":[{"type":"text","text":5},{"type":"text","text":"c"}]})", false, ""},
      {R"({"content":[{"type":"TEXT","text":"a"}]})", false, ""},
      {R"({"content":{"type":"text","text":"a"}})", false, ""},
  };
  for (const auto& c : cases) {
    ToolResult r{parseObject(c.result)};
    EXPECT_EQ(r.IsError(), c.isError) << c.result;
    EXPECT_EQ(r.Text(), c.text) << c.result;
  }
}

}  // namespace
}  // namespace corvantis::studio
