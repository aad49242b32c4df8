/*
 * Implements the control client over a pipe connection. Each call takes an id under the client
 * lock, registers a one-slot Box for it, writes its request line under a separate write lock, then
 * waits on the box until it is answered or the context ends. A reader thread splits incoming bytes
 * into lines and routes each one: status events go to the watch callback, and answers go to the
 * box waiting under their id. close runs once, from a failed write, the end of reading, Close or
 * the destructor; it answers every waiting box with kErrHostGone and fires Closed. Dial starts the
 * reader before it sends hello.
 */
#include "control/client.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "control/pipe.h"

namespace corvantis::control {

namespace {

// A one-slot answer box for one request.
struct Box {
  std::mutex mu;
  std::condition_variable cv;
  // Put keeps only the first value, so a close that comes after an answer cannot replace it.
  std::optional<base::Result<base::Json>> value;
  bool forWatch = false;  // the answer also goes to the watch callback

  void Put(base::Result<base::Json> v) {
    {
      std::lock_guard lock(mu);
      if (value) return;
      value = std::move(v);
    }
    cv.notify_all();
  }
};

using StatusCallback = std::function<void(const control::Status&)>;

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(std::unique_ptr<pipe::Conn> p) : pipe(std::move(p)) {}

  std::unique_ptr<pipe::Conn> pipe;
  // Held only around writes, so each request line goes out whole and a slow write never blocks
  // deliver on mu.
  std::mutex writeMu;
  std::mutex mu;  // the client lock: ids, waiting boxes, the watch callback, the closed flag
  int64_t lastID = 0;
  std::map<int64_t, std::shared_ptr<Box>> waiting;
  StatusCallback watch;
  bool closed = false;
  base::Signal closedSignal;
  std::once_flag closeOnce;
  std::jthread reader;

  base::Result<base::Json> call(const base::Context& ctx, Request req, bool forWatch) {
    auto box = std::make_shared<Box>();
    box->forWatch = forWatch;
    {
      std::lock_guard lock(mu);
      // Once closed, nothing would ever answer a new box.
      if (closed) return base::Fail(kErrHostGone);
      req.ID = ++lastID;
      waiting[req.ID] = box;
    }
    std::string line = EncodeRequest(req);
    line += '\n';
    bool written;
    {
      std::lock_guard lock(writeMu);
      written = pipe->Write(line).has_value();
    }
    // close answers this box as well, so the wait below returns at once.
    if (!written) close();  // answers the box with kErrHostGone

    // Taking box->mu before notifying keeps the wake-up from slipping in between the predicate
    // check and the wait.
    auto reg = ctx.OnDone([box] {
      std::lock_guard lock(box->mu);
      box->cv.notify_all();
    });
    {
      std::unique_lock lock(box->mu);
      box->cv.wait(lock, [&] { return box->value.has_value() || ctx.Done(); });
      // When an answer and cancellation arrive together, the answer wins.
      if (box->value) return std::move(*box->value);
    }
    {
      std::lock_guard lock(mu);
      // With the entry gone, a late answer for this id finds no box and deliver drops it.
      waiting.erase(req.ID);
    }
    return base::Fail(ctx.Err().value_or(base::Error(base::kCanceled)));
  }

  void readLoop() {
    std::string buf(65536, '\0');
    LineSplitter lines(0);
    for (;;) {
      auto n = pipe->Read(buf.data(), buf.size());
      // A read error or zero bytes ends the loop, and the connection with it.
      if (!n || *n == 0) break;
      lines.Feed(std::string_view(buf.data(), *n), [&](std::string_view line) {
        deliver(line);
        return true;
      });
    }
    close();
  }

  void deliver(std::string_view line) {
    auto in = DecodeIncoming(line);
    if (!in) return;
    // The callback is copied under mu and called outside it, so it may call back into the client
    // without deadlocking.
    if (in->Event == "status") {
      StatusCallback cb;
      {
        std::lock_guard lock(mu);
        cb = watch;
      }
      if (!cb || !in->Status) return;
      auto st = StatusFromJson(*in->Status);
      if (st) cb(*st);
      return;
    }
    if (!in->ID) return;
    std::shared_ptr<Box> box;
    StatusCallback cb;
    {
      std::lock_guard lock(mu);
      auto it = waiting.find(*in->ID);
      // No waiter, because the call was cancelled or the id is unknown: the answer is dropped.
      if (it == waiting.end()) return;
      box = std::move(it->second);
      waiting.erase(it);
      cb = watch;
    }
    if (!in->OK) {
      // A failure answer that carries no error becomes kErrFailed.
      box->Put(base::Fail(in->Error ? *in->Error : base::Error(kErrFailed)));
      return;
    }
    base::Json result = in->Result ? std::move(*in->Result) : base::Json(nullptr);
    if (box->forWatch && cb) {
      // The first status of a watch reaches the callback here, on the reader, so it comes
      // before any event that follows it and never runs beside another call.
      if (auto st = StatusFromJson(result)) cb(*st);
    }
    box->Put(std::move(result));
  }

