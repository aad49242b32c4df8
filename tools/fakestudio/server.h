// A stand-in for Roblox Studio's MCP server: JSON-RPC 2.0 over standard input and output,
// one JSON object per line, with a scene of open editors read from a state file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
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
  // Serves standard input until it ends; gives the exit code.
  int Run();

 private:
  void handle(const std::string& line);
  // The answer's "result" (or, with `isRpcError` set, "error") member for a request;
  // nothing when the request is left unanswered. `idText` is the request's id as JSON.
  std::optional<corvantis::base::Value::Object> answer(const std::string& method, const corvantis::base::Value& params,
                                                       const std::string& idText, bool& isRpcError);
  std::optional<corvantis::base::Value::Object> callTool(const std::string& name, const corvantis::base::Value& args,
                                                         const std::string& idText, bool& isRpcError);
  void write(const std::string& line);

  Options opts_;
  int64_t requests_ = 0;
  int64_t toolCalls_ = 0;
  int64_t saves_ = 0;
  std::FILE* record_ = nullptr;
};

}  // namespace fakestudio
