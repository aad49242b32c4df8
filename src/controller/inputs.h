// Which links the host fetches remote inputs from, and which links Studio may fetch by
// itself. Links are read once, by libcurl's parser, and every decision is made on that
// parse (api::Link), which a fetch then uses as it is.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/link.h"
#include "base/error.h"
#include "base/json.h"

namespace corvantis::controller {

// The allowed input origins of the service's list: its https entries, each written as
// "https://" + lower-case host [":" port] (the port left out when it is 443). Entries that
// are not https links without a user are left out.
std::set<std::string> origins(const std::vector<std::string>& list);

// A link read from a request value: a string that, trimmed of white space, parses as a URL
// with a scheme and a host. Nothing for anything else (and when libcurl cannot be loaded).
std::optional<api::Link> parseURL(const base::Value* v);

// scheme + "://" + host (lower case, in brackets when it holds ":") [+ ":" + port], the port
// left out when absent or the scheme's default (443 for https, 80 for http).
std::string origin(const api::Link& link);

// An https link without user information whose origin is one of `allowed`.
bool inputAllowed(const api::Link& link, const std::set<std::string>& allowed);

// An https link without user information or a port other than 443 whose host (one trailing
// "." removed) is `domain` or ends in "." + `domain`.
bool studioMayFetch(const api::Link& link, std::string_view domain);

// An input error of the file tools: its code is one of the codes below, its message the
// code's sentence, which the tool call answers with "isError" true.
base::Error inputError(std::string_view code);
// The sentence of an input error found in `e` (or anything it wraps), or nothing.
std::optional<std::string> inputSentence(const base::Error& e);

// The media type of a file extension (compared in lower case), or nothing when Studio does
// not upload that kind of file.
std::optional<std::string_view> mediaType(std::string_view extension);

}  // namespace corvantis::controller
