// The per-user local pipe under the control protocol: a listener with accept and close,
// and a dialer. Only the current user can open the listener's pipe, only one listener per
// name exists at a time, and a dialer only talks to a pipe whose owner is the current user.
// On Windows this is a named pipe; on Linux a Unix domain socket in a private folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvantis::control::pipe {

inline const base::Sentinel kInUse{"", "the pipe is already in use"};
inline const base::Sentinel kListenerClosed{"", "the listener is closed"};
inline const base::Sentinel kNothingListens{"", "nothing listens on the pipe"};
inline const base::Sentinel kOtherAccount{"", "the pipe belongs to another account"};
// Dial: the pipe exists, but the listener took no new client before the time limit.
inline const base::Sentinel kBusy{"", "every instance of the pipe is busy"};
// A read or write that passed its time limit.
inline const base::Sentinel kTimeout{"timeout", "i/o timeout"};
// A read or write on a connection that was closed.
inline const base::Sentinel kConnClosed{"", "the connection is closed"};

using Deadline = std::optional<base::Clock::time_point>;

// A byte stream from Accept or Dial. Read, Write and Close may be called from different
// tasks at once (one reader and one writer at a time).
class Conn {
 public:
  virtual ~Conn() = default;
  // Waits for bytes and gives how many were read; 0 at the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of `data`.
  virtual base::Status Write(std::string_view data) = 0;
  // Ends the connection: reads and writes waiting now or later fail. Harmless when repeated.
  virtual void Close() = 0;
  // Time limits (nothing removes them). A change applies to a read or write already waiting.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next client; kListenerClosed after or during Close.
  virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;
  // Stops listening and frees the name; a waiting Accept returns. Harmless when repeated.
  virtual void Close() = 0;
};

// Listens on the pipe `name` (the full name, \\.\pipe\...): kInUse when another listener has it.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& name);

// Connects to the pipe `name`: kNothingListens at once when no listener exists,
// kOtherAccount when the listener runs as someone else. Busy pipes are retried until `limit`,
// then kBusy.
base::Result<std::unique_ptr<Conn>> Dial(const std::string& name, std::chrono::milliseconds limit);

}  // namespace corvantis::control::pipe
