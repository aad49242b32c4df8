/*
 * Keeps each Studio error kind beside its sentinel. MakeError wraps the sentinel as the cause, and
 * KindOf recovers the kind by asking which sentinel an error is or wraps.
 */
#include "studio/errors.h"

#include <array>
#include <utility>

namespace corvantis::studio {

namespace {

constexpr std::array<std::pair<ErrKind, const base::Sentinel*>, 5> kKinds{{
    {kUnavailable, &kErrUnavailable},
    {kTimeout, &kErrTimeout},
    {kRPC, &kErrRPC},
    {kStale, &kErrStale},
    {kClosed, &kErrClosed},
}};

}  // namespace

base::Error MakeError(ErrKind kind, std::string message) {
  for (const auto& [k, sentinel] : kKinds) {
    if (k == kind) return base::Error::WithCause(std::string(sentinel->code), std::move(message), *sentinel);
  }
  // A kind outside the table gets no sentinel, so KindOf answers empty for it.
  return base::Error("studio_" + std::string(kind), std::move(message));
}

ErrKind KindOf(const base::Error& e) {
  for (const auto& [k, sentinel] : kKinds) {
    if (e.Is(*sentinel)) return k;
  }
  return {};
}

}  // namespace corvantis::studio
