/*
 * Parses a link with libcurl's URL API and keeps the parsed handle, reading its scheme, host,
 * whole text, port and whether it has a user from that same handle. Parse trims white space and
 * rejects empty text or text holding a NUL before libcurl sees it. It then reads each part through
 * part(), which copies libcurl's string and frees it. Free gives the handle back to libcurl
 * through the loaded table.
 */
#include "api/link.h"

#include <charconv>

#include "api/curl_lib.h"
#include "base/text.h"

namespace corvantis::api {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One part of a parsed link, or nothing when the link has none.
std::optional<std::string> part(const CurlLib& c, const CURLU* h, CURLUPart what) {
  char* out = nullptr;
  // A part the link lacks makes url_get fail, and that becomes nullopt rather than an empty
  // string.
  if (c.url_get(h, what, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  c.free(out);
  return s;
}

}  // namespace

void Link::Free::operator()(CURLU* h) const {
  // Does nothing when the table cannot be had.
  if (auto c = Curl()) (*c)->url_cleanup(h);
}

base::Result<std::optional<Link>> Link::Parse(std::string_view text) {
  auto lib = Curl();
  if (!lib) return base::Fail(lib.error());
  const CurlLib& c = **lib;
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // libcurl reads C strings: a link holding a NUL would be read only up to it.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::optional<Link>();

  Link l;
  l.handle_.reset(c.url());
  if (!l.handle_) return base::Fail("internal", "libcurl could not make a URL handle");
  const std::string z(text);
  // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl cannot fetch parse too, so the caller decides on
  // the scheme. A parse error means "not a link", not a failure.
  if (c.url_set(l.handle_.get(), CURLUPART_URL, z.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::optional<Link>();
  }
  auto scheme = part(c, l.handle_.get(), CURLUPART_SCHEME);
  auto host = part(c, l.handle_.get(), CURLUPART_HOST);
  auto whole = part(c, l.handle_.get(), CURLUPART_URL);
  // A link without a host, or with an empty one, counts as not a link.
  if (!scheme || !host || host->empty() || !whole) return std::optional<Link>();
  l.scheme_ = base::ToLowerASCII(*scheme);
  l.host_ = base::ToLowerASCII(*host);
  l.text_ = std::move(*whole);
  if (auto port = part(c, l.handle_.get(), CURLUPART_PORT)) {
    int n = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    // A port that is not all digits, or does not fit an int, rejects the whole link rather than
    // dropping the port.
    if (ec != std::errc() || end != port->data() + port->size()) return std::optional<Link>();
    l.port_ = n;
  }
  // Only presence is kept; the user name and password themselves are not stored.
  l.user_ = part(c, l.handle_.get(), CURLUPART_USER).has_value() ||
            part(c, l.handle_.get(), CURLUPART_PASSWORD).has_value();
  return std::optional<Link>(std::move(l));
}

}  // namespace corvantis::api
