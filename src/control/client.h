// A local client of the host: dials the per-user pipe, says hello with the control token,
// then asks questions (answers may come back in any order) or watches status events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "control/errors.h"
#include "control/protocol.h"
#include "control/status.h"

namespace corvantis::control {

// Time limits of Dial by client.
inline constexpr auto kDialLimitCLI = std::chrono::seconds(3);
inline constexpr auto kDialLimitDoctor = std::chrono::seconds(3);
inline constexpr auto kDialLimitTray = std::chrono::seconds(2);
inline constexpr auto kDialLimitInstaller = std::chrono::seconds(2);
inline constexpr auto kDialLimitInstallerPoll = std::chrono::milliseconds(500);

class Client {
 public:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Client();  // Close(), then waits for the reader task (unless called on it)
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` (its ID is filled in: 1, 2, 3, …) and gives the Status of the answer, or the
  // answer's error, kErrHostGone when the connection ends first, or the context's error.
  base::Result<control::Status> Send(const base::Context& ctx, Request req);

  base::Result<control::Status> Status(const base::Context& ctx);
  base::Result<control::Status> Pair(const base::Context& ctx, const PairArgs& args);
  base::Result<control::Status> CancelPair(const base::Context& ctx);
  base::Result<control::Status> Unpair(const base::Context& ctx);
  base::Result<control::Status> Shutdown(const base::Context& ctx);

  // Registers `onStatus` for status events and sends "watch". The first Status reaches
  // `onStatus` before Watch returns. Every call of `onStatus` runs on the reader task, one
  // at a time and in the order the host sent them; it must not block for long.
  base::Status Watch(const base::Context& ctx, std::function<void(const control::Status&)> onStatus);

  // Ends the connection once; waiting and later requests get kErrHostGone.
  void Close();
  // Fires when the connection has ended for any reason.
  const base::Signal& Closed() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Connects to the host serving `pipeName`, proving itself with the token in `tokenPath`.
// kNotRunning when there is no token file, nothing listens, or the token is not the host's;
// kBusy when the pipe exists but the host refuses the connection or does not answer hello.
base::Result<std::unique_ptr<Client>> Dial(const std::string& pipeName, const std::string& tokenPath,
                                           std::string_view clientName, std::chrono::milliseconds limit);

}  // namespace corvantis::control