  void close() {
    std::call_once(closeOnce, [&] {
      std::map<int64_t, std::shared_ptr<Box>> boxes;
      {
        std::lock_guard lock(mu);
        closed = true;
        // The boxes are swapped out under mu and answered outside it, and closed stops new calls
        // from registering.
        boxes.swap(waiting);
      }
      for (auto& [id, box] : boxes) box->Put(base::Fail(kErrHostGone));
      closedSignal.Fire();
      pipe->Close();
    });
  }
};

namespace {

// A failed call passes its error through; an answer that does not read as a Status becomes
// kErrUnreadable.
base::Result<control::Status> statusOf(base::Result<base::Json> answer) {
  if (!answer) return base::Fail(answer.error());
  auto st = StatusFromJson(*answer);
  if (!st) return base::Fail(kErrUnreadable);
  return st;
}

Request op(std::string_view name) {
  Request r;
  r.Op = name;
  return r;
}

}  // namespace

Client::~Client() {
  Close();
  if (impl_->reader.joinable()) {
    // Joining the reader from the reader thread itself would deadlock, and the reader holds its
    // own reference to Impl.
    if (impl_->reader.get_id() == std::this_thread::get_id()) {
      impl_->reader.detach();  // dropped by its own callback; the reader ends by itself
    } else {
      impl_->reader.join();
    }
  }
}

base::Result<control::Status> Client::Send(const base::Context& ctx, Request req) {
  return statusOf(impl_->call(ctx, std::move(req), false));
}

base::Result<control::Status> Client::Status(const base::Context& ctx) { return Send(ctx, op(kOpStatus)); }

base::Result<control::Status> Client::Pair(const base::Context& ctx, const PairArgs& args) {
  Request r = op(kOpPair);
  r.Server = args.Server;
  r.Name = args.Name;
  return Send(ctx, std::move(r));
}

base::Result<control::Status> Client::CancelPair(const base::Context& ctx) { return Send(ctx, op(kOpCancelPair)); }

base::Result<control::Status> Client::Unpair(const base::Context& ctx) { return Send(ctx, op(kOpUnpair)); }

base::Result<control::Status> Client::Shutdown(const base::Context& ctx) { return Send(ctx, op(kOpShutdown)); }

// The callback is set before "watch" is sent, so deliver already sees it when the first answer
// arrives.
base::Status Client::Watch(const base::Context& ctx, std::function<void(const control::Status&)> onStatus) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->watch = std::move(onStatus);
  }
  auto first = statusOf(impl_->call(ctx, op(kOpWatch), true));
  if (!first) return base::Fail(first.error());
  return base::Ok();
}

void Client::Close() { impl_->close(); }

const base::Signal& Client::Closed() const { return impl_->closedSignal; }

base::Result<std::unique_ptr<Client>> Dial(const std::string& pipeName, const std::string& tokenPath,
                                           std::string_view clientName, std::chrono::milliseconds limit) {
  // Computed once, so dialling the pipe and waiting for hello share the same limit.
  const auto deadline = base::Clock::now() + limit;
  auto token = base::ReadFile(tokenPath);
  if (!token) return base::Fail(kNotRunning);
  auto conn = pipe::Dial(pipeName, limit);
  if (!conn) {
    if (conn.error().Is(pipe::kNothingListens)) return base::Fail(kNotRunning);
    if (conn.error().Is(pipe::kBusy)) return base::Fail(kBusy);
    return base::Fail(conn.error());
  }
  auto impl = std::make_shared<Client::Impl>(std::move(*conn));
  try {
    // The reader must run before hello, or the answer would never be read; it holds its own
    // reference to Impl.
    impl->reader = std::jthread([impl] { impl->readLoop(); });
  } catch (const std::exception& e) {
    impl->pipe->Close();
    return base::Fail("internal", std::string("cannot start the control client's reader: ") + e.what());
  }
  // Made before hello, so a failure can close it and its destructor joins the reader.
  auto client = std::make_unique<Client>(impl);
  // The hello call uses a background context, so only this deadline or the end of the connection
  // bounds its wait.
  impl->pipe->SetDeadline(deadline);
  Request hello = op(kOpHello);
  hello.Token = base::TrimSpace(*token);
  hello.Client = clientName;
  auto answer = impl->call(base::Context::Background(), std::move(hello), false);
  if (!answer) {
    client->Close();
    // A token the host does not know belongs to an earlier host that is gone.
    if (answer.error().code() == kUnauthorized) return base::Fail(kNotRunning);
    // A host that lets the pipe go without answering, or never answers, runs but is busy.
    if (answer.error().Is(kErrHostGone)) return base::Fail(kBusy);
    return base::Fail(answer.error());
  }
  // After hello, waits are bounded by each call's context instead.
  impl->pipe->SetDeadline(std::nullopt);
  return client;
}

}  // namespace corvantis::control
