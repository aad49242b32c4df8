// Test support: the stand-in service (tools/devservice) as a child process on a free
// loopback port, ended when the test ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "testing/http_call.h"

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

}  // namespace corvantis::testing
