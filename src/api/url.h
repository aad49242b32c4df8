// The small part of URL handling the service client needs: splitting an absolute URL
// into scheme and host, and escaping one path segment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantis::api {

struct URL {
  std::string scheme;    // lower case
  std::string host;      // as written, with its port if any ("[::1]:8080")
  std::string hostname;  // without port and brackets ("::1")
};

// Nothing when `text` does not parse as a URL. A text without "scheme://" parses with
// an empty host (callers treat that as "not a URL").
std::optional<URL> ParseURL(std::string_view text);

// Escapes `s` for use as one path segment: everything except A-Z a-z 0-9 - _ . ~ and
// $ & + , : ; = @ becomes %XX, and the dots of a segment "." or ".." become %2E.
std::string PathEscape(std::string_view s);

}  // namespace corvantis::api
