// The control protocol's messages: one compact JSON object per line in each direction.
// Requests from clients, responses and status events from the host, the framing of lines
// and the checks every request line passes at the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "control/status.h"

namespace corvantis::control {

// Operations.
inline constexpr std::string_view kOpHello = "hello";
inline constexpr std::string_view kOpStatus = "status";
inline constexpr std::string_view kOpWatch = "watch";
inline constexpr std::string_view kOpPair = "pair";
inline constexpr std::string_view kOpCancelPair = "cancel_pair";
inline constexpr std::string_view kOpUnpair = "unpair";
inline constexpr std::string_view kOpShutdown = "shutdown";

// Client names.
inline constexpr std::string_view kClientCLI = "cli";
inline constexpr std::string_view kClientTray = "tray";
inline constexpr std::string_view kClientInstaller = "installer";
inline constexpr std::string_view kClientDoctor = "doctor";

// Limits of what the host reads.
inline constexpr size_t kMaxLineBytes = 65536;
inline constexpr size_t kMaxTokenBytes = 128;
inline constexpr size_t kMaxClientChars = 64;
inline constexpr size_t kMaxServerBytes = 256;
inline constexpr size_t kMaxNameChars = 64;

// One request. Empty texts are left out of the JSON.
struct Request {
  int64_t ID = 0;
  std::string Op;
  std::string Token;   // hello: the control token
  std::string Client;  // hello: who is asking
  std::string Server;  // pair: the service origin to pair with
  std::string Name;    // pair: the name this PC gets at the service

  bool operator==(const Request&) const = default;
};

// The members of a "pair" request (empty when absent).
struct PairArgs {
  std::string Server;
  std::string Name;
};

// The request as one line (compact JSON, no line feed).
std::string EncodeRequest(const Request& r);

// Why the host refused a request line: the error to answer with, and the line's id when it had one.
struct LineError {
  std::optional<int64_t> ID;
  base::Error Err;
};

// Reads one request line at the host (white space around it already trimmed): a JSON object
// with an integer id, a known op and the op's members within their limits ("pair"'s name
// comes back trimmed). Members an op does not carry are ignored.
std::expected<Request, LineError> ParseRequest(std::string_view line);

// Response lines: {"id":…,"ok":true,"result":…} and {"id":…,"ok":false,"error":{"code","message"}}.
std::string EncodeResult(std::optional<int64_t> id, const base::Json& result);
std::string EncodeError(std::optional<int64_t> id, const base::Error& err);
// The event line {"event":"status","status":…}.
std::string EncodeStatusEvent(const Status& s);

// A line from the host as the client reads it.
struct Incoming {
  std::optional<int64_t> ID;
  bool OK = false;
  std::optional<base::Json> Result;
  std::optional<base::Error> Error;  // code and message
  std::string Event;
  std::optional<base::Json> Status;
};
// Nothing when the line is not an object of that shape.
std::optional<Incoming> DecodeIncoming(std::string_view line);

// Joins bytes into lines ended by a line feed (the feed itself not included).
class LineSplitter {
 public:
  enum class Outcome { More, Stopped, TooLong };

  // `maxLine` caps the bytes of one line (0: no cap).
  explicit LineSplitter(size_t maxLine) : max_(maxLine) {}

  // Adds bytes and calls `onLine` for every line completed; `onLine` returning false stops.
  // TooLong once a line grows beyond the cap; nothing more should be fed after that.
  Outcome Feed(std::string_view data, const std::function<bool(std::string_view)>& onLine);

  // True while the bytes of an unfinished line are held.
  bool Partial() const { return !pending_.empty(); }

 private:
  size_t max_;
  std::string pending_;
};

// An http(s)-style address taken apart: the scheme in lower case and the host with its port.
struct Address {
  std::string Scheme;
  std::string Host;      // with the port, as written
  std::string Hostname;  // without the port or IPv6 brackets
};
// Nothing when `text` is not an absolute address with "//" and a readable authority.
std::optional<Address> ParseAddress(std::string_view text);

// A fresh control token: 32 bytes from the secure random source, unpadded base64url.
base::Result<std::string> NewToken();

}  // namespace corvantis::control
