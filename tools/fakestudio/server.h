// A stand-in for Roblox Studio's MCP server: JSON-RPC 2.0 over standard input and output,
// one JSON object per line, with a scene of open editors read from a state file. Each tool
// call is answered on a thread of its own, so a slow or hung call holds up no other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace fakestudio {

struct Options {
  std::string state_path;  // the scene; empty or missing means no open editors
  int64_t exit_after = 0;  // exit (code 3) on reading this request, unanswered; 0: never
  int64_t hang_after = 0;  // leave this request and every later one unanswered; 0: never
  std::map<std::string, int64_t> late_ms;  // method or tool name → delay before its answer
  int64_t stale = 0;        // answer this many tool calls with "Proxy is out of date"
  int64_t huge_line = 0;    // pad every tool call's answer line to this many bytes; 0: off
  std::string announce;     // write our process id here at start and keep it open
  std::string record;       // append every line received here
};

class Server {
 public:
  explicit Server(Options o);
  // Serves standard input until it ends, then waits for the calls that will still be
  // answered (not those left hanging) and ends the process.
  [[noreturn]] void Run();

 private:
  void handle(const std::string& line);
  // Answers one tools/call, on a thread of its own; `stale` answers "Proxy is out of date".
  void serveCall(const corvantis::base::Value& id, const corvantis::base::Value& params, bool stale);
  // Writes the answer to request `id` of `method`.
  void reply(const corvantis::base::Value& id, const std::string& method, corvantis::base::Value::Object body,
             bool isRpcError);
  // The answer's "result" (or, with `isRpcError` set, "error") member for a request other
  // than tools/call; nothing when the request is left unanswered.
  std::optional<corvantis::base::Value::Object> answer(const std::string& method, const corvantis::base::Value& params,
                                                       bool& isRpcError);
  std::optional<corvantis::base::Value::Object> callTool(const std::string& name, const corvantis::base::Value& args,
                                                         const std::string& idText, bool& isRpcError);
  // Writes one whole line; lines of different threads never mix.
  void write(const std::string& line);

  Options opts_;
  int64_t requests_ = 0;   // read by the reading thread only
  int64_t toolCalls_ = 0;  // read by the reading thread only
  std::atomic<int64_t> saves_ = 0;
  std::FILE* record_ = nullptr;
  std::mutex writeMu_;  // one line at a time on standard output
  std::mutex callsMu_;
  std::condition_variable callsDone_;
  int64_t calls_ = 0;  // tool calls under way on their threads
};

}  // namespace fakestudio
