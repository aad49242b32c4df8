/*
 * Speaks the studio-host API over one Transport. Each operation is written as a Call, which send
 * turns into an HTTP request under base_, failing any 3xx as a redirect. Operations that need a
 * host token go through authorised, which takes the token from accessToken and, on a 401, forces
 * one fresh token and sends once more. accessToken keeps the token and its end time under mu_, so
 * tasks sharing the client reuse it. Each public operation then maps the status, decodes the body
 * and checks its fields before returning them.
 */
#include "api/client.h"

#include <fmt/format.h>

#include <optional>

#include "api/url.h"
#include "base/memory.h"
#include "base/timefmt.h"
#include "contract/ids.h"

namespace corvantis::api {

// One request before send builds it: path is appended to base_, a set body goes out compact with a
// JSON content type, poll selects opts_.poll_timeout instead of call_timeout, and body_statuses is
// handed unchanged to the transport request.
struct Client::Call {
  std::string method;
  std::string path;
  std::optional<base::Json> body = std::nullopt;
  bool poll = false;
  std::vector<int> body_statuses = {};
};

namespace {

// A cached token is treated as spent this long before its end: a token minted with a 3600 second
// life is reused only until 3540 seconds after it was stored.
constexpr auto kTokenMargin = std::chrono::seconds(60);
// Longer lifetimes than this are taken as this, so that time arithmetic cannot overflow.
constexpr int64_t kMaxTokenLifetime = int64_t{10} * 365 * 24 * 3600;

// An answer from which on the memory its decoding used is given back at once.
constexpr size_t kLargeAnswer = size_t{1} << 20;

base::Error invalid(int status) { return MakeError(kCodeInvalidResponse, status); }

// A refusal: the service's ErrorBody code when it has a usable one, else "unexpected".
base::Error refusal(const HttpAnswer& a) {
  contract::ErrorBody body;
  // A code is taken from the body only when the body decodes as ErrorBody and the code is 1 to 64
  // characters long, so an empty or oversized code is reported as unexpected.
  if (contract::Decode(a.body, body) && !body.code.empty() && body.code.size() <= 64) {
    return MakeError(body.code, a.status);
  }
  return MakeError(kCodeUnexpected, a.status);
}

// Reads the body of an expected answer into `out`.
template <typename T>
base::Status decodeAnswer(const base::Context& ctx, const HttpAnswer& a, T& out) {
  // When the body could not be read, an ended context wins over a network error, so a cancelled
  // caller sees its own error rather than status 0.
  if (a.read_failed) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(MakeError(kCodeNetwork, 0));
  }
  // Decoding comes before the release, so memory is given back whether or not the decoding
  // succeeded.
  const bool decoded = contract::Decode(a.body, out).has_value();
  // Decoding a large answer leaves the allocator holding much freed memory: given back.
  if (a.body.size() >= kLargeAnswer) base::ReleaseFreeMemory();
  if (!decoded) return base::Fail(invalid(a.status));
  return base::Ok();
}

// Only these exact names count here, so CheckServer allows plain http to them alone, while New
// also treats any other host starting with 127. as direct.
bool isLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// A verification page must be an http or https URL with a host.
bool webURL(std::string_view text) {
  auto u = ParseURL(text);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->hostname.empty();
}

}  // namespace

// Text that does not parse, or has no host, fails first; anything else must be https, or http to
// one of the three loopback names, so any other scheme fails with the HTTPS message.
base::Status CheckServer(std::string_view server) {
  auto u = ParseURL(server);
  if (!u || u->hostname.empty()) return base::Fail("the Corvantis address is not a URL");
  if (u->scheme != "https" && !(u->scheme == "http" && isLoopbackName(u->hostname))) {
    return base::Fail("Corvantis must be reached over HTTPS");
  }
  return base::Ok();
}

base::Result<std::shared_ptr<Client>> Client::New(std::string_view server, std::string_view version) {
  return New(server, version, Options{});
}

base::Result<std::shared_ptr<Client>> Client::New(std::string_view server, std::string_view version, Options opts) {
  if (auto checked = CheckServer(server); !checked) return base::Fail(checked.error());
  auto u = ParseURL(server);
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
  // host keeps the port, unlike hostname, so base_ is the scheme, "://", host and port, then the
  // 19-character prefix that Origin later cuts off.
  std::string base = u->scheme + "://" + u->host + std::string(kAPIPrefix);
  std::string agent = "corvantis-studio-host/" + std::string(version);
  // Loopback is always reached directly, never through a proxy from the environment.
  const bool direct = isLoopbackName(u->hostname) || u->hostname.starts_with("127.");
  return std::shared_ptr<Client>(new Client(std::move(base), std::move(agent), std::move(opts), direct));
}

