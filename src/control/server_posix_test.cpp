// The control server and client together over the real per-user socket.
#include "control/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/chan.h"
#include "base/fs.h"
#include "base/json.h"
#include "control/client.h"
#include "control/test_util.h"

namespace corvantis::control {
namespace {

using namespace std::chrono_literals;
using testing::LineConn;
using testing::PipeEnv;

// The daemon's side, by hand: a status that tests change, recorded calls, and a gate that
// holds one Status call (after it took its copy) until the test lets it go.
class FakeHandler : public Handler {
 public:
  // Fills in the fields the tests read back; "TEST-PC" is what the shutdown answer must carry.
  FakeHandler() {
    st_.Version = "v1";
    st_.PID = 77;
    st_.ComputerName = "TEST-PC";
    st_.State = state::NewUnpaired("");
  }

  // The copy is taken under mu_ before any wait, so a held call returns the status as it was when
  // the call began, even if the test changes it meanwhile. Two independent holds apply: the
  // counted one from HoldNext, where held_ counts the callers waiting while holding_ is set, and
  // the one-shot gate from ArmGate, which only the next call trips. cv_.wait drops mu_, so setters
  // and other Status calls go on while one is held.
  control::Status Status() override {
    std::unique_lock lock(mu_);
    control::Status copy = st_;
    if (toHold_ > 0) {
      --toHold_;
      ++held_;
      cv_.notify_all();
      // Waits on holding_ rather than on a count, so one ReleaseHeld frees every held call at
      // once.
      cv_.wait(lock, [&] { return !holding_; });
      --held_;
    }
    if (gateArmed_) {
      gateArmed_ = false;
      gateHeld_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !gateHeld_; });
    }
    return copy;
  }
  // Records the arguments before the hook runs. The hook is called outside mu_, so a hook that
  // blocks, as the slow-pair test's does, does not stop Status or Pairs.
  base::Status Pair(const base::Context&, const PairArgs& args) override {
    std::function<base::Status()> hook;
    {
      std::lock_guard lock(mu_);
      pairs_.push_back(args);
      hook = onPair;
    }
    return hook ? hook() : base::Ok();
  }
  // Both return whatever the test stored, so each test decides which error the server has to pass
  // on.
  base::Status CancelPair(const base::Context&) override { return cancelResult; }
  base::Status Unpair(const base::Context&) override { return unpairResult; }
  // Without a hook this does nothing, and the server keeps serving until the test closes it.
  void Shutdown() override {
    if (onShutdown) onShutdown();
  }

  void SetVersion(const std::string& v) {
    std::lock_guard lock(mu_);
    st_.Version = v;
  }
  // Reads the status without touching either hold, so statusAnswer can build the expected line
  // while a Status call is held.
  control::Status Current() {
    std::lock_guard lock(mu_);
    return st_;
  }
  std::vector<PairArgs> Pairs() {
    std::lock_guard lock(mu_);
    return pairs_;
  }
  // The next Status call will wait, after taking its copy, until Release.
  void ArmGate() {
    std::lock_guard lock(mu_);
    gateArmed_ = true;
  }
  // Bounded at ten seconds, so a server that never calls Status fails the test instead of hanging
  // it.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return gateHeld_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      gateHeld_ = false;
    }
    cv_.notify_all();
  }

  // The next `n` Status calls wait, after taking their copies, until ReleaseHeld.
  void HoldNext(int n) {
    std::lock_guard lock(mu_);
    // Only the next n calls stop; holding_ stays true until ReleaseHeld, and a call after those n
    // passes straight through because toHold_ is 0.
    toHold_ = n;
    holding_ = true;
  }
  // Waits for exactly n callers to be parked, e.g. 8 in the flood test; gives false after ten
  // seconds.
  bool WaitHeldCount(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ == n; });
  }
  int HeldCount() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void ReleaseHeld() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      // Clearing toHold_ as well means that calls made after the release are never held, even when
      // fewer than n were held.
      toHold_ = 0;
    }
    cv_.notify_all();
  }

  std::function<base::Status()> onPair;
  base::Status cancelResult;
  base::Status unpairResult;
  std::function<void()> onShutdown;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  control::Status st_;
  std::vector<PairArgs> pairs_;
  // gateArmed_ means the next Status call trips the gate, and gateHeld_ is true while that call
  // waits for Release. toHold_ is how many further calls will wait, held_ how many wait now, and
  // holding_ whether they must keep waiting.
  bool gateArmed_ = false;
  bool gateHeld_ = false;
  int toHold_ = 0;
  int held_ = 0;
  bool holding_ = false;
};

