/*
 * Runs the development service binary as a child on a loopback port and talks HTTP to it through
 * HttpCall. The constructor learns the origin from the child's first stdout line, and Call,
 * CallJSON and Approve all prefix that origin, so they only reach the service when ok(). The
 * destructor ends the child.
 */
#include "testing/devservice.h"

namespace corvantis::testing {

DevService::DevService(const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  // Port 0 lets the system choose a free port, which the child reports in the line read below.
  opts.argv = {std::string(CORVANTIS_TOOLS_DIR) + "/devservice/corvantis-devservice", "--listen", "127.0.0.1:0"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.out = base::Stdio::Pipe;
  opts.err = base::Stdio::Inherit;
  opts.die_with_parent = true;
  auto p = base::Process::Start(opts);
  if (!p) return;
  proc_.emplace(std::move(*p));
  std::string line;
  char c;
  // Reads one byte at a time up to the first newline, end of output or read error, capped at 200
  // characters.
  while (line.size() < 200) {
    auto n = proc_->ReadStdout(&c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  const std::string prefix = "listening on ";
  // origin_ stays empty, and ok() false, unless the line starts with the expected prefix.
  if (line.starts_with(prefix)) origin_ = line.substr(prefix.size());
}

DevService::~DevService() {
  if (proc_) {
    proc_->Terminate();
    // The child gets 10 s to exit after Terminate before Kill; Wait then reaps it.
    if (!proc_->WaitFor(std::chrono::seconds(10))) proc_->Kill();
    proc_->Wait();
  }
}

HttpResult DevService::Call(const std::string& method, const std::string& path, const std::string& body) const {
  return HttpCall(method, origin_ + path, body);
}

base::Json DevService::CallJSON(const std::string& method, const std::string& path, const std::string& body) const {
  auto r = Call(method, path, body);
  auto j = base::ParseJson(r.body);
  return j ? *j : base::Json();
}

std::string DevService::Approve(const std::string& user_code, const std::string& roblox_user_id) const {
  base::Json req = {{"userCode", user_code}, {"robloxUserId", roblox_user_id}};
  auto j = CallJSON("POST", "/dev/approve", base::DumpCompact(req));
  // Gives "" when the answer is not an object holding hostId.
  return j.is_object() && j.contains("hostId") ? j["hostId"].get<std::string>() : "";
}

}  // namespace corvantis::testing