Client::Client(std::string base, std::string user_agent, Options opts, bool direct)
    : base_(std::move(base)),
      user_agent_(std::move(user_agent)),
      opts_(std::move(opts)),
      http_(std::make_unique<Transport>(TransportSettings{.direct = direct, .ca_file = {}})) {}

Client::~Client() = default;

std::string Client::Origin() const { return base_.substr(0, base_.size() - kAPIPrefix.size()); }

base::Result<HttpAnswer> Client::send(const base::Context& ctx, const Call& call, const std::string& token) {
  HttpRequest req;
  req.method = call.method;
  req.url = base_ + call.path;
  req.timeout = call.poll ? opts_.poll_timeout : opts_.call_timeout;
  req.body_statuses = call.body_statuses;
  req.headers.push_back("User-Agent: " + user_agent_);
  // An empty token leaves out Authorization, which is how PairStart, Claim and the token exchange
  // go unauthenticated.
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
  if (call.body) {
    req.body = base::DumpCompact(*call.body);
    req.headers.emplace_back("Content-Type: application/json");
  }
  auto a = http_->Do(ctx, req);
  if (!a) return a;
  // Redirects are neither followed nor handed back: any 3xx becomes a redirected error, so no
  // caller ever sees a 3xx status.
  if (a->status >= 300 && a->status <= 399) return base::Fail(MakeError(kCodeRedirected, a->status));
  return a;
}

base::Result<std::string> Client::accessToken(const base::Context& ctx, const credentials::Credentials& creds,
                                              bool fresh) {
  // fresh true skips the cache. The lock is not held during the exchange below, so two tasks may
  // both mint a token, and the one that finishes last stays cached.
  if (!fresh) {
    std::lock_guard lock(mu_);
    if (!token_.empty() && until_ - kTokenMargin > opts_.now()) return token_;
  }
  if (!creds.Paired) return base::Fail(MakeError(kCodeUnpaired, 0));
  auto assertion = credentials::Assertion(creds.Key, creds.Paired->HostID, credentials::kTokenAudience, opts_.now());
  if (!assertion) return base::Fail(assertion.error());
  Call call{.method = "POST",
            .path = "/token",
            .body = contract::ToJson(contract::TokenInput{*assertion, std::string(contract::kJWTBearerGrant)}),
            .body_statuses = {200}};
  auto a = send(ctx, call, "");
  if (!a) return base::Fail(a.error());
  if (a->status != 200) return base::Fail(refusal(*a));
  contract::TokenOutput out;
  if (auto s = decodeAnswer(ctx, *a, out); !s) return base::Fail(s.error());
  // A token is accepted only when it is non-empty, of type Bearer and has a positive lifetime; a
  // zero or negative expires_in is invalid.
  if (out.access_token.empty() || out.token_type != "Bearer" || out.expires_in <= 0) {
    return base::Fail(invalid(200));
  }
  // For example, an expires_in of 3600 is kept, while 10^12 seconds becomes 315360000, ten years.
  const int64_t life = std::min(out.expires_in, kMaxTokenLifetime);
  std::lock_guard lock(mu_);
  token_ = out.access_token;
  // now is read after the exchange, so the lifetime counts from when the answer arrived.
  until_ = opts_.now() + std::chrono::seconds(life);
  return token_;
}

base::Result<HttpAnswer> Client::authorised(const base::Context& ctx, const credentials::Credentials& creds,
                                            const Call& call) {
  auto token = accessToken(ctx, creds, false);
  if (!token) return base::Fail(token.error());
  auto a = send(ctx, call, *token);
  // Only a 401 leads to the retry; a failure or any other status goes back to the caller, and a
  // second 401 is returned as is.
  if (!a || a->status != 401) return a;
  // The token was refused: one fresh token and one more try.
  token = accessToken(ctx, creds, true);
  if (!token) return base::Fail(token.error());
  return send(ctx, call, *token);
}

base::Result<contract::PairStartOutput> Client::PairStart(const base::Context& ctx,
                                                          const contract::PairStartInput& in) {
  Call call{.method = "POST", .path = "/pair", .body = contract::ToJson(in), .body_statuses = {200}};
  auto a = send(ctx, call, "");
  if (!a) return base::Fail(a.error());
  if (a->status != 200) return base::Fail(refusal(*a));
  contract::PairStartOutput out;
  if (auto s = decodeAnswer(ctx, *a, out); !s) return base::Fail(s.error());
  // The user code is passed through FormatUserCode and stripped of every dash, so it is kept and
  // validated in its bare form.
  std::string code = contract::FormatUserCode(out.userCode);
  std::erase(code, '-');
  out.userCode = code;
  // The pairing id and user code must be valid, the interval positive, the verification page an
  // http or https URL with a host, and the expiry RFC 3339.
  if (!contract::ValidServiceID(out.pairingId) || !contract::ValidUserCode(out.userCode) || out.interval <= 0 ||
      !webURL(out.verificationUrl) || !base::ParseRFC3339(out.expiresAt)) {
    return base::Fail(invalid(a->status));
  }
  return out;
}

