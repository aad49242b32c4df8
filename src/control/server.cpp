#include "control/server.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/signal.h"
#include "base/text.h"
#include "control/pipe.h"
#include "control/tasks.h"

namespace corvantis::control {

namespace {

// One client's connection at the server.
struct Connection {
  explicit Connection(std::unique_ptr<pipe::Conn> p) : pipe(std::move(p)) {}

  std::unique_ptr<pipe::Conn> pipe;
  std::mutex writeMu;
  bool authorized = false;  // read and written by the connection's reader task only

  // The wake signal (at most one pending wake-up) and the stopped signal.
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool stopped = false;

  // Sends one line; a failed write closes the pipe (the reader then ends the connection).
  bool Send(const std::string& line) {
    std::lock_guard lock(writeMu);
    pipe->SetWriteDeadline(base::Clock::now() + kWriteLimit);
    std::string data = line;
    data += '\n';
    if (pipe->Write(data)) return true;
    pipe->Close();
    return false;
  }
};

using ConnPtr = std::shared_ptr<Connection>;

// The server whose task runs on this thread, if any.
thread_local const void* currentServer = nullptr;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(std::unique_ptr<pipe::Listener> l, std::string path, std::string tok, Handler& h)
      : listener(std::move(l)), tokenPath(std::move(path)), token(std::move(tok)), handler(h) {}

  std::unique_ptr<pipe::Listener> listener;
  const std::string tokenPath;
  const std::string token;
  Handler& handler;
  base::Context ctx = base::Context::Background().WithCancel();  // handed to handler operations

  std::mutex mu;  // the server lock: the two sets and the closed flag
  std::set<ConnPtr> conns;
  std::set<ConnPtr> watching;
  bool closed = false;
  base::Signal acceptEnded;
  base::Signal closeDone;
  TaskGroup tasks;

  // Starts one of the server's tasks.
  bool spawn(std::function<void(Impl&)> fn) {
    return tasks.Go([self = shared_from_this(), fn = std::move(fn)] {
      currentServer = self.get();
      fn(*self);
    });
  }

  void acceptLoop() {
    for (;;) {
      auto c = listener->Accept();
      if (!c) {
        if (c.error().Is(pipe::kListenerClosed)) break;
        ctx.WaitFor(std::chrono::milliseconds(50));  // retry shortly, sooner once closing
        continue;
      }
      auto conn = std::make_shared<Connection>(std::move(*c));
      bool take = false;
      {
        std::lock_guard lock(mu);
        if (!closed && conns.size() < kMaxConnections) {
          conns.insert(conn);
          take = true;
        }
      }
      if (!take) {
        conn->pipe->Close();
        continue;
      }
      if (!spawn([conn](Impl& self) { self.read(conn); })) end(conn);
    }
    acceptEnded.Fire();
  }

  void read(const ConnPtr& conn) {
    std::string buf(4096, '\0');
    LineSplitter lines(kMaxLineBytes);
    for (;;) {
      auto n = conn->pipe->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      auto outcome = lines.Feed(std::string_view(buf.data(), *n), [&](std::string_view line) {
        line = base::TrimSpace(line);
        return line.empty() || handle(conn, line);
      });
      if (outcome != LineSplitter::Outcome::More) break;
    }
    end(conn);
  }

  void end(const ConnPtr& conn) {
    {
      std::lock_guard lock(conn->mu);
      conn->stopped = true;
    }
    conn->cv.notify_all();
    conn->pipe->Close();
    std::lock_guard lock(mu);
    conns.erase(conn);
    watching.erase(conn);
  }

  // Handles one trimmed, non-empty line; false ends the connection.
  bool handle(const ConnPtr& conn, std::string_view line) {
    auto req = ParseRequest(line);
    if (!req) {
      conn->Send(EncodeError(req.error().ID, req.error().Err));
      return true;
    }
    if (req->Op == kOpHello) {
      // Lengths first, then every byte, without stopping at the first difference.
      conn->authorized = base::ConstantTimeEqual(req->Token, token);
      if (!conn->authorized) {
        conn->Send(EncodeError(req->ID, base::Error(kErrTokenMismatch)));
        return false;
      }
      conn->Send(EncodeResult(req->ID, base::Json{{"protocol", kProtocol}}));
      return true;
    }
    if (!conn->authorized) {
      conn->Send(EncodeError(req->ID, base::Error(kErrHelloFirst)));
      return false;
    }
    if (req->Op == kOpWatch) {
      // Watching from before the answer's status is taken, so a change made while the
      // answer is on its way still gives an event; the writer starts once the answer is out.
      bool added = false;
      {
        std::lock_guard lock(mu);
        added = watching.insert(conn).second;
      }
      if (!conn->Send(EncodeResult(req->ID, StatusToJson(handler.Status())))) return true;
      if (added && !spawn([conn](Impl& self) { self.writeEvents(conn); })) return false;
      return true;
    }
    const int64_t id = req->ID;
    if (!spawn([conn, r = std::move(*req)](Impl& self) { self.operate(conn, r); })) {
      conn->Send(EncodeError(id, base::Error(kErrInternal)));
    }
    return true;
  }