// The threads of this process now.
int threadCount() {
  int n = 0;
  // On Linux, /proc/self/task has one entry per thread of the process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Records the largest thread count of this process until it is stopped.
class ThreadPeak {
 public:
  // Samples every 5 ms on its own thread, which is itself counted. The compare-exchange loop
  // raises peak_ only upward: a failed exchange reloads was and the loop retries while n is still
  // larger. The wait_for predicate is always false, so it just sleeps 5 ms, but it wakes at once
  // when a stop is requested through the stop_token.
  ThreadPeak() : t_([this](std::stop_token st) {
      while (!st.stop_requested()) {
        const int n = threadCount();
        int was = peak_.load();
        while (n > was && !peak_.compare_exchange_weak(was, n)) {
        }
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, st, 5ms, [] { return false; });
      }
    }) {}
  int Peak() {
    // Stops and joins the sampler before reading, so the peak covers the whole span measured.
    t_.request_stop();
    if (t_.joinable()) t_.join();
    return peak_.load();
  }

 private:
  std::atomic<int> peak_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread t_;
};

// Every client call gets a 20-second context, so a server that never answers fails the test rather
// than hanging it.
base::Context bounded() { return base::Context::Background().WithTimeout(20s); }

// Each test starts with a fresh PipeEnv and a server on it with default limits; a test that needs
// other limits calls serve again.
class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override { serve(); }

  void serve(const ServeLimits& limits = ServeLimits{}) {
    // The old server is destroyed first, so its Close frees the pipe name and removes its token
    // file before Serve claims the same name; otherwise Serve would fail with kAlreadyRunning.
    server_.reset();
    auto s = Serve(env_.name(), env_.tokenPath(), handler_, limits);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  std::string token() {
    auto t = base::ReadFile(env_.tokenPath());
    EXPECT_TRUE(t);
    // Returns an empty string, after recording a failure, when the token file cannot be read.
    return t ? *t : "";
  }

  std::string hello(int id, const std::string& tok) {
    return EncodeRequest({id, "hello", tok, "cli", "", ""});
  }

  // A raw connection that has said hello with the right token.
  LineConn authorized() {
    // Uses the raw socket rather than Client, so tests can send exact bytes and see every answer
    // line as it is.
    auto c = LineConn::Dial(env_.name());
    c.Send(hello(1, token()));
    EXPECT_EQ(c.ReadLine(), R"({"id":1,"ok":true,"result":{"protocol":1}})");
    return c;
  }

  std::unique_ptr<Client> dial(std::string_view client = "cli") {
    // Goes through the real client Dial, which reads the token file itself; returns null on
    // failure.
    auto c = Dial(env_.name(), env_.tokenPath(), client, 5s);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // The exact line the server must send for a status request with this id, built from the
  // handler's current status.
  std::string statusAnswer(int64_t id) { return EncodeResult(id, StatusToJson(handler_.Current())); }

  PipeEnv env_;
  FakeHandler handler_;
  std::unique_ptr<Server> server_;
};

// The shared tail of each "Unknown or malformed request" answer; each test puts the id and ok
// members in front of it.
const std::string kMalformed = R"("error":{"code":"bad_request","message":"Unknown or malformed request"}})";

// The token must be 43 characters with no blank or line break. The token file must have mode 0600
// and the home directory 0700. After Close the file must be gone and Dial must say kNotRunning. A
// later Serve on the same name must write a different token.
TEST_F(ControlServer, TheTokenFileIsPrivateAndGoesWithTheServer) {
  const std::string tok = token();
  EXPECT_EQ(tok.size(), 43u);
  EXPECT_EQ(tok.find_first_of(" \r\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(env_.tokenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((env_.dir() + "/home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  server_->Close();
  server_->Close();  // harmless
  EXPECT_FALSE(base::FileExists(env_.tokenPath()));
  auto c = Dial(env_.name(), env_.tokenPath(), "cli", 5s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kNotRunning));

  // A new server makes a new token.
  auto again = Serve(env_.name(), env_.tokenPath(), handler_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(token(), tok);
}

TEST_F(ControlServer, ASecondServerForTheSameNameIsRefused) {
  const std::string tok = token();
  FakeHandler other;
  // Serve fails at Listen before it reaches the token file, so the first server's token must be
  // unchanged and that server still reachable.
  auto second = Serve(env_.name(), env_.tokenPath(), other);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kAlreadyRunning));
  EXPECT_EQ(second.error().message(), "the Corvantis host is already running for this account");
  EXPECT_EQ(token(), tok) << "the refused server touched the token file";
  EXPECT_TRUE(dial());
}

TEST_F(ControlServer, AnswersHelloAndQuestionsLineByLine) {
  auto c = LineConn::Dial(env_.name());
  // Blank lines are skipped; white space and a carriage return around a line are fine.
  c.SendRaw("\n  \r\n\t" + hello(1, token()) + "  \r\n");
  EXPECT_EQ(c.ReadLine(), R"({"id":1,"ok":true,"result":{"protocol":1}})");
  c.Send(R"({"id":2,"op":"status"})");
  EXPECT_EQ(c.ReadLine(), statusAnswer(2));
  // An empty line and a line of blanks get no answer; the next question does.
  c.SendRaw("\n   \n{\"id\":3,\"op\":\"status\"}\n");
  EXPECT_EQ(c.ReadLine(), statusAnswer(3));
}

// Each bad line gets an answer and the connection stays open. The malformed hello never sets
// authorized, so the status request that follows gets the hello-first error, and that ends the
// connection.
TEST_F(ControlServer, MalformedLinesAreAnsweredAndTheConnectionStaysOpen) {
  auto c = LineConn::Dial(env_.name());
  const std::pair<std::string, std::string> cases[] = {
      {"[1,2,3]", R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"Each line must be one JSON object"}})"},
      {R"({"id":"2","op":"status"})", R"({"id":null,"ok":false,)" + kMalformed},
      {R"({"id":3,"op":"warp"})", R"({"id":3,"ok":false,)" + kMalformed},
      // hello without its client is malformed, and leaves the connection unauthorized.
      {R"({"id":4,"op":"hello","token":")" + token() + R"("})", R"({"id":4,"ok":false,)" + kMalformed},
  };
  for (const auto& [line, answer] : cases) {
    ASSERT_TRUE(c.Send(line));
    EXPECT_EQ(c.ReadLine(), answer) << line;
  }
  c.Send(R"({"id":5,"op":"status"})");
  EXPECT_EQ(c.ReadLine(),
            R"({"id":5,"ok":false,"error":{"code":"unauthorized","message":"Say hello with the control token first"}})");
  EXPECT_TRUE(c.Ended());
}

