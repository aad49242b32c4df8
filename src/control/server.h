// The host's side of the control channel: serves the per-user pipe, writes the control
// token file, checks every line, and reaches the daemon through its Handler.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "control/errors.h"
#include "control/protocol.h"
#include "control/status.h"

namespace corvantis::control {

inline constexpr size_t kMaxConnections = 16;
inline constexpr auto kWriteLimit = std::chrono::seconds(5);

// What one local process may hold of the server. The server never has more than
// 1 + 2 * kMaxConnections + Tasks tasks: the accept loop, a reader and at most one event
// writer per connection, and the operations in progress.
struct ServeLimits {
  // A connection that has not said hello this long after it was accepted is closed.
  std::chrono::milliseconds Hello = std::chrono::seconds(5);
  // A connection that leaves a line unfinished this long is closed. A connection that
  // said hello and sends nothing (a watcher) stays open as long as it likes.
  std::chrono::milliseconds Line = std::chrono::seconds(30);
  // While this many of a connection's requests are unanswered, it is not read further.
  size_t InFlight = 8;
  // Operations in progress across all connections; a connection whose next request finds
  // them all busy is not read further until one ends.
  size_t Tasks = 16;
};

// What the daemon offers the control channel. Operations are called from several tasks
// at once; the daemon serialises them itself. An error with a code and a message reaches
// the client as it is; any other error reaches it as "internal".
class Handler {
 public:
  virtual ~Handler() = default;
  // Stops a pairing in progress.
  virtual base::Status CancelPair(const base::Context& ctx) = 0;
  // Starts pairing.
  virtual base::Status Pair(const base::Context& ctx, const PairArgs& args) = 0;
  // Stops the host; called after the "shutdown" request was answered.
  virtual void Shutdown() = 0;
  // The current status.
  virtual control::Status Status() = 0;
  // Forgets the pairing.
  virtual base::Status Unpair(const base::Context& ctx) = 0;
};

class Server {
 public:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Tells every watching client that the status changed. Never blocks: changes that come
  // while a watcher's event is pending give that watcher one event with the latest status.
  void Changed();

  // Stops serving: ends every connection, removes the token file, stops listening, and
  // waits until the server's tasks (handler calls in progress among them) have ended.
  // So call it without holding a lock that a handler operation takes. The context handed
  // to handler operations is cancelled first. Harmless when repeated; may be called from
  // a handler operation.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves the pipe `pipeName` and writes a fresh control token to `tokenPath`.
// kAlreadyRunning when another host serves the pipe. `handler` must outlive the server.
base::Result<std::unique_ptr<Server>> Serve(const std::string& pipeName, const std::string& tokenPath,
                                            Handler& handler, const ServeLimits& limits = ServeLimits{});

}  // namespace corvantis::control
