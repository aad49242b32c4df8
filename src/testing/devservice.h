// Test support: the stand-in service (tools/devservice) as a child process on a free
// loopback port, ended when the test ends.
#pragma once



#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "testing/http_call.h"
#include "testing/locations.h"

namespace corvantis::testing {

class DevService {
 public:
  // Starts corvantis-devservice with `args` (after --listen 127.0.0.1:0) and reads its
  // first line. `ok()` tells whether it came up.
  explicit DevService(const std::vector<std::string>& args = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  bool ok() const { return !origin_.empty(); }
  const std::string& Origin() const { return origin_; }

  // One call to the development surface (or any path) of the service.
  HttpResult Call(const std::string& method, const std::string& path, const std::string& body = "") const;
  // The same with a JSON answer (null when the body is not JSON).
  base::Json CallJSON(const std::string& method, const std::string& path, const std::string& body = "") const;

  // Approves the pending pairing with `user_code`; gives the host id.
  std::string Approve(const std::string& user_code, const std::string& roblox_user_id = "123") const;

 private:
  std::optional<base::Process> proc_;
  std::string origin_;
};

inline DevService::DevService(const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  opts.argv = {ToolsDir() + "/devservice/corvantis-devservice", "--listen", "127.0.0.1:0"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.out = base::Stdio::Pipe;
  opts.err = base::Stdio::Inherit;
  opts.die_with_parent = true;
  auto p = base::Process::Start(opts);
  if (!p) return;
  proc_.emplace(std::move(*p));
  std::string line;
  char c;
  while (line.size() < 200) {
    auto n = proc_->ReadStdout(&c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  const std::string prefix = "listening on ";
  if (line.starts_with(prefix)) origin_ = line.substr(prefix.size());
}

inline DevService::~DevService() {
  if (proc_) {
    proc_->Terminate();
    if (!proc_->WaitFor(std::chrono::seconds(10))) proc_->Kill();
    proc_->Wait();
  }
}

inline HttpResult DevService::Call(const std::string& method, const std::string& path, const std::string& body) const {
  return HttpCall(method, origin_ + path, body);
}

inline base::Json DevService::CallJSON(const std::string& method, const std::string& path, const std::string& body) const {
  auto r = Call(method, path, body);
  auto j = base::ParseJson(r.body);
  return j ? *j : base::Json();
}

inline std::string DevService::Approve(const std::string& user_code, const std::string& roblox_user_id) const {
  base::Json req = {{"userCode", user_code}, {"robloxUserId", roblox_user_id}};
  auto j = CallJSON("POST", "/dev/approve", base::DumpCompact(req));
  return j.is_object() && j.contains("hostId") ? j["hostId"].get<std::string>() : "";
}

}  // namespace corvantis::testing