// A fresh connection for each op, since every one of them ends the connection. An empty Pairs list
// shows that pair never reached the handler.
TEST_F(ControlServer, EveryOperationBeforeHelloEndsTheConnection) {
  for (const char* op : {"status", "watch", "pair", "cancel_pair", "unpair", "shutdown"}) {
    auto c = LineConn::Dial(env_.name());
    c.Send(fmt::format(R"({{"id":1,"op":"{}"}})", op));
    auto answer = c.ReadLine();
    ASSERT_TRUE(answer) << op;
    EXPECT_NE(answer->find("Say hello with the control token first"), std::string::npos) << *answer;
    EXPECT_TRUE(c.Ended()) << op;
  }
  EXPECT_TRUE(handler_.Pairs().empty());
}

TEST_F(ControlServer, AWrongTokenIsRefusedAndEndsTheConnection) {
  const std::string tok = token();
  std::string flipped = tok;
  // Swapping the last character between 'A' and 'B' keeps the length and changes exactly one byte,
  // so only the byte-by-byte comparison can refuse it; the other wrong tokens differ in length.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  for (const std::string& wrong : {tok.substr(0, tok.size() - 1), flipped, tok + "A", std::string("x")}) {
    auto c = LineConn::Dial(env_.name());
    c.Send(hello(1, wrong));
    EXPECT_EQ(c.ReadLine(),
              R"({"id":1,"ok":false,"error":{"code":"unauthorized","message":"The control token does not match"}})");
    EXPECT_TRUE(c.Ended());
  }
  // After a good hello, a bad one takes the authorization away too.
  auto c = authorized();
  c.Send(hello(2, flipped));
  EXPECT_NE(c.ReadLine().value_or("").find("does not match"), std::string::npos);
  EXPECT_TRUE(c.Ended());
}

TEST_F(ControlServer, PairChecksItsMembersBeforeTheDaemonSeesThem) {
  auto c = authorized();
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string name64, name65;
  // name64 is 64 four-byte characters (256 bytes) and passes; name65 is one code point over the
  // cap.
  for (int i = 0; i < 64; ++i) name64 += emoji;
  name65 = name64 + emoji;
  const std::string refused[] = {
      R"({"id":10,"op":"pair","server":"ftp://a.example"})",
      R"({"id":10,"op":"pair","server":"https://"})",
      R"({"id":10,"op":"pair","name":"    "})",
      R"({"id":10,"op":"pair","name":")" + name65 + R"("})",
      R"({"id":10,"op":"pair","server":true})",
  };
  for (const auto& line : refused) {
    c.Send(line);
    EXPECT_EQ(c.ReadLine(), R"({"id":10,"ok":false,)" + kMalformed) << line;
  }
  EXPECT_TRUE(handler_.Pairs().empty());

  // The name is sent wrapped in spaces and must reach Pair trimmed; the answer is the status taken
  // after Pair returned.
  c.Send(R"({"id":11,"op":"pair","server":"http://127.0.0.1:8080","name":" )" + name64 + R"( "})");
  EXPECT_EQ(c.ReadLine(), statusAnswer(11));
  auto pairs = handler_.Pairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].Server, "http://127.0.0.1:8080");
  EXPECT_EQ(pairs[0].Name, name64);
}

