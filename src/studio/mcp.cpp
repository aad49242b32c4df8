#include "studio/mcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace corvantis::studio {

using base::Value;

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
// A reply line longer than this ends the child.
constexpr size_t kMaxLine = 33'554'432;
constexpr std::string_view kProtocolVersion = "2025-06-18";
// Waits longer than this are cut to it, so that a deadline never overflows.
constexpr std::chrono::hours kLongestWait(24 * 365);
// How long the reader goes on after its child has exited: a descendant that escaped the
// child's tree may hold the output open, and no shutdown waits on it longer than this.
constexpr std::chrono::seconds kExitGrace(2);

base::Error closedError() { return MakeError(kClosed, "StudioMCP was closed"); }
base::Error exitedError() { return MakeError(kUnavailable, "StudioMCP exited"); }

// One message line: compact JSON, members in ascending key order, ending in a line feed.
std::string line(Value::Object members) {
  std::string out = Value::MakeObject(std::move(members)).Dump();
  out += '\n';
  return out;
}

std::optional<int64_t> decimalInteger(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

// A reply slot of capacity one: the first value put stays, later ones are dropped.
struct MCP::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Response> value;
  bool canceled = false;

  void Put(Response r) {
    {
      std::lock_guard lock(mu);
      if (value) return;
      value = std::move(r);
    }
    cv.notify_all();
  }
};

// One running child.
struct MCP::Conn {
  Conn(base::Process p, std::string executable) : cmd(std::move(p)), path(std::move(executable)) {}

  base::Process cmd;
  const std::string path;  // the executable it was started from
  std::mutex wmu;          // one line at a time on its standard input
  std::mutex mu;           // guards pending and exited
  std::map<int64_t, std::shared_ptr<Slot>> pending;
  bool exited = false;
  base::Signal finished;  // the reader task has ended
  std::jthread reader;
};

MCP::MCP(CommandSource command, std::string name, std::string version)
    : MCP(std::move(command), std::move(name), std::move(version), Options{}) {}

MCP::MCP(CommandSource command, std::string name, std::string version, Options options)
    : command_(std::move(command)), name_(std::move(name)), version_(std::move(version)), options_(options) {}

MCP::~MCP() {
  Close();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  // Every child is killed or gone by now, so each reader ends.
  for (auto& c : conns) {
    if (c->reader.joinable()) c->reader.join();
  }
}

base::Result<ToolResult> MCP::Call(const base::Context& ctx, std::string_view name,
                                   std::optional<Value::Object> args, std::chrono::milliseconds limit) {
  Value::Object params;
  params.emplace("arguments", Value::MakeObject(args ? std::move(*args) : Value::Object{}));
  params.emplace("name", Value::String(std::string(name)));
  auto r = request(ctx, "tools/call", Value::MakeObject(std::move(params)), limit);
  if (!r) return base::Fail(r.error());
  return ToolResult{std::move(*r)};
}

base::Result<std::vector<Value>> MCP::Tools(const base::Context& ctx, std::chrono::milliseconds limit) {
  auto r = request(ctx, "tools/list", Value::MakeObject(), limit);
  if (!r) return base::Fail(r.error());
  std::vector<Value> tools;
  auto it = r->find("tools");
  if (it == r->end() || !it->second.IsArray()) return tools;
  for (Value& t : it->second.AsArray()) {
    if (t.IsObject()) tools.push_back(std::move(t));
  }
  return tools;
}

void MCP::Reconnect() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (state_.kind == Kind::Ready) c = state_.conn;
  }
  if (c) retire(c);
}

void MCP::Close() {
  State old;
  {
    std::lock_guard lock(mu_);
    old = std::move(state_);
    state_ = State{};
    state_.kind = Kind::Closed;
  }
  std::shared_ptr<Conn> c;
  if (old.kind == Kind::Ready) c = old.conn;
  // A child still being started is ended too, so that its starter does not wait out the
  // initialize limit; the starter then answers the closed error.
  if (old.kind == Kind::Starting) c = old.starting;
  if (c) {
    // Failed before the kill, so that the reader's "StudioMCP exited" finds nothing pending.
    fail(c.get(), closedError());
    c->cmd.Kill();
  }
}

