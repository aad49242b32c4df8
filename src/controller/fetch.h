// Fetching remote inputs over https from the allowed origins: one GET through the
// controller's HTTP client, no redirect followed, at most a given number of bytes read.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "api/link.h"
#include "api/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvantis::controller {

// How much and how long the file tools fetch.
struct fetchLimits {
  size_t imageBytes = 5242880;
  std::chrono::milliseconds imageTime{20000};
  size_t fileBytes = 20971520;
  std::chrono::milliseconds fileTime{60000};
};

// The body of a GET of `link` (https only, no redirect), at most `limit` bytes. The input
// errors are `kind` + "_fetch_failed" (no answer, a status other than 200 (a redirect too),
// a broken body) and `kind` + "_too_large" (a Content-Length or a body over the limit).
base::Result<std::string> fetch(const base::Context& ctx, api::Transport& client, const api::Link& link, size_t limit,
                                std::string_view kind, std::chrono::milliseconds time);

// A fetched image and its extension ("png" or "jpg").
struct image {
  std::string data;
  std::string extension;
};

// The image at the link in `url`, which must be an allowed input link (else the input error
// "image_url_denied"); a PNG or a JPEG by its signature (else "invalid_image").
base::Result<image> fetchImage(const base::Context& ctx, api::Transport& client, const std::set<std::string>& allowed,
                               const base::Value* url, const fetchLimits& limits);

}  // namespace corvantis::controller
