#include "win/shell.h"

#include <algorithm>
#include <cctype>

namespace corvantis::win {

bool IsWebLink(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = url.substr(colon + 3);
  if (rest.empty() || rest.front() == '/') return false;  // no host
  // Control characters and blanks have no place in a link and could end an argument.
  return std::ranges::none_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

base::Status OpenLink(const std::string& url) {
  if (!IsWebLink(url)) return base::Fail("not_a_link", "only http and https addresses are opened");
  return Open(url);
}

}  // namespace corvantis::win
