// Writer leases and access tokens. A full-Studio session has one writer at a time: each new
// lease raises the session's fence and drops every token handed out before, so a writer
// that lost its lease can no longer reach Studio. Managed-inspection sessions have no
// leases; their tokens are bound to the session alone.
#include "base/json.h"
#include "controller/answers.h"
#include "controller/readers.h"
#include "controller/sessions.h"
#include "controller/views.h"
#include "rnd/rnd.h"

namespace corvantis::controller {
namespace {

// How long a lease lives without a renewal.
constexpr int64_t kLeaseMs = 60000;
// Access tokens: this many random bytes, and their lifetime in seconds (default, bounds).
constexpr size_t kTokenBytes = 32;
constexpr int64_t kAccessDefaultS = 300, kAccessMinS = 30, kAccessMaxS = 600;

base::Json writerView(const session& s) {
  return base::WriteRecord(views::writer{s.writer->id, s.writer->fence, s.generation, s.writer->expiresAt / 1000});
}

// Whether the session's current lease is `id` at `fence` and alive at `now`.
bool holds(const session& s, std::string_view id, int64_t fence, int64_t now) {
  return s.writer && s.writer->id == id && s.writer->fence == fence && now < s.writer->expiresAt;
}

base::Result<contract::TunnelResponse> lease(Inside in, ctx& c) {
  auto body = c.object();
  if (!body) return base::Fail(body.error());
  auto generation = requiredInteger(**body, "expected_generation");
  if (!generation) return base::Fail(generation.error());
  return in.Locked([&](records& r, after&) -> base::Result<contract::TunnelResponse> {
    const int64_t now = in.Now();
    auto s = readyAt(r, now, c.params[0], *generation);
    if (!s) return base::Fail(s.error());
    session& ses = **s;
    if (ses.authorityMode != kFullStudio) return base::Fail(reject(409, "authority_mode"));
    ses.writer = writer{rnd::UUID(), ++ses.fence, now + kLeaseMs};
    std::erase_if(r.grants, [&](const auto& g) { return g.second.sessionID == ses.id; });
    return respond(200, writerView(ses));
  });
}

base::Result<contract::TunnelResponse> renew(Inside in, ctx& c) {
  auto body = c.object();
  if (!body) return base::Fail(body.error());
  auto generation = requiredInteger(**body, "expected_generation");
  if (!generation) return base::Fail(generation.error());
  auto fence = requiredInteger(**body, "expected_fence");
  if (!fence) return base::Fail(fence.error());
  return in.Locked([&](records& r, after&) -> base::Result<contract::TunnelResponse> {
    const int64_t now = in.Now();
    auto s = readyAt(r, now, c.params[0], *generation);
    if (!s) return base::Fail(s.error());
    session& ses = **s;
    if (!holds(ses, c.params[1], *fence, now)) return base::Fail(reject(409, "writer_lease_lost", ses.id));
    ses.writer->expiresAt = now + kLeaseMs;
    return respond(200, writerView(ses));
  });
}

base::Result<contract::TunnelResponse> access(Inside in, ctx& c) {
  auto body = c.object();
  if (!body) return base::Fail(body.error());
  auto generation = requiredInteger(**body, "expected_generation");
  if (!generation) return base::Fail(generation.error());
  auto ttl = integerOr(**body, "ttl_seconds", kAccessDefaultS, kAccessMinS, kAccessMaxS);
  if (!ttl) return base::Fail(ttl.error());
  std::optional<std::string> leaseID;
  if (const base::Value* v = (*body)->Find("lease_id")) {
    if (!v->IsString()) return base::Fail(kInvalidRequest);
    leaseID = v->AsString();
  }
  auto leaseFence = optInteger(**body, "expected_lease_fence");
  if (!leaseFence) return base::Fail(leaseFence.error());
  return in.Locked([&](records& r, after&) -> base::Result<contract::TunnelResponse> {
    const int64_t now = in.Now();
    auto s = readyAt(r, now, c.params[0], *generation);
    if (!s) return base::Fail(s.error());
    session& ses = **s;
    grant g{ses.id, std::nullopt, std::min(ses.expiresAt, now + *ttl * 1000)};
    if (ses.authorityMode == kFullStudio) {
      if (!leaseID || !*leaseFence || !holds(ses, *leaseID, **leaseFence, now)) {
        return base::Fail(reject(409, "writer_lease_lost", ses.id));
      }
      g.fence = ses.writer->fence;
    }
    std::string token = rnd::Token(kTokenBytes);
    base::Json view = base::WriteRecord(views::access{token, g.expiresAt / 1000, ses.generation});
    r.grants.insert_or_assign(std::move(token), std::move(g));
    return respond(200, view);
  });
}

}  // namespace

session* granted(records& r, int64_t now, std::string_view authorization, std::string_view sessionID) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer) || authorization.size() == kBearer.size()) return nullptr;
  const std::string_view token = authorization.substr(kBearer.size());
  // The token runs to the end of the header's one line.
  if (token.find_first_of("\r\n") != std::string_view::npos) return nullptr;
  const auto g = r.grants.find(std::string(token));
  if (g == r.grants.end() || g->second.sessionID != sessionID || now >= g->second.expiresAt) return nullptr;
  session* s = r.sessions.get(sessionID);
  if (s == nullptr) return nullptr;
  if (g->second.fence && !(s->writer && s->writer->fence == *g->second.fence && now < s->writer->expiresAt)) {
    return nullptr;
  }
  return s;
}

session* granted(records& r, int64_t now, const ctx& c) {
  const std::string* auth = findHeader(c.request.headers, "authorization");
  if (auth == nullptr || c.params.empty()) return nullptr;
  return granted(r, now, *auth, c.params[0]);
}

void InstallLeases(Controller& c) {
  c.Plug([&c](Inside in) {
    c.Install(Route::Lease, [in](ctx& x) { return lease(in, x); });
    c.Install(Route::Renew, [in](ctx& x) { return renew(in, x); });
    c.Install(Route::Access, [in](ctx& x) { return access(in, x); });
    in.Prune([](records& r, int64_t now, after&) {
      std::erase_if(r.grants, [now](const auto& g) { return g.second.expiresAt <= now; });
    });
  });
}

}  // namespace corvantis::controller
