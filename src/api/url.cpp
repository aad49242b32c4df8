/*
 * Splits a URL into scheme, authority and host by hand, and escapes path segments. ParseURL
 * rejects control characters and reads a scheme only when its colon comes before any "/", "?" or
 * "#". It then takes the authority after "//", drops any user part, and splits a bracketed IPv6
 * host or the last ":" off as the port, checking host characters and that the port is digits.
 * PathEscape percent-encodes every byte outside a small kept set.
 */
#include "api/url.h"

namespace corvantis::api {
namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters allowed in a host name as written in a URL (bytes above 0x7F included).
bool hostChar(char c) {
  // Non-ASCII bytes pass, so UTF-8 host names are accepted as written.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    // Any C0 control character or DEL, such as a tab or newline, rejects the whole text.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  // scheme ":"
  size_t colon = text.find(':');
  // A colon after the first "/", "?" or "#" belongs to the path or query, so "a/b:c" has no
  // scheme.
  size_t stop = text.find_first_of("/?#");
  std::string_view rest = text;
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    std::string_view scheme = text.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    // Stored in lower case, so "HTTPS" and "https" compare equal.
    for (char c : scheme) u.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    rest = text.substr(colon + 1);
  }
  // For example, "mailto:x" gives scheme "mailto" and an empty host.
  if (!rest.starts_with("//")) return u;  // no authority: an empty host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // rfind takes the last "@", so "a@b@host" leaves "host"; the user part is dropped.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view hostname, port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // hostname leaves out the brackets while host keeps them: "[::1]:8080" gives hostname "::1".
    hostname = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
    for (char c : hostname) {
      if (!hostChar(c) && c != ':') return std::nullopt;
    }
  } else {
    // Without brackets the last ":" starts the port, so "h:" gives an empty port, which allDigits
    // accepts.
    size_t pc = authority.rfind(':');
    hostname = authority.substr(0, pc);
    if (pc != std::string_view::npos) {
      port = authority.substr(pc + 1);
      has_port = true;
    }
    for (char c : hostname) {
      if (!hostChar(c)) return std::nullopt;
    }
  }
  if (has_port && !allDigits(port)) return std::nullopt;
  // host keeps the port as written, as in "example:8080".
  u.host = std::string(authority);
  u.hostname = std::string(hostname);
  return u;
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A segment "." or ".." would move the address when it is normalised: escaped whole.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    bool keep = isAlpha(c) || isDigit(c);
    switch (c) {
      case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',':
      case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      // Each escaped byte becomes two upper-case hex digits: a space (0x20) becomes "%20" and "/"
      // becomes "%2F".
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace corvantis::api
