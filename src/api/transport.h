// The HTTP transport of the service client: libcurl's multi interface driven by one
// worker thread per transport, so that every call of a client shares one connection
// cache and a cancelled caller is let go at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "base/context.h"
#include "base/error.h"

namespace corvantis::api {

// The most of an expected answer's body that is read (33 MiB).
inline constexpr size_t kBodyLimit = 34603008;
// The most of any other answer's body that is read (refusals, drained answers).
inline constexpr size_t kSmallBodyLimit = 65536;

struct HttpRequest {
  std::string method;                // GET, POST or DELETE
  std::string url;
  // When set, the request goes to this link as libcurl parsed it (api::Link), and `url` is
  // not used: the link that was checked is the link that is fetched.
  CURLU* link = nullptr;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};  // the whole exchange, body included
  std::vector<int> body_statuses;    // statuses whose body is read up to kBodyLimit
  // With body_statuses: read at most this much of their body instead (and one byte more,
  // to tell a body over it); a Content-Length above it stops the exchange before any is read.
  std::optional<size_t> body_limit;
  std::string protocols = "http,https";  // the schemes the request may use
};

struct HttpAnswer {
  int status = 0;
  std::string body;          // at most the limit for the status; the rest is not read
  bool read_failed = false;  // the body broke off before its end (or its limit)
  bool too_large = false;    // with body_limit: the body is longer than it (the body is not kept)
};

struct TransportSettings {
  bool direct = false;  // never use a proxy (loopback origins)
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds idle_close{90};
  // The certificates to trust instead of the system's (a file of PEM certificates); empty:
  // the system's. Only tests set it: the product has no setting for it.
  std::string ca_file;
};

class Transport {
 public:
  explicit Transport(TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs one exchange. Fails with the context's own error when `ctx` ends before the
  // exchange does, or with a "network" service Error when no answer arrived. Redirects
  // are never followed.
  base::Result<HttpAnswer> Do(const base::Context& ctx, const HttpRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::api
