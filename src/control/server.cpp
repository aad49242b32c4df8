#include "control/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/signal.h"
#include "base/text.h"
#include "control/pipe.h"
#include "base/tasks.h"

namespace corvantis::control {

namespace {

// One client's connection at the server.
struct Connection {
  explicit Connection(std::unique_ptr<pipe::Conn> p) : pipe(std::move(p)) {}

  std::unique_ptr<pipe::Conn> pipe;
  std::mutex writeMu;
  bool authorized = false;  // read and written by the connection's reader task only
  std::atomic<bool> broken{false};  // a write failed: the connection is ending
  size_t inflight = 0;              // requests in progress; guarded by the server's slotMu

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
    broken = true;
    pipe->Close();
    return false;
  }
};

using ConnPtr = std::shared_ptr<Connection>;

// How long a worker without a job stays for the next one.
constexpr auto kWorkerIdle = std::chrono::seconds(2);

// The server whose task runs on this thread, if any.
thread_local const void* currentServer = nullptr;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(std::unique_ptr<pipe::Listener> l, std::string path, std::string tok, Handler& h, const ServeLimits& lim)
      : listener(std::move(l)), tokenPath(std::move(path)), token(std::move(tok)), handler(h), limits(lim) {}

  std::unique_ptr<pipe::Listener> listener;
  const std::string tokenPath;
  const std::string token;
  Handler& handler;
  const ServeLimits limits;
  base::Context ctx = base::Context::Background().WithCancel();  // handed to handler operations

  std::mutex mu;  // the server lock: the two sets and the closed flag
  std::set<ConnPtr> conns;
  std::set<ConnPtr> watching;
  bool closed = false;
  base::Signal acceptEnded;
  base::Signal closeDone;
  base::TaskGroup tasks;

  // Operation slots: of each connection (Connection::inflight) and of the whole server,
  // and the workers that carry the operations out. One lock and one condition for all.
  struct Job {
    ConnPtr conn;
    Request req;
  };
  std::mutex slotMu;
  std::condition_variable slotCv;
  size_t running = 0;       // operations holding a slot (queued or being carried out)
  bool stopping = false;    // the server is closing: nobody waits for a slot any more
  std::deque<Job> queue;    // operations waiting for a worker
  size_t workers = 0;       // worker tasks running (at most limits.Tasks)
  size_t idleWorkers = 0;   // of those, waiting for a job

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
    const auto accepted = base::Clock::now();
    std::optional<base::Clock::time_point> partialSince;  // when the unfinished line began
    for (;;) {
      // Until hello a connection has a bound; an unfinished line has one too.
      pipe::Deadline limit;
      if (!conn->authorized) limit = accepted + limits.Hello;
      if (partialSince) {
        const auto line = *partialSince + limits.Line;
        limit = limit ? std::min(*limit, line) : line;
      }
      conn->pipe->SetReadDeadline(limit);
      auto n = conn->pipe->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      const std::string_view chunk(buf.data(), *n);
      auto outcome = lines.Feed(chunk, [&](std::string_view line) {
        line = base::TrimSpace(line);
        return line.empty() || handle(conn, line);
      });
      if (outcome != LineSplitter::Outcome::More) break;
      if (!lines.Partial()) {
        partialSince.reset();
      } else if (!partialSince || chunk.find('\n') != std::string_view::npos) {
        // Taken after the complete lines were handled, so time spent waiting for a slot
        // does not count against the line that follows them.
        partialSince = base::Clock::now();
      }
    }
    end(conn);
  }

  // Waits until the connection and the server each have an operation slot free and takes
  // them; false when the connection or the server ends meanwhile. While it waits, the
  // connection is not read.
  bool takeSlot(const ConnPtr& conn) {
    std::unique_lock lock(slotMu);
    slotCv.wait(lock, [&] {
      return stopping || conn->broken || (conn->inflight < limits.InFlight && running < limits.Tasks);
    });
    if (stopping || conn->broken) return false;
    ++conn->inflight;
    ++running;
    return true;
  }

  void releaseSlot(const ConnPtr& conn) {
    {
      std::lock_guard lock(slotMu);
      --conn->inflight;
      --running;
    }
    slotCv.notify_all();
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
    if (!takeSlot(conn)) return false;
    post(Job{conn, std::move(*req)});
    return true;
  }

  // Hands a job that holds its slots to a worker, starting one when every worker is busy.
  void post(Job job) {
    std::unique_lock lock(slotMu);
    queue.push_back(std::move(job));
    const bool start = queue.size() > idleWorkers && workers < limits.Tasks;
    if (start) ++workers;
    lock.unlock();
    slotCv.notify_all();
    if (!start || spawn([](Impl& self) { self.work(); })) return;
    // No task could be started. A worker that runs takes the job later; with none left,
    // each waiting job fails on its own and its connection goes on.
    std::deque<Job> orphans;
    lock.lock();
    --workers;
    if (workers == 0) orphans.swap(queue);
    lock.unlock();
    for (auto& j : orphans) {
      j.conn->Send(EncodeError(j.req.ID, base::Error(kErrInternal)));
      releaseSlot(j.conn);
    }
  }

  // A worker: carries out queued jobs; ends when none came for a while or the server closes.
  void work() {
    std::unique_lock lock(slotMu);
    for (;;) {
      ++idleWorkers;
      slotCv.wait_for(lock, kWorkerIdle, [&] { return !queue.empty() || stopping; });
      --idleWorkers;
      if (queue.empty()) {
        --workers;
        return;
      }
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      operate(job.conn, job.req);
      releaseSlot(job.conn);
      lock.lock();
    }
  }

  // One operation other than "hello" and "watch", on a worker.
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
    {
      std::lock_guard lock(slotMu);
      stopping = true;
    }
    slotCv.notify_all();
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
                                            Handler& handler, const ServeLimits& limits) {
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
  auto impl = std::make_shared<Server::Impl>(std::move(*listener), tokenPath, std::move(*token), handler, limits);
  if (!impl->spawn([](Server::Impl& self) { self.acceptLoop(); })) {
    impl->listener->Close();
    (void)base::RemoveFile(tokenPath);
    return base::Fail("internal", "cannot start the control server's accept task");
  }
  return std::make_unique<Server>(std::move(impl));
}

}  // namespace corvantis::control