base::Result<Value::Object> MCP::request(const base::Context& ctx, std::string_view method, Value params,
                                         std::chrono::milliseconds limit) {
  auto c = child(ctx);
  if (!c) return base::Fail(c.error());
  auto r = roundTrip(ctx, *c, method, params, limit);
  if (r || KindOf(r.error()) != kStale) return r;
  // The stale child is retired; one more try starts a fresh one.
  c = child(ctx);
  if (!c) return base::Fail(c.error());
  return roundTrip(ctx, *c, method, params, limit);
}

base::Result<std::shared_ptr<MCP::Conn>> MCP::child(const base::Context& ctx) {
  for (;;) {
    std::unique_lock lock(mu_);
    switch (state_.kind) {
      case Kind::Ready: {
        std::shared_ptr<Conn> c = state_.conn;
        lock.unlock();
        // Studio may have moved to a new version folder since this child started.
        auto cmd = command_ ? command_() : base::Result<std::optional<Command>>(std::nullopt);
        if (cmd && *cmd && (*cmd)->Path != c->path) {
          retire(c);
          continue;
        }
        return c;
      }
      case Kind::Closed:
        return base::Fail(closedError());
      case Kind::Starting: {
        std::shared_ptr<base::Signal> ready = state_.ready;
        lock.unlock();
        if (!ready->Wait(ctx)) return base::Fail(ctx.Err().value_or(base::Error(base::kCanceled)));
        lock.lock();
        if (state_.kind == Kind::Ready) return state_.conn;
        if (state_.kind == Kind::Closed) return base::Fail(closedError());
        if (state_.err) return base::Fail(*state_.err);
        return base::Fail(MakeError(kUnavailable, "StudioMCP did not start"));
      }
      case Kind::Idle: {
        auto ready = std::make_shared<base::Signal>();
        state_ = State{};
        state_.kind = Kind::Starting;
        state_.ready = ready;
        lock.unlock();
        auto started = start();
        lock.lock();
        ready->Fire();
        if (state_.kind == Kind::Closed) {
          lock.unlock();
          if (started) {
            fail(started->get(), closedError());
            (*started)->cmd.Kill();
          }
          return base::Fail(closedError());
        }
        state_ = State{};
        if (!started) {
          state_.err = started.error();
          return base::Fail(started.error());
        }
        bool exited;
        {
          std::lock_guard connLock((*started)->mu);
          exited = (*started)->exited;
        }
        // A child that died right after starting is not kept as the ready one.
        if (exited) return base::Fail(exitedError());
        state_.kind = Kind::Ready;
        state_.conn = *started;
        return *started;
      }
    }
  }
}