base::Result<ClaimResult> Client::Claim(const base::Context& ctx, std::string_view pairing_id,
                                        const credentials::Credentials& creds) {
  // Signs as the pairing id with the claim audience rather than as a host, so Claim works with
  // credentials that are not yet paired.
  auto assertion = credentials::Assertion(creds.Key, pairing_id, credentials::kClaimAudience, opts_.now());
  if (!assertion) return base::Fail(assertion.error());
  Call call{.method = "POST",
            .path = "/pair/" + PathEscape(pairing_id) + "/claim",
            .body = contract::ToJson(contract::AssertionBody{*assertion}),
            .body_statuses = {200}};
  auto a = send(ctx, call, "");
  if (!a) return base::Fail(a.error());
  ClaimResult r;
  // 202 and 410 return without reading the body; only 200 goes on to decode the claimed host, and
  // any other status is a refusal.
  switch (a->status) {
    case 202:
      r.State = ClaimState::Pending;
      return r;
    case 410:
      r.State = ClaimState::Gone;
      return r;
    case 200:
      break;
    default:
      return base::Fail(refusal(*a));
  }
  if (auto s = decodeAnswer(ctx, *a, r.Claimed); !s) return base::Fail(s.error());
  if (!contract::ValidServiceID(r.Claimed.hostId) || !contract::ValidControlToken(r.Claimed.controlToken) ||
      !contract::ValidRobloxUserID(r.Claimed.robloxUserId)) {
    return base::Fail(invalid(200));
  }
  r.State = ClaimState::Claimed;
  return r;
}

base::Result<contract::HelloOutput> Client::Hello(const base::Context& ctx, const credentials::Credentials& creds,
                                                  const contract::HelloInput& in) {
  Call call{.method = "POST", .path = "/hello", .body = contract::ToJson(in), .body_statuses = {200}};
  auto a = authorised(ctx, creds, call);
  if (!a) return base::Fail(a.error());
  if (a->status != 200) return base::Fail(refusal(*a));
  contract::HelloOutput out;
  if (auto s = decodeAnswer(ctx, *a, out); !s) return base::Fail(s.error());
  // protocol must be at least 1; inputOrigins may be absent, but a list that is present may hold
  // at most kMaxInputOrigins entries.
  if (out.protocol < 1 || (out.inputOrigins && out.inputOrigins->size() > contract::kMaxInputOrigins)) {
    return base::Fail(invalid(200));
  }
  return out;
}

base::Result<std::vector<contract::TunnelRequest>> Client::Poll(const base::Context& ctx,
                                                                const credentials::Credentials& creds) {
  // poll makes send use opts_.poll_timeout, 40 seconds by default, which outlasts the 25 second
  // wait the service is asked to hold the request.
  Call call{.method = "GET",
            .path = fmt::format("/requests?wait={}", kPollWait),
            .poll = true,
            .body_statuses = {200}};
  auto a = authorised(ctx, creds, call);
  if (!a) return base::Fail(a.error());
  // 204 means nothing arrived during the wait, and it gives an empty list rather than an error.
  if (a->status == 204) return std::vector<contract::TunnelRequest>{};
  if (a->status != 200) return base::Fail(refusal(*a));
  contract::TunnelPoll out;
  if (auto s = decodeAnswer(ctx, *a, out); !s) return base::Fail(s.error());
  if (out.requests.size() > contract::kMaxPollRequests) return base::Fail(invalid(200));
  return std::move(out.requests);
}

base::Status Client::Respond(const base::Context& ctx, std::string_view request_id,
                             const contract::TunnelResponse& resp, const credentials::Credentials& creds) {
  Call call{.method = "POST",
            .path = "/requests/" + PathEscape(request_id) + "/response",
            .body = contract::ToJson(resp)};
  auto a = authorised(ctx, creds, call);
  if (!a) return base::Fail(a.error());
  // Any status other than these two, 200 included, is a refusal.
  if (a->status == 204 || a->status == 410) return base::Ok();
  return base::Fail(refusal(*a));
}

base::Status Client::Unpair(const base::Context& ctx, const credentials::Credentials& creds) {
  Call call{.method = "DELETE", .path = "/host"};
  auto a = authorised(ctx, creds, call);
  if (!a) return base::Fail(a.error());
  if (a->status == 204) return base::Ok();
  return base::Fail(refusal(*a));
}

}  // namespace corvantis::api