// An error with both a code and a message passes through unchanged. An error with only a message
// ("the disk is full"), or a code with an empty message, reaches the client as internal. A wrapped
// error keeps its inner code and prefixes its message.
TEST_F(ControlServer, DaemonErrorsReachTheClientOnlyWithCodeAndMessage) {
  handler_.onPair = [] { return base::Fail(kErrAlreadyPaired); };
  handler_.unpairResult = base::Fail("the disk is full");
  handler_.cancelResult = base::Fail("not_pairing", "");
  auto client = dial();
  ASSERT_TRUE(client);

  auto p = client->Pair(bounded(), {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), "already_paired");
  EXPECT_EQ(p.error().message(), "This computer is already paired. Unpair it first.");
  for (auto r : {client->Unpair(bounded()), client->CancelPair(bounded())}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "internal");
    EXPECT_EQ(r.error().message(), "Something went wrong in the host");
  }
  // A wrapped error keeps its code and reaches the client with its whole message.
  handler_.cancelResult = base::Fail(base::Error::Wrap("stopping", base::Error(kErrNotPairing)));
  auto w = client->CancelPair(bounded());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), "not_pairing");
  EXPECT_EQ(w.error().message(), "stopping: This computer is not pairing.");

  handler_.unpairResult = base::Ok();
  handler_.SetVersion("v9");
  auto u = client->Unpair(bounded());
  ASSERT_TRUE(u) << u.error().message();
  // operate takes the status for the answer after Unpair returns, so "v9", set before the call,
  // must appear.
  EXPECT_EQ(u->Version, "v9") << "the answer must hold the status taken after the operation";
}

TEST_F(ControlServer, ShutdownIsAnsweredBeforeTheHostStops) {
  base::Signal answered, shutdownCalled;
  std::atomic<bool> answeredFirst{false};
  // The hook blocks until the client holds the answer. If the server sent the answer only after
  // Shutdown returned, this wait would run out after ten seconds and answeredFirst would stay
  // false.
  handler_.onShutdown = [&] {
    shutdownCalled.Fire();
    answeredFirst = answered.WaitFor(10s);
  };
  auto client = dial();
  ASSERT_TRUE(client);
  auto st = client->Shutdown(bounded());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->ComputerName, "TEST-PC");
  answered.Fire();
  ASSERT_TRUE(shutdownCalled.WaitFor(10s));

  // The daemon then closes the server: the client sees the end, the token file is gone.
  server_->Close();
  EXPECT_TRUE(answeredFirst) << "the answer came only after Shutdown returned";
  EXPECT_TRUE(client->Closed().WaitFor(10s));
  EXPECT_FALSE(base::FileExists(env_.tokenPath()));
  // Once the host has closed, later calls fail at once with "unavailable" instead of waiting for
  // their contexts.
  auto late = client->Status(bounded());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), "unavailable");
  EXPECT_EQ(late.error().message(), "The host went away");
}

// Pair runs on a worker while the reader keeps reading, so the status request gets its own worker
// and is answered while the pair is still blocked.
TEST_F(ControlServer, ASlowPairDoesNotHoldUpTheConnectionsOtherQuestions) {
  base::Signal release;
  handler_.onPair = [&] {
    release.WaitFor(20s);
    return base::Ok();
  };
  auto client = dial();
  ASSERT_TRUE(client);
  auto pairing = std::async(std::launch::async, [&] { return client->Pair(bounded(), {"https://a.example", ""}); });
  auto st = client->Status(bounded());
  EXPECT_TRUE(st) << "status waited for the pair in progress";
  EXPECT_EQ(pairing.wait_for(0s), std::future_status::timeout);
  release.Fire();
  auto p = pairing.get();
  EXPECT_TRUE(p) << p.error().message();
}

