// The path of a relayed request as the router sees it: the relayed text read as a URL
// reference and resolved against a fixed base on a host that never resolves, which
// removes dot segments, giving the escaped path and the query parameters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::controller {

// The base every relayed path is resolved against (".invalid" never resolves).
inline constexpr std::string_view kPathBase = "http://controller.invalid/";

using Query = std::map<std::string, std::vector<std::string>>;

struct RequestTarget {
  std::string path;  // escaped, dot segments removed
  Query query;
};

// Nothing when the text does not parse as a URL reference (a control character, a bad
// percent escape, a bad scheme, authority or first segment).
std::optional<RequestTarget> resolveRequestPath(std::string_view relayed);

// The query text split at "&" into name=value pairs, "+" read as a blank and percent
// escapes decoded; pairs with a bad escape and empty pairs are left out.
Query parseQuery(std::string_view raw);

// RFC 3986's removal of "." and ".." segments from a path.
std::string removeDotSegments(std::string_view path);

}  // namespace corvantis::controller
