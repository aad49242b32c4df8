// The StudioMCP client: runs Studio's MCP server as a child process and speaks JSON-RPC 2.0
// to it, one JSON object per line over the child's standard input and output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "studio/errors.h"
#include "studio/tool_result.h"

namespace corvantis::studio {

// How to start the MCP server.
struct Command {
  std::string Path;               // the executable
  std::vector<std::string> Args;  // may be empty
  // Windows: Args go onto the command line as written, for a program that reads its own
  // command line by rules of its own (cmd.exe). See base::ProcessOptions::raw_args.
  bool RawArgs = false;
};

// Gives the command to run, nothing when no Studio is installed, or an error. Asked afresh
// on every start and every time a running child is reused.
using CommandSource = std::function<base::Result<std::optional<Command>>()>;

class MCP {
 public:
  struct Options {
    // How long a new child may take to answer "initialize".
    std::chrono::milliseconds initialize_limit = std::chrono::seconds(20);
    // The guard program (with its first arguments) that keeps each child's whole process
    // tree, so that the tree ends with the child, with Close and with this process; empty
    // starts the server directly. See base::ProcessOptions::tree_guard.
    std::vector<std::string> tree_guard;
  };

  // `name` and `version` are sent as the client's identity.
  MCP(CommandSource command, std::string name, std::string version);
  MCP(CommandSource command, std::string name, std::string version, Options options);
  ~MCP();  // closes the client and waits for its reader tasks
  MCP(const MCP&) = delete;
  MCP& operator=(const MCP&) = delete;

  // Calls a tool; `args` absent sends an empty object. The wait ends at `limit` (an error of
  // kind timeout) or when `ctx` ends (the context's error).
  base::Result<ToolResult> Call(const base::Context& ctx, std::string_view name,
                                std::optional<base::Value::Object> args, std::chrono::milliseconds limit);

  // The tools the server lists: the members of its `tools` array that are objects, in order.
  base::Result<std::vector<base::Value>> Tools(const base::Context& ctx, std::chrono::milliseconds limit);

  // Retires the running child, if any; the next request starts a new one.
  void Reconnect();

  // Closes the client for good: the child is killed, waiting requests and every later one
  // fail with kind closed.
  void Close();

 private:
  struct Slot;
  struct Conn;
  enum class Kind { Idle, Starting, Ready, Closed };
  struct State {
    Kind kind = Kind::Idle;
    std::shared_ptr<base::Signal> ready;    // released when the current start attempt ends
    std::shared_ptr<Conn> conn;             // set only in Ready
    std::optional<base::Error> err;         // the last failed start, only in Idle
    std::shared_ptr<Conn> starting;         // the child being started, while Starting
  };
  using Response = base::Result<base::Value::Object>;

  Response request(const base::Context& ctx, std::string_view method, base::Value params,
                   std::chrono::milliseconds limit);
  base::Result<std::shared_ptr<Conn>> child(const base::Context& ctx);
  base::Result<std::shared_ptr<Conn>> start();
  Response roundTrip(const base::Context& ctx, const std::shared_ptr<Conn>& c, std::string_view method,
                     const base::Value& params, std::chrono::milliseconds limit);
  void read(Conn* c);
  void handleLine(Conn* c, std::string_view line);
  void retire(const std::shared_ptr<Conn>& c);
  static void fail(Conn* c, const base::Error& e);
  void reapFinished();

  const CommandSource command_;
  const std::string name_;
  const std::string version_;
  const Options options_;

  std::mutex mu_;  // guards state_, next_ and conns_
  State state_;
  int64_t next_ = 0;
  // Every child whose reader task has not been joined yet.
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace corvantis::studio