TEST_F(ControlServer, ChangesWhileAnEventIsWrittenGiveExactlyOneMoreEvent) {
  auto client = dial("tray");
  ASSERT_TRUE(client);
  // Room for 64 events, so TrySend never drops one during the test.
  base::Chan<control::Status> events(64);
  ASSERT_TRUE(client->Watch(bounded(), [&](const control::Status& s) { events.TrySend(s); }));
  auto first = events.RecvFor(10s);
  ASSERT_TRUE(first) << "Watch returned before the first status reached the callback";
  EXPECT_EQ(first->Version, "v1");

  // Hold the event writer inside its Status call, with "v2" already taken.
  handler_.ArmGate();
  handler_.SetVersion("v2");
  server_->Changed();
  ASSERT_TRUE(handler_.WaitHeld());
  for (const char* v : {"v3", "v4", "v5"}) {
    handler_.SetVersion(v);
    server_->Changed();
  }
  handler_.Release();
  auto a = events.RecvFor(10s);
  auto b = events.RecvFor(10s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Version, "v2");
  EXPECT_EQ(b->Version, "v5") << "three changes must give one event with the latest status";

  // Nothing else was pending: the next change is the next event.
  handler_.SetVersion("v6");
  server_->Changed();
  auto c = events.RecvFor(10s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Version, "v6");
}

// The connection joins watching before the watch answer's Status call, which the gate stops after
// copying v1. Changed then sets pending, and the writer, started once the answer is out, sends v2
// as the next event.
TEST_F(ControlServer, AChangeWhileTheWatchIsAnsweredIsNotLost) {
  auto client = dial("tray");
  ASSERT_TRUE(client);
  base::Chan<control::Status> events(64);
  // The watch answer's Status call takes "v1" and waits; meanwhile the status changes.
  handler_.ArmGate();
  auto watching = std::async(std::launch::async, [&] {
    return client->Watch(bounded(), [&](const control::Status& s) { events.TrySend(s); });
  });
  ASSERT_TRUE(handler_.WaitHeld());
  handler_.SetVersion("v2");
  server_->Changed();
  handler_.Release();
  ASSERT_TRUE(watching.get());
  auto first = events.RecvFor(10s);
  auto next = events.RecvFor(10s);
  ASSERT_TRUE(first && next);
  EXPECT_EQ(first->Version, "v1");
  EXPECT_EQ(next->Version, "v2");
}

TEST_F(ControlServer, LinesUpTo65536BytesAreReadAndLongerOnesEndTheConnection) {
  // Pads a status request to exactly this many bytes; the padding member is ignored by the parser.
  auto lineOf = [](size_t bytes) {
    const std::string head = R"({"id":7,"op":"status","pad":")";
    const std::string tail = R"("})";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  auto c = authorized();
  ASSERT_EQ(lineOf(65536).size(), 65536u);
  c.Send(lineOf(65536));
  EXPECT_EQ(c.ReadLine(), statusAnswer(7));
  // One byte over the limit makes the splitter report TooLong, and the reader ends the connection.
  c.Send(lineOf(65537));
  EXPECT_TRUE(c.Ended());
}

TEST_F(ControlServer, TheSeventeenthConnectionIsClosedAtOnce) {
  std::vector<LineConn> open;
  // Sixteen is kMaxConnections. The accept loop takes the seventeenth and closes it at once,
  // without any answer.
  for (int i = 0; i < 16; ++i) open.push_back(authorized());
  auto extra = LineConn::Dial(env_.name());
  EXPECT_TRUE(extra.Ended());
  // The sixteen stay served.
  open.back().Send(R"({"id":2,"op":"status"})");
  EXPECT_EQ(open.back().ReadLine(), statusAnswer(2));
}

// A status request padded so that a flood cannot hide in the socket's buffers.
std::string paddedStatus(int64_t id) {
  // A 100-byte pad makes 10000 requests over a megabyte in all.
  return fmt::format(R"({{"id":{},"op":"status","pad":"{}"}})", id, std::string(100, 'x'));
}

// The first eight requests are held in Status and use the connection's InFlight slots, so takeSlot
// blocks the reader; the writer thread's sends then stall and written stays unfired. Another
// client is still served, because the server-wide Tasks limit has slots free. After release, every
// id from 2 to 10001 is answered exactly once. A thread peak under 40 shows the workers are
// bounded, not one per request.
TEST_F(ControlServer, AFloodingConnectionIsNotReadWhileEightOfItsRequestsAreUnanswered) {
  constexpr int kFlood = 10000;
  ThreadPeak threads;
  auto flood = authorized();
  handler_.HoldNext(8);
  base::Signal written;
  std::jthread writer([&] {
    for (int64_t id = 2; id < 2 + kFlood; ++id) {
      // Stops at the first failed send; written fires either way, so the later wait also ends when
      // the connection breaks.
      if (!flood.Send(paddedStatus(id))) break;
    }
    written.Fire();
  });
  ASSERT_TRUE(handler_.WaitHeldCount(8));
  // The server stopped reading: the flood stays unwritten while the eight are held.
  EXPECT_FALSE(written.WaitFor(500ms)) << "the server read on while eight requests were unanswered";
  EXPECT_EQ(handler_.HeldCount(), 8);

  // Other clients are served meanwhile.
  auto other = dial();
  ASSERT_TRUE(other);
  auto st = other->Status(bounded());
  EXPECT_TRUE(st) << st.error().message();

  // Once it reads, the flooding connection gets every answer, in the order they completed.
  handler_.ReleaseHeld();
  std::set<int64_t> answered;
  for (int i = 0; i < kFlood; ++i) {
    auto line = flood.ReadLine();
    ASSERT_TRUE(line) << "answer " << i << ": " << flood.lastError();
    auto j = base::Json::parse(*line, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["ok"] == true) << *line;
    // Answers come in completion order, so ids go into a set, which also catches an id answered
    // twice.
    EXPECT_TRUE(answered.insert(j["id"].get<int64_t>()).second) << *line;
  }
  EXPECT_TRUE(written.WaitFor(10s));
  EXPECT_EQ(answered.size(), static_cast<size_t>(kFlood));
  EXPECT_EQ(*answered.begin(), 2);
  EXPECT_EQ(*answered.rbegin(), 1 + kFlood);
  EXPECT_LT(threads.Peak(), 40);
}