  // One operation other than "hello" and "watch", in a task of its own.
  void operate(const ConnPtr& conn, const Request& req) {
    if (req.Op == kOpStatus) {
      conn->Send(EncodeResult(req.ID, StatusToJson(handler.Status())));
      return;
    }
    if (req.Op == kOpShutdown) {
      conn->Send(EncodeResult(req.ID, StatusToJson(handler.Status())));
      handler.Shutdown();
      return;
    }
    base::Status done;
    if (req.Op == kOpPair) {
      done = handler.Pair(ctx, PairArgs{req.Server, req.Name});
    } else if (req.Op == kOpCancelPair) {
      done = handler.CancelPair(ctx);
    } else if (req.Op == kOpUnpair) {
      done = handler.Unpair(ctx);
    } else {
      return;
    }
    if (!done) {
      const base::Error& err = done.error();
      const bool told = !err.code().empty() && !err.message().empty();
      conn->Send(EncodeError(req.ID, told ? err : base::Error(kErrInternal)));
      return;
    }
    conn->Send(EncodeResult(req.ID, StatusToJson(handler.Status())));
  }

  // The event writer of a watching connection.
  void writeEvents(const ConnPtr& conn) {
    for (;;) {
      {
        std::unique_lock lock(conn->mu);
        conn->cv.wait(lock, [&] { return conn->pending || conn->stopped; });
        if (conn->stopped) return;
        conn->pending = false;
      }
      if (!conn->Send(EncodeStatusEvent(handler.Status()))) return;
    }
  }

  void changed() {
    std::lock_guard lock(mu);
    for (const auto& conn : watching) {
      {
        std::lock_guard l(conn->mu);
        conn->pending = true;
      }
      conn->cv.notify_all();
    }
  }

  void close() {
    {
      std::unique_lock lock(mu);
      if (closed) {
        lock.unlock();
        // Another Close is under way: wait for it, unless it may be waiting for this very task.
        if (currentServer != this) closeDone.Wait();
        return;
      }
      closed = true;
      for (const auto& conn : conns) conn->pipe->Close();
    }
    ctx.Cancel();
    // The token file goes while this host still holds the pipe's name, so it can never
    // remove the file of a host that starts right after.
    (void)base::RemoveFile(tokenPath);
    listener->Close();
    acceptEnded.Wait();
    tasks.Wait();
    closeDone.Fire();
  }
};

Server::~Server() { Close(); }

void Server::Changed() { impl_->changed(); }

void Server::Close() { impl_->close(); }

base::Result<std::unique_ptr<Server>> Serve(const std::string& pipeName, const std::string& tokenPath,
                                            Handler& handler) {
  auto listener = pipe::Listen(pipeName);
  if (!listener) {
    if (listener.error().Is(pipe::kInUse)) return base::Fail(kAlreadyRunning);
    return base::Fail(listener.error());
  }
  auto token = NewToken();
  if (!token) {
    (*listener)->Close();
    return base::Fail(token.error());
  }
  const std::string dir = std::filesystem::path(tokenPath).parent_path().string();
  base::Status written = dir.empty() ? base::Ok() : base::MakeDirsOwnerOnly(dir);
  if (written) written = base::WriteFileAtomic(tokenPath, *token);
  if (!written) {
    (*listener)->Close();
    return base::Fail(written.error());
  }
  auto impl = std::make_shared<Server::Impl>(std::move(*listener), tokenPath, std::move(*token), handler);
  if (!impl->spawn([](Server::Impl& self) { self.acceptLoop(); })) {
    impl->listener->Close();
    (void)base::RemoveFile(tokenPath);
    return base::Fail("internal", "cannot start the control server's accept task");
  }
  return std::make_unique<Server>(std::move(impl));
}

}  // namespace corvantis::control
