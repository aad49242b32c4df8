/*
 * Holds the fixed route table and turns each row's path pattern into a list of pieces, each either
 * a literal run or a bounded group of [A-Za-z0-9_-] characters. Compile walks the pattern text and
 * refuses anything but printable literal characters and that exact group form. Match walks a path
 * once from left to right, comparing literals and letting each group take its whole run of class
 * characters, with no backtracking. RoutePatterns compiles every row once, in table order, so
 * RouteTable and RoutePatterns are indexed by the same Route number.
 */
#include "controller/routes.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace corvantis::controller {
namespace {

// A group must begin with exactly this text. A group with another class, such as "([A-Za-z0-9_]{",
// does not start with it, so its '(' reaches plainChar and the pattern is refused.
constexpr std::string_view kGroupOpen = "([A-Za-z0-9_-]{";
constexpr std::string_view kGroupClose = "})";

// This is the same set as the group class. Match uses it to end a group's run, and Compile uses it
// to require that the character after a group lies outside it.
bool inClass(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A character that stands for itself in a regular expression.
bool plainChar(char c) {
  // Bytes outside 0x21 to 0x7e are refused, whether char is signed or not. These include space,
  // control characters and any byte above ASCII.
  if (c < 0x21 || c > 0x7e) return false;
  switch (c) {
    case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+':
    case '(': case ')': case '[': case ']': case '{': case '}':
      return false;
    default:
      return true;
  }
}

// Reads at most four leading digits, so a bound never exceeds 9999. For example, "100,5" gives 100
// and leaves ",5". A fifth digit stays in `s` and then fails the "," or "})" check that follows.
// When no digit leads, it returns false with nothing consumed.
bool readNumber(std::string_view& s, size_t& out) {
  size_t i = 0;
  out = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 4) out = out * 10 + static_cast<size_t>(s[i++] - '0');
  if (i == 0) return false;
  s.remove_prefix(i);
  return true;
}

}  // namespace

// Each row holds the method, the pattern, whether the body is raw and whether answers are kept by
// idempotency key. The rows follow the Route enum's numbering, so row 5, the PUT of places, is the
// one raw route.
const std::array<RouteSpec, kRouteCount>& RouteTable() {
  static const std::array<RouteSpec, kRouteCount> table = {{
      {"POST", "/v1/wake/([A-Za-z0-9_-]{8,64})", false, false},
      {"GET", "/v1/profiles", false, false},
      {"POST", "/v1/connections", false, true},
      {"GET", "/v1/connections/([A-Za-z0-9_-]{1,100})/signin", false, false},
      {"POST", "/v1/connections/([A-Za-z0-9_-]{1,100})/logout", false, false},
      {"PUT", "/v1/places", true, true},
      {"POST", "/v1/workspaces", false, true},
      {"GET", "/v1/windows", false, false},
      {"GET", "/v1/sessions", false, false},
      {"POST", "/v1/sessions", false, true},
      {"GET", "/v1/sessions/([A-Za-z0-9_-]{1,100})", false, false},
      {"POST", "/v1/sessions/([A-Za-z0-9_-]{1,100})/close-editor", false, false},
      {"POST", "/v1/sessions/([A-Za-z0-9_-]{1,100})/stop", false, false},
      {"POST", "/v1/sessions/([A-Za-z0-9_-]{1,100})/writer-lease", false, false},
      {"POST", "/v1/sessions/([A-Za-z0-9_-]{1,100})/writer-lease/([A-Za-z0-9_-]{1,100})/renew", false, false},
      {"POST", "/v1/sessions/([A-Za-z0-9_-]{1,100})/access", false, true},
      {"POST", "/v1/sessions/([A-Za-z0-9_-]{1,100})/mcp", false, false},
      {"GET", "/v1/sessions/([A-Za-z0-9_-]{1,100})/operations/lookup", false, false},
      {"GET", "/v1/operations/([A-Za-z0-9_-]{1,100})", false, false},
      {"GET", "/v1/artifacts/([A-Za-z0-9_-]{1,100})", false, false},
      {"GET", "/v1/artifacts/([A-Za-z0-9_-]{1,100})/content", false, false},
      {"POST", "/v1/sessions/([A-Za-z0-9_-]{1,100})/viewport/rtc", false, false},
      {"DELETE", "/v1/sessions/([A-Za-z0-9_-]{1,100})/viewport/rtc/([A-Za-z0-9_-]{8,64})", false, false},
      {"POST", "/v1/sessions/([A-Za-z0-9_-]{1,100})/viewport/warm", false, false},
      {"GET", "/v1/sessions/([A-Za-z0-9_-]{1,100})/viewport/frame", false, false},
      {"GET", "/v1/sessions/([A-Za-z0-9_-]{1,100})/viewport/engine-frame", false, false},
      {"GET", "/v1/sessions/([A-Za-z0-9_-]{1,100})/viewport/stream", false, false},
  }};
  return table;
}

