// A link read by libcurl's own URL parser and kept as its parsed handle, so that whatever
// decides on a link (its scheme, user, host and port) reads the same parse that a transfer
// of it uses: the link that was checked is the link that is fetched.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantis::api {

class Link {
 public:
  // The link in `text` trimmed of white space: an absolute URL with a scheme and a host.
  // Fails when libcurl cannot be loaded; nothing when the text is not such a URL.
  static base::Result<std::optional<Link>> Parse(std::string_view text);

  const std::string& Scheme() const { return scheme_; }  // lower case
  const std::string& Host() const { return host_; }      // lower case; an IPv6 address in brackets
  std::optional<int> Port() const { return port_; }      // as written; none when the link has none
  bool HasUser() const { return user_; }                 // a user name or a password is present
  // The whole link as libcurl writes it back.
  const std::string& Text() const { return text_; }
  // The parsed handle, for a transfer of this very link (libcurl's CURLOPT_CURLU).
  CURLU* Handle() const { return handle_.get(); }

 private:
  struct Free {
    void operator()(CURLU* h) const;
  };
  std::unique_ptr<CURLU, Free> handle_;
  std::string scheme_, host_, text_;
  std::optional<int> port_;
  bool user_ = false;
};

}  // namespace corvantis::api