// With Tasks at 3, three of the four requests are held in Status. The fourth waits in takeSlot for
// a server slot, which also stops its reader, so no answer arrives within 300 ms. After release
// all four are answered.
TEST_F(ControlServer, OperationsInProgressAreBoundedAcrossTheServer) {
  serve(ServeLimits{.Tasks = 3});
  auto a = authorized();
  auto b = authorized();
  handler_.HoldNext(3);
  for (int64_t id = 2; id < 4; ++id) {
    a.Send(paddedStatus(id));
    b.Send(paddedStatus(id));
  }
  ASSERT_TRUE(handler_.WaitHeldCount(3));
  // The fourth request waits for a task of the server: nobody is answered yet.
  EXPECT_FALSE(a.ReadLine(300ms));
  EXPECT_FALSE(b.ReadLine(300ms));
  handler_.ReleaseHeld();
  for (auto* c : {&a, &b}) {
    std::set<std::string> got;
    // Within a connection the two answers may come in either order, hence a set.
    for (int i = 0; i < 2; ++i) got.insert(c->ReadLine().value_or(""));
    EXPECT_EQ(got, (std::set<std::string>{statusAnswer(2), statusAnswer(3)}));
  }
}

// Until hello, the bound is Hello, counted from accept, whatever the connection sends; a request
// it sends is still answered first, since "ping" is malformed rather than hello. After hello only
// an unfinished line is bounded, by Line. The 50 ms slack covers the gap between the server's
// accept time and start.
TEST_F(ControlServer, SilentAndUnfinishedConnectionsAreClosedAfterTheirBounds) {
  const ServeLimits limits{.Hello = 300ms, .Line = 600ms};
  serve(limits);
  struct Case {
    std::string name;
    bool hello;         // says hello first
    std::string bytes;  // then sends these
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"says nothing", false, "", limits.Hello},
      {"never finishes its hello", false, R"({"id":1,"op":"hel)", limits.Hello},
      {"asks without hello", false, "{\"id\":1,\"op\":\"ping\"}\n", limits.Hello},
      {"leaves a line unfinished after hello", true, R"({"id":2,"op":"sta)", limits.Line},
  };
  for (const auto& c : cases) {
    auto conn = c.hello ? authorized() : LineConn::Dial(env_.name());
    const auto start = base::Clock::now();
    if (!c.bytes.empty()) conn.SendRaw(c.bytes);
    if (c.bytes.ends_with("\n")) {
      EXPECT_TRUE(conn.ReadLine()) << c.name;  // the malformed request's answer
    }
    EXPECT_TRUE(conn.Ended()) << c.name;
    EXPECT_GE(base::Clock::now() - start, c.bound - 50ms) << c.name << ": closed too early";
  }

  // One that said hello may stay silent as long as it likes, and is answered after.
  auto quiet = authorized();
  // Twice the Line bound in silence must bring neither a line nor a close.
  EXPECT_FALSE(quiet.ReadLine(limits.Line * 2)) << quiet.lastError();
  quiet.Send(R"({"id":2,"op":"status"})");
  EXPECT_EQ(quiet.ReadLine(), statusAnswer(2));
}

// Sixteen connections that never say hello fill every slot, so a Dial is closed at once and
// reports kBusy rather than kNotRunning. After the 500 ms Hello bound the server closes them all,
// and a fresh dial succeeds.
TEST_F(ControlServer, IdleConnectionsHoldTheServerOnlyUntilTheHelloBound) {
  serve(ServeLimits{.Hello = 500ms});
  std::vector<LineConn> idle;
  for (size_t i = 0; i < kMaxConnections; ++i) idle.push_back(LineConn::Dial(env_.name()));
  // While they hold every slot, a client is refused and told the host is busy.
  auto refused = Dial(env_.name(), env_.tokenPath(), "cli", 5s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kBusy)) << refused.error().message();
  EXPECT_FALSE(refused.error().Is(kNotRunning));
  for (auto& c : idle) EXPECT_TRUE(c.Ended());
  EXPECT_TRUE(dial());
}

