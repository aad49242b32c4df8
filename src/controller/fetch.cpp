/*
 * Fetches remote inputs: fetch makes one https GET through the given transport with a byte limit
 * and timeout, and turns each failed answer into an input error named after the kind. fetchImage
 * first parses the link and checks it against the allowed origins, fetches with the image limits,
 * and keeps the bytes only if they carry a PNG or JPEG signature.
 */
#include "controller/fetch.h"

#include "controller/inputs.h"

namespace corvantis::controller {
namespace {

bool isPNG(std::string_view d) { return d.size() > 24 && d.starts_with("\x89PNG\r\n\x1a\n"); }
// A JPEG must carry its markers at both ends, so a body lacking the end marker is refused.
bool isJPEG(std::string_view d) { return d.size() > 4 && d.starts_with("\xff\xd8\xff") && d.ends_with("\xff\xd9"); }

}  // namespace

base::Result<std::string> fetch(const base::Context& ctx, api::Transport& client, const api::Link& link, size_t limit,
                                std::string_view kind, std::chrono::milliseconds time) {
  const std::string failed = std::string(kind) + "_fetch_failed";
  api::HttpRequest req;
  req.method = "GET";
  req.link = link.Handle();
  req.protocols = "https";
  req.timeout = time;
  req.body_statuses = {200};
  req.body_limit = limit;
  auto answer = client.Do(ctx, req);
  if (!answer || answer->status != 200) return base::Fail(inputError(failed));
  if (answer->too_large) return base::Fail(inputError(std::string(kind) + "_too_large"));
  if (answer->read_failed) return base::Fail(inputError(failed));
  return std::move(answer->body);
}

base::Result<image> fetchImage(const base::Context& ctx, api::Transport& client, const std::set<std::string>& allowed,
                               const base::Value* url, const fetchLimits& limits) {
  const auto link = parseURL(url);
  // An unparsable value, a non-string among them, is refused before any request is made.
  if (!link || !inputAllowed(*link, allowed)) return base::Fail(inputError("image_url_denied"));
  auto data = fetch(ctx, client, *link, limits.imageBytes, "image", limits.imageTime);
  if (!data) return base::Fail(data.error());
  if (isPNG(*data)) return image{std::move(*data), "png"};
  if (isJPEG(*data)) return image{std::move(*data), "jpg"};
  return base::Fail(inputError("invalid_image"));
}

}  // namespace corvantis::controller