base::Result<std::shared_ptr<MCP::Conn>> MCP::start() {
  auto cmd = command_ ? command_() : base::Result<std::optional<Command>>(std::nullopt);
  if (!cmd) return base::Fail(MakeError(kUnavailable, cmd.error().message()));
  if (!*cmd) return base::Fail(MakeError(kUnavailable, "Roblox Studio is not installed on this computer"));

  base::ProcessOptions opts;
  opts.argv.push_back((*cmd)->Path);
  opts.argv.insert(opts.argv.end(), (*cmd)->Args.begin(), (*cmd)->Args.end());
  opts.raw_args = (*cmd)->RawArgs;
  opts.in = base::Stdio::Pipe;
  opts.out = base::Stdio::Pipe;
  opts.err = base::Stdio::Null;
  opts.die_with_parent = true;  // no StudioMCP outlives the host
  opts.tree_guard = options_.tree_guard;  // nor anything it started
  auto p = base::Process::Start(opts);
  if (!p) return base::Fail(MakeError(kUnavailable, p.error().message()));

  auto c = std::make_shared<Conn>(std::move(*p), (*cmd)->Path);
  // The reader runs before the connection is listed, so that no one joins a reader task
  // that is still being handed over.
  try {
    c->reader = std::jthread([this, raw = c.get()] { read(raw); });
  } catch (const std::system_error& e) {
    // No task could be started (the system is out of threads): this start fails, the
    // child goes, and a later request tries again.
    c->cmd.Kill();
    c->cmd.Wait();
    return base::Fail(MakeError(kUnavailable, std::string("cannot start a task for StudioMCP: ") + e.what()));
  }
  bool closed;
  {
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    closed = state_.kind == Kind::Closed;
    if (!closed) state_.starting = c;
  }
  reapFinished();
  if (closed) {
    c->cmd.Kill();
    return base::Fail(closedError());
  }

  Value::Object clientInfo;
  clientInfo.emplace("name", Value::String(name_));
  clientInfo.emplace("version", Value::String(version_));
  Value::Object params;
  params.emplace("capabilities", Value::MakeObject());
  params.emplace("clientInfo", Value::MakeObject(std::move(clientInfo)));
  params.emplace("protocolVersion", Value::String(std::string(kProtocolVersion)));
  // The start is shared by every request waiting for it, so no one caller's context ends it.
  auto init = roundTrip(base::Context::Background(), c, "initialize", Value::MakeObject(std::move(params)),
                        options_.initialize_limit);
  if (!init) {
    c->cmd.Kill();
    if (KindOf(init.error()) == kTimeout) return base::Fail(MakeError(kTimeout, "StudioMCP did not answer initialize"));
    return base::Fail(init.error());
  }

  Value::Object note;
  note.emplace("jsonrpc", Value::String("2.0"));
  note.emplace("method", Value::String("notifications/initialized"));
  base::Status w;
  {
    std::lock_guard lock(c->wmu);
    w = c->cmd.Write(line(std::move(note)));
  }
  if (!w) {
    c->cmd.Kill();
    return base::Fail(MakeError(kUnavailable, w.error().message()));
  }
  return c;
}