TEST_F(ControlServer, DialWithAStaleTokenReportsNotRunning) {
  // The token file of a host that is gone, while another host runs.
  ASSERT_TRUE(base::WriteFileAtomic(env_.tokenPath(), "an-old-token-of-a-host-that-was-killed-0000"));
  // The running server refuses the stale token as unauthorized, which Dial reports as kNotRunning.
  auto c = Dial(env_.name(), env_.tokenPath(), "cli", 5s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kNotRunning));
  EXPECT_EQ(c.error().message(), "the Corvantis host is not running");
}

// With no token file, Dial fails with kNotRunning without connecting. With a socket file nobody
// listens on, connecting fails at once, so Dial must return well inside its 60-second limit. A
// later Serve must replace that socket file, and Dial must trim the blank and CR LF around the
// token it reads.
TEST(ControlDial, WithNoHostFailsFastWithNotRunning) {
  PipeEnv env;
  // No token file at all.
  auto none = Dial(env.name(), env.tokenPath(), "cli", 60s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kNotRunning));

  // What a killed host leaves: its token file and its socket file, with nobody listening.
  ASSERT_TRUE(base::MakeDirsOwnerOnly(env.dir() + "/home"));
  ASSERT_TRUE(base::WriteFileAtomic(env.tokenPath(), "stale-token"));
  // Binding and closing without listen leaves a socket file on disk that nobody accepts on, as a
  // killed host leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, env.socketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  const auto start = base::Clock::now();
  auto stale = Dial(env.name(), env.tokenPath(), "cli", 60s);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kNotRunning));
  EXPECT_LT(base::Clock::now() - start, 30s) << "Dial waited for its time limit";

  // A new host replaces the stale socket and its token; a token with a line feed still works.
  FakeHandler h;
  auto s = Serve(env.name(), env.tokenPath(), h);
  ASSERT_TRUE(s) << s.error().message();
  auto tok = base::ReadFile(env.tokenPath());
  ASSERT_TRUE(tok);
  ASSERT_TRUE(base::WriteFileAtomic(env.tokenPath(), " " + *tok + "\r\n"));
  auto c = Dial(env.name(), env.tokenPath(), "doctor", 5s);
  EXPECT_TRUE(c) << c.error().message();
}

// ---- the client against a host written by hand ----

class ControlClient : public ::testing::Test {
 protected:
  // The test plays the host with its own listener and the token "TOKEN\n"; the expected hello line
  // shows Dial strips the line feed.
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirsOwnerOnly(env_.dir() + "/home"));
    ASSERT_TRUE(base::WriteFileAtomic(env_.tokenPath(), "TOKEN\n"));
    auto l = pipe::Listen(env_.name());
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
  }

  // Dials while this test plays the host: accepts, checks the hello, answers it.
  std::unique_ptr<Client> connect() {
    // Dial runs on another thread because it blocks until the hello answer, which this thread
    // sends after checking the exact line. Hello uses id 1, so later requests start at 2.
    auto dialing = std::async(std::launch::async, [&] { return Dial(env_.name(), env_.tokenPath(), "tray", 10s); });
    auto a = listener_->Accept();
    EXPECT_TRUE(a);
    if (!a) return nullptr;
    host_ = std::make_unique<LineConn>(std::move(*a));
    EXPECT_EQ(host_->ReadLine(), R"({"id":1,"op":"hello","token":"TOKEN","client":"tray"})");
    host_->Send(R"({"id":1,"ok":true,"result":{"protocol":1}})");
    auto c = dialing.get();
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  std::string statusLine(int64_t id, const std::string& version) {
    control::Status s;
    s.Version = version;
    s.State = state::NewUnpaired("");
    return EncodeResult(id, StatusToJson(s));
  }

  PipeEnv env_;
  std::unique_ptr<pipe::Listener> listener_;
  std::unique_ptr<LineConn> host_;
};

