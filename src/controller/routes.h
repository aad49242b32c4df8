// The table of the controller's routes and the matcher of their path patterns.
//
// Each pattern is written literally with its groups, as a regular expression matched
// against the whole escaped path ("^" + pattern + "$"). The patterns use a small part of
// the regular-expression language: literal characters and groups of the form
// "([A-Za-z0-9_-]{m,n})" followed by a character outside that class or by the end. For
// that part a direct matcher gives the same answers as a regular-expression engine, with
// no backtracking; PathPattern refuses any pattern outside it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::controller {

// The routes, numbered in table order.
enum class Route : size_t {
  WakeComputer = 0,
  Profiles = 1,
  Connect = 2,
  SignIn = 3,
  Logout = 4,
  Upload = 5,
  Workspace = 6,
  ListWindows = 7,
  ListSessions = 8,
  CreateSession = 9,
  GetSession = 10,
  CloseEditor = 11,
  Stop = 12,
  Lease = 13,
  Renew = 14,
  Access = 15,
  Mcp = 16,
  Lookup = 17,
  Operation = 18,
  Artifact = 19,
  ArtifactContent = 20,
  Rtc = 21,
  RtcClose = 22,
  Warm = 23,
  Frame = 24,
  EngineFrame = 25,
  Stream = 26,
};
inline constexpr size_t kRouteCount = 27;

// One row of the table (the handler is kept by the controller).
struct RouteSpec {
  std::string_view method;
  std::string_view path;  // the pattern, without "^" and "$"
  bool raw = false;         // the body is binary, not JSON
  bool idempotent = false;  // answers are kept under the request's idempotency key
};

// The 27 routes in matching order.
const std::array<RouteSpec, kRouteCount>& RouteTable();

// A compiled path pattern (see above).
class PathPattern {
 public:
  // Nothing when the pattern lies outside the supported part of the language.
  static std::optional<PathPattern> Compile(std::string_view pattern);

  // Whether the pattern matches the whole path; the groups' texts go to `params`, in
  // order (left unchanged on a miss).
  bool Match(std::string_view path, std::vector<std::string>& params) const;

 private:
  struct Piece {
    std::string literal;  // a literal run, or empty for a group
    size_t min = 0;
    size_t max = 0;
  };
  std::vector<Piece> pieces_;
  size_t groups_ = 0;
};

// The compiled patterns of RouteTable(), in the same order; compiled once and shared.
const std::array<PathPattern, kRouteCount>& RoutePatterns();

}  // namespace corvantis::controller
