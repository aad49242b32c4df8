#include "controller/request_path.h"

#include <algorithm>

namespace corvantis::controller {
namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool unreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool subDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every "%" is followed by two hexadecimal digits.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// userinfo "@" host [":" port], host a bracketed IP literal or a registered name.
bool authorityValid(std::string_view a) {
  if (!escapesValid(a)) return false;
  if (size_t at = a.rfind('@'); at != std::string_view::npos) {
    for (char c : a.substr(0, at)) {
      if (!unreserved(c) && !subDelim(c) && c != ':' && c != '%') return false;
    }
    a.remove_prefix(at + 1);
  }
  std::string_view port;
  if (a.starts_with("[")) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : a.substr(1, close - 1)) {
      if (!unreserved(c) && !subDelim(c) && c != ':' && c != '%') return false;
    }
    std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = a.rfind(':');
    std::string_view host = a.substr(0, colon);
    for (char c : host) {
      if (!unreserved(c) && !subDelim(c) && c != '%') return false;
    }
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
  }
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A character that may stand as it is in an escaped path.
bool pathChar(char c) { return unreserved(c) || subDelim(c) || c == ':' || c == '@' || c == '/' || c == '%'; }

std::string escapePath(std::string s) {
  if (std::all_of(s.begin(), s.end(), pathChar)) return s;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    if (pathChar(c)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Drops the output's last segment and its "/" (if any).
  const auto dropLast = [&] {
    size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLast();
    } else if (in == "/..") {
      in = "/";
      dropLast();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Move the first segment, with its leading "/" if any, to the output.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

Query parseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = unescapeQuery(pair.substr(0, eq));
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    q[*name].push_back(std::move(*value));
  }
  return q;
}

std::optional<RequestTarget> resolveRequestPath(std::string_view ref) {
  for (char c : ref) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // fragment, then query
  if (size_t hash = ref.find('#'); hash != std::string_view::npos) {
    if (!escapesValid(ref.substr(hash + 1))) return std::nullopt;
    ref = ref.substr(0, hash);
  }
  std::string_view query;
  bool hasQuery = false;
  if (size_t q = ref.find('?'); q != std::string_view::npos) {
    query = ref.substr(q + 1);
    hasQuery = true;
    ref = ref.substr(0, q);
  }
  // scheme ":"
  bool hasScheme = false;
  if (size_t colon = ref.find(':'); colon != std::string_view::npos && colon < ref.find('/')) {
    std::string_view scheme = ref.substr(0, colon);
    bool ok = !scheme.empty() && isAlpha(scheme[0]);
    for (char c : scheme) ok = ok && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    // A colon in the first segment that does not end a scheme cannot be read.
    if (!ok) return std::nullopt;
    hasScheme = true;
    ref.remove_prefix(colon + 1);
  }
  bool hasAuthority = false;
  if (ref.starts_with("//")) {
    ref.remove_prefix(2);
    size_t end = ref.find('/');
    if (!authorityValid(ref.substr(0, end))) return std::nullopt;
    hasAuthority = true;
    ref = end == std::string_view::npos ? std::string_view() : ref.substr(end);
  }
  if (!escapesValid(ref)) return std::nullopt;

  RequestTarget t;
  if (hasScheme || hasAuthority || ref.starts_with("/")) {
    t.path = removeDotSegments(ref);
  } else if (ref.empty()) {
    t.path = "/";  // the base's own path
  } else {
    std::string merged = "/";  // the base's path up to its last "/"
    merged.append(ref);
    t.path = removeDotSegments(merged);
  }
  t.path = escapePath(std::move(t.path));
  if (hasQuery) t.query = parseQuery(query);
  return t;
}

}  // namespace corvantis::controller