// Requests get ids 2 and 3 in the order they are made. Lines the client cannot use are skipped:
// not JSON, a string id, the unknown id 99, or an event with no watch. Answers that arrive out of
// order go to the caller whose id they carry.
TEST_F(ControlClient, CountsIdsFromOneAndMatchesAnswersById) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto first = std::async(std::launch::async, [&] { return client->Status(bounded()); });
  EXPECT_EQ(host_->ReadLine(), R"({"id":2,"op":"status"})");
  auto second = std::async(std::launch::async, [&] { return client->Pair(bounded(), {"https://a.example", "PC"}); });
  EXPECT_EQ(host_->ReadLine(), R"({"id":3,"op":"pair","server":"https://a.example","name":"PC"})");
  // Lines the client cannot use are skipped; answers may come in any order.
  host_->Send("not json");
  host_->Send(R"({"id":"2","ok":true})");
  host_->Send(R"({"id":99,"ok":true,"result":{}})");
  host_->Send(R"({"event":"status","status":{"state":{"kind":"unpaired"}}})");
  host_->Send(statusLine(3, "three"));
  host_->Send(statusLine(2, "two"));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Version, "two");
  EXPECT_EQ(b->Version, "three");
}

// "ok":false with no error object gives internal "Failed". A success whose result is not a status
// gives "unreadable". A code and message from the host pass through as they are.
TEST_F(ControlClient, TellsFailuresApart) {
  auto client = connect();
  ASSERT_TRUE(client);
  struct Case {
    std::string answer;
    std::string code, message;
  };
  const Case cases[] = {
      {R"({"id":ID,"ok":false})", "internal", "Failed"},
      {R"({"id":ID,"ok":false,"error":{"code":"not_pairing","message":"This computer is not pairing."}})",
       "not_pairing", "This computer is not pairing."},
      {R"({"id":ID,"ok":true,"result":{"protocol":1}})", "internal", "The host answered something unreadable"},
      {R"({"id":ID,"ok":true})", "internal", "The host answered something unreadable"},
  };
  int64_t id = 2;
  for (const auto& c : cases) {
    auto asking = std::async(std::launch::async, [&] { return client->CancelPair(bounded()); });
    ASSERT_TRUE(host_->ReadLine());
    std::string line = c.answer;
    // The client counts ids up by one per request from 2, so each case's answer gets the id just
    // sent.
    line.replace(line.find("ID"), 2, std::to_string(id++));
    host_->Send(line);
    auto r = asking.get();
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A context that ends first gives its own error; the late answer is dropped.
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto r = client->Status(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  ASSERT_TRUE(host_->ReadLine());
  // The four cases used ids 2 to 5, so the canceled request went out as 6, the value id now holds;
  // the answer matches no waiting caller and is dropped.
  host_->Send(statusLine(id, "late"));

  // The host going away answers what waits and everything after.
  auto waiting = std::async(std::launch::async, [&] { return client->Status(bounded()); });
  ASSERT_TRUE(host_->ReadLine());
  // Closing the host's end fails the call in progress with kErrHostGone, fires Closed, and fails
  // every later call the same way.
  host_->conn().Close();
  auto gone = waiting.get();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kErrHostGone));
  EXPECT_TRUE(client->Closed().WaitFor(10s));
  auto after = client->Status(bounded());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "The host went away");
}

// The host accepts but never answers hello, so Dial must end after its 200 ms limit with an
// "unavailable" error that is kBusy.
TEST_F(ControlClient, DialGivesUpWhenTheHostNeverAnswersHello) {
  auto dialing = std::async(std::launch::async, [&] { return Dial(env_.name(), env_.tokenPath(), "installer", 200ms); });
  auto a = listener_->Accept();
  ASSERT_TRUE(a);
  ASSERT_EQ(dialing.wait_for(30s), std::future_status::ready) << "Dial outlived its time limit";
  auto c = dialing.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code(), "unavailable");
  EXPECT_TRUE(c.error().Is(kBusy)) << c.error().message();
}

// A close with no answer is what a full server does to an extra connection, so Dial reports kBusy,
// not kNotRunning.
TEST_F(ControlClient, AHostThatClosesAtOnceIsBusyNotGone) {
  auto dialing = std::async(std::launch::async, [&] { return Dial(env_.name(), env_.tokenPath(), "cli", 10s); });
  auto a = listener_->Accept();
  ASSERT_TRUE(a);
  (*a)->Close();
  auto c = dialing.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kBusy)) << c.error().message();
}

// A refused token means the token file does not belong to the host on the pipe, so Dial reports
// kNotRunning.
TEST_F(ControlClient, AnUnauthorizedHelloMeansNotRunning) {
  auto dialing = std::async(std::launch::async, [&] { return Dial(env_.name(), env_.tokenPath(), "cli", 10s); });
  auto a = listener_->Accept();
  ASSERT_TRUE(a);
  LineConn host(std::move(*a));
  ASSERT_TRUE(host.ReadLine());
  host.Send(R"({"id":1,"ok":false,"error":{"code":"unauthorized","message":"The control token does not match"}})");
  auto c = dialing.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kNotRunning));
}

}  // namespace
}  // namespace corvantis::control
