// Test support: one plain HTTP exchange with a server on loopback (never through a proxy).
#pragma once

#include <string>
#include <vector>

namespace corvantis::testing {

struct HttpResult {
  int status = 0;  // 0 when no answer came
  std::string body;
};

HttpResult HttpCall(const std::string& method, const std::string& url, const std::string& body = "",
                    const std::vector<std::string>& headers = {});

}  // namespace corvantis::testing