std::optional<PathPattern> PathPattern::Compile(std::string_view p) {
  PathPattern out;
  while (!p.empty()) {
    if (p.starts_with(kGroupOpen)) {
      p.remove_prefix(kGroupOpen.size());
      Piece g;
      // A single bound such as "{1}" fails here, because "})" follows the number instead of ",".
      if (!readNumber(p, g.min) || !p.starts_with(",")) return std::nullopt;
      p.remove_prefix(1);
      if (!readNumber(p, g.max) || !p.starts_with(kGroupClose)) return std::nullopt;
      p.remove_prefix(kGroupClose.size());
      // The group must be able to match, and must be followed by a character it cannot take.
      if (g.max == 0 || g.min > g.max) return std::nullopt;
      // Two adjacent groups are refused, because the first group's whole run would leave nothing
      // for the second.
      if (!out.pieces_.empty() && out.pieces_.back().literal.empty()) return std::nullopt;
      // Four groups at most, the size of Match's `found` array.
      if (out.groups_ == 4) return std::nullopt;
      // For example, "([A-Za-z0-9_-]{1,2})a" is refused. The group could take the 'a', so taking
      // the whole run would give a different answer from a regular-expression engine.
      if (!p.empty() && inClass(p[0])) return std::nullopt;
      out.pieces_.push_back(std::move(g));
      ++out.groups_;
      continue;
    }
    // Any special character, such as '.', '$' or a '(' that does not open the exact group form,
    // ends compilation with nothing.
    if (!plainChar(p[0])) return std::nullopt;
    // Adjacent literal characters grow one piece. A new literal piece starts only at the beginning
    // or right after a group.
    if (out.pieces_.empty() || out.pieces_.back().literal.empty()) out.pieces_.push_back(Piece{});
    out.pieces_.back().literal += p[0];
    p.remove_prefix(1);
  }
  return out;
}

bool PathPattern::Match(std::string_view path, std::vector<std::string>& params) const {
  std::string_view found[4];
  size_t n = 0;
  size_t pos = 0;
  for (const Piece& piece : pieces_) {
    if (!piece.literal.empty()) {
      // `pos` never passes path.size(), because it only moves over text already matched. A path
      // shorter than the literal gives a shorter substring, which compares unequal.
      if (path.compare(pos, piece.literal.size(), piece.literal) != 0) return false;
      pos += piece.literal.size();
      continue;
    }
    // The group takes the whole run of class characters: what follows it cannot.
    size_t end = pos;
    while (end < path.size() && end - pos <= piece.max && inClass(path[end])) ++end;
    const size_t len = end - pos;
    if (len < piece.min || len > piece.max) return false;
    // After Compile, n never exceeds four, so this guard always stores.
    if (n < std::size(found)) found[n] = path.substr(pos, len);
    ++n;
    pos = end;
  }
  // Leftover text, such as a trailing "/", is a miss.
  if (pos != path.size()) return false;
  // This is the only place `params` is written, so a miss leaves it untouched.
  params.assign(found, found + std::min(n, std::size(found)));
  return true;
}

const std::array<PathPattern, kRouteCount>& RoutePatterns() {
  // The lambda runs once, under the language's thread-safe initialization of local statics. A row
  // that does not compile stops the process.
  static const std::array<PathPattern, kRouteCount> patterns = [] {
    std::array<PathPattern, kRouteCount> out;
    for (size_t i = 0; i < kRouteCount; ++i) {
      auto p = PathPattern::Compile(RouteTable()[i].path);
      if (!p) std::abort();  // the table is fixed; its test compiles every pattern
      out[i] = std::move(*p);
    }
    return out;
  }();
  return patterns;
}

}  // namespace corvantis::controller