MCP::Response MCP::roundTrip(const base::Context& ctx, const std::shared_ptr<Conn>& c, std::string_view method,
                             const Value& params, std::chrono::milliseconds limit) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_;
  }
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(c->mu);
    if (c->exited) return base::Fail(exitedError());
    c->pending.emplace(id, slot);
  }

  Value::Object msg;
  msg.emplace("id", Value::Integer(id));
  msg.emplace("jsonrpc", Value::String("2.0"));
  msg.emplace("method", Value::String(std::string(method)));
  msg.emplace("params", params);
  const std::string text = line(std::move(msg));
  base::Status w;
  {
    std::lock_guard lock(c->wmu);
    w = c->cmd.Write(text);
  }
  if (!w) {
    std::lock_guard lock(c->mu);
    c->pending.erase(id);
    return base::Fail(MakeError(kUnavailable, "StudioMCP is not reading: " + w.error().message()));
  }

  const auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(limit, kLongestWait);
  std::optional<Response> got;
  bool canceled = false;
  {
    auto reg = ctx.OnDone([slot] {
      {
        std::lock_guard lock(slot->mu);
        slot->canceled = true;
      }
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    slot->cv.wait_until(lock, deadline, [&] { return slot->value.has_value() || slot->canceled; });
    if (slot->value) got = std::move(slot->value);
    canceled = slot->canceled;
  }
  if (!got) {
    {
      std::lock_guard lock(c->mu);
      c->pending.erase(id);
    }
    // A reply may have been delivered between the wait's end and the removal.
    std::lock_guard lock(slot->mu);
    if (slot->value) got = std::move(slot->value);
  }
  if (!got) {
    if (canceled) return base::Fail(ctx.Err().value_or(base::Error(base::kCanceled)));
    return base::Fail(
        MakeError(kTimeout, fmt::format("{} took longer than {}", method, base::FormatDuration(limit))));
  }
  if (!*got && KindOf(got->error()) == kStale) retire(c);
  return std::move(*got);
}

void MCP::read(Conn* c) {
  std::vector<char> buf(kReadBuffer);
  std::string pieces;  // the start of a line that spans reads
  bool tooLong = false;
  while (!tooLong) {
    auto n = c->cmd.ReadStdoutUntilExit(buf.data(), buf.size(), kExitGrace);
    if (!n || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (pieces.size() + part.size() > kMaxLine) {
        tooLong = true;
        break;
      }
      if (nl == std::string_view::npos) {
        pieces.append(part);
        break;
      }
      if (pieces.empty()) {
        handleLine(c, part);
      } else {
        pieces.append(part);
        handleLine(c, pieces);
        // Give back the memory of a long line.
        if (pieces.capacity() > kReadBuffer) {
          std::string().swap(pieces);
        } else {
          pieces.clear();
        }
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (tooLong) c->cmd.Kill();
  c->cmd.Wait();
  {
    // Marked exited under the client lock, so that a starter that has not yet made it the
    // ready connection sees it gone; the state is idle before any waiting call hears of it.
    std::lock_guard lock(mu_);
    {
      std::lock_guard connLock(c->mu);
      c->exited = true;
    }
    if (state_.kind == Kind::Ready && state_.conn.get() == c) state_ = State{};
  }
  fail(c, exitedError());
  c->finished.Fire();
}

void MCP::handleLine(Conn* c, std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.front() != '{') return;
  auto parsed = Value::Parse(text);
  if (!parsed || !parsed->IsObject()) return;
  Value::Object& reply = parsed->AsObject();
  auto idIt = reply.find("id");
  if (idIt == reply.end() || !idIt->second.IsNumber()) return;
  auto id = decimalInteger(idIt->second.NumberText());
  if (!id) return;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(c->mu);
    auto it = c->pending.find(*id);
    if (it == c->pending.end()) return;  // a late reply, or none of ours
    slot = std::move(it->second);
    c->pending.erase(it);
  }
  auto errIt = reply.find("error");
  if (errIt != reply.end() && errIt->second.IsObject()) {
    const Value* m = errIt->second.Find("message");
    std::string message = m != nullptr && m->IsString() && !m->AsString().empty() ? m->AsString() : "StudioMCP error";
    const bool stale = base::ToLowerASCII(message).find("proxy is out of date") != std::string::npos;
    slot->Put(base::Fail(MakeError(stale ? kStale : kRPC, std::move(message))));
    return;
  }
  auto resIt = reply.find("result");
  if (resIt != reply.end() && resIt->second.IsObject()) {
    slot->Put(std::move(resIt->second.AsObject()));
  } else {
    slot->Put(Value::Object{});
  }
}

void MCP::retire(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lock(mu_);
    if (state_.kind == Kind::Ready && state_.conn == c) state_ = State{};
  }
  // The reader then fails whatever is still pending with "StudioMCP exited".
  c->cmd.Kill();
}

void MCP::fail(Conn* c, const base::Error& e) {
  std::map<int64_t, std::shared_ptr<Slot>> pending;
  {
    std::lock_guard lock(c->mu);
    pending.swap(c->pending);
    c->exited = true;
  }
  for (auto& [id, slot] : pending) slot->Put(base::Fail(e));
}

void MCP::reapFinished() {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard lock(mu_);
    auto split = std::stable_partition(conns_.begin(), conns_.end(),
                                       [](const std::shared_ptr<Conn>& c) { return !c->finished.Fired(); });
    done.assign(std::make_move_iterator(split), std::make_move_iterator(conns_.end()));
    conns_.erase(split, conns_.end());
  }
  for (auto& c : done) c->reader.join();
}

}  // namespace corvantis::studio
