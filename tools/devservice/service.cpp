/*
 * Keeps all pairing, host, token, relay and fault state in memory under one mutex, with a single
 * condition variable that wakes long polls, relays and delays whenever that state changes or the
 * service stops. A host first starts a pairing, is approved through the development surface, then
 * claims its host id and control token with a signed assertion. It then trades assertions for
 * bearer tokens, says hello, long-polls for relayed requests and posts their answers. DevRelay
 * queues a request for a host and blocks until Poll delivers it and Respond answers it, or until
 * its wait runs out. When a state directory is set, hosts and the protocol number are written
 * after approving, unpairing, revoking or changing the protocol, and Load reads them back.
 */
#include "service.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "contract/ids.h"
#include "contract/tunnel_signature.h"
#include "credentials/credentials.h"
#include "jwt.h"
#include "rnd/rnd.h"

namespace corvantis::devservice {
namespace {

constexpr const char* kStateFile = "devservice-state.json";
// Upper bound, in seconds, on one Poll's wait; larger requested waits are clipped to it.
constexpr int64_t kMaxPollWait = 25;

Reply refuse(int status, std::string_view code) {
  return Reply{.status = status, .json = contract::ToJson(contract::ErrorBody{std::string(code)})};
}

Reply ok(base::Json j) { return Reply{.status = 200, .json = std::move(j)}; }
Reply noContent() { return Reply{.status = 204}; }

// Zero means never set, so a host that has never said hello shows no lastHelloAt instead of the
// epoch.
std::optional<std::string> timeOrNull(int64_t ms) {
  return ms > 0 ? std::optional<std::string>(base::ISO(ms)) : std::nullopt;
}

// The records of the state file and of the development surface.

struct StoredHost {
  // Bearer tokens, queues and last-seen times are not stored, so after a restart every host must
  // fetch a new token.
  std::string hostId, publicKey, controlToken, robloxUserId, name, version, pairedAt;
  bool revoked = false;
};
// Maps JSON keys to members for base::ReadRecord and base::WriteRecord; the same pattern holds for
// each record below.
constexpr auto Fields(base::Tag<StoredHost>) {
  using T = StoredHost;
  return std::tuple{base::Field{"hostId", &T::hostId}, base::Field{"publicKey", &T::publicKey},
                    base::Field{"controlToken", &T::controlToken}, base::Field{"robloxUserId", &T::robloxUserId},
                    base::Field{"name", &T::name}, base::Field{"version", &T::version},
                    base::Field{"pairedAt", &T::pairedAt}, base::Field{"revoked", &T::revoked}};
}

struct StateFile {
  int64_t protocol = 1;
  std::vector<StoredHost> hosts;
};
constexpr auto Fields(base::Tag<StateFile>) {
  return std::tuple{base::Field{"protocol", &StateFile::protocol}, base::Field{"hosts", &StateFile::hosts}};
}

struct FaultInput {
  std::string call;
  // Status 0 queues a delay-only fault; count 0 clears the call's queue instead of adding to it.
  int64_t status = 0, count = 1, delayMs = 0;
  std::string body;
};
constexpr auto Fields(base::Tag<FaultInput>) {
  using T = FaultInput;
  return std::tuple{base::Field{"call", &T::call}, base::Field{"status", &T::status}, base::Field{"count", &T::count},
                    base::Field{"delayMs", &T::delayMs}, base::Field{"body", &T::body}};
}

struct PairingView {
  std::string pairingId, userCode, name, platform, version, publicKey, expiresAt;
};
constexpr auto Fields(base::Tag<PairingView>) {
  using T = PairingView;
  return std::tuple{base::Field{"pairingId", &T::pairingId}, base::Field{"userCode", &T::userCode},
                    base::Field{"name", &T::name}, base::Field{"platform", &T::platform},
                    base::Field{"version", &T::version}, base::Field{"publicKey", &T::publicKey},
                    base::Field{"expiresAt", &T::expiresAt}};
}

struct PairingList {
  std::vector<PairingView> pairings;
};
constexpr auto Fields(base::Tag<PairingList>) { return std::tuple{base::Field{"pairings", &PairingList::pairings}}; }

// Approving takes a code and a user id, denying only the code; approving answers the host id.
struct ApproveInput {
  std::string userCode;
  std::string robloxUserId;
};
constexpr auto Fields(base::Tag<ApproveInput>) {
  return std::tuple{base::Field{"userCode", &ApproveInput::userCode},
                    base::Field{"robloxUserId", &ApproveInput::robloxUserId}};
}
struct DenyInput {
  std::string userCode;
};
constexpr auto Fields(base::Tag<DenyInput>) { return std::tuple{base::Field{"userCode", &DenyInput::userCode}}; }
struct Approved {
  std::string hostId;
};
constexpr auto Fields(base::Tag<Approved>) { return std::tuple{base::Field{"hostId", &Approved::hostId}}; }

struct ProtocolInput {
  int64_t protocol = 0;
};
constexpr auto Fields(base::Tag<ProtocolInput>) {
  return std::tuple{base::Field{"protocol", &ProtocolInput::protocol}};
}

// At most this many origins are announced in hello's inputOrigins.
constexpr size_t kMaxInputOrigins = 8;

struct OriginsBody {
  std::vector<std::string> origins;
};
constexpr auto Fields(base::Tag<OriginsBody>) {
  return std::tuple{base::Field{"origins", &OriginsBody::origins, base::Rule::Required}};
}

// Times are optional so that values which were never set come out empty rather than as the epoch.
struct HostView {
  std::string hostId, name, version, robloxUserId, publicKey;
  std::optional<std::string> pairedAt, lastSeenAt, lastHelloAt;
  bool polling = false, revoked = false;
  int64_t queued = 0;
  std::optional<base::Json> hello;
};
constexpr auto Fields(base::Tag<HostView>) {
  using T = HostView;
  return std::tuple{base::Field{"hostId", &T::hostId}, base::Field{"name", &T::name},
                    base::Field{"version", &T::version}, base::Field{"robloxUserId", &T::robloxUserId},
                    base::Field{"publicKey", &T::publicKey}, base::Field{"pairedAt", &T::pairedAt},
                    base::Field{"lastSeenAt", &T::lastSeenAt}, base::Field{"lastHelloAt", &T::lastHelloAt},
                    base::Field{"polling", &T::polling}, base::Field{"revoked", &T::revoked},
                    base::Field{"queued", &T::queued}, base::Field{"hello", &T::hello}};
}

struct HostList {
  std::vector<HostView> hosts;
};
constexpr auto Fields(base::Tag<HostList>) { return std::tuple{base::Field{"hosts", &HostList::hosts}}; }

// Reads a body that must be a JSON object into record `v`.
template <typename T>
bool readBody(const std::string& body, T& v) {
  // Invalid JSON, a non-object value or a failed record read all yield false, and callers answer
  // 400.
  auto j = base::ParseJson(body);
  return j && j->is_object() && base::ReadRecord(*j, v);
}

// Lenient base64 as the host reads relayed bodies: foreign characters dropped, both
// alphabets, padding optional.
std::string lenientBase64(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/') {
      kept += c;
    } else if (c == '-') {
      kept += '+';
    } else if (c == '_') {
      kept += '/';
    }
  }
  // A length of 1 modulo 4 cannot carry a whole byte, so the stray character is dropped, e.g. five
  // kept characters become four.
  if (kept.size() % 4 == 1) kept.pop_back();
  // Clear the unused low bits of the last character so that strict decoding accepts it.
  if (size_t rem = kept.size() % 4; rem != 0) {
    static constexpr std::string_view kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t v = kAlpha.find(kept.back());
    // Two trailing characters carry one byte, so only the top 2 of the last character's 6 bits
    // count (mask 0x30); three carry two bytes, so the top 4 count (0x3c). E.g. "QR": R is 17, 17
    // & 0x30 = 16, giving "QQ", which decodes to the single byte 0x41.
    v &= rem == 2 ? 0x30 : 0x3c;
    kept.back() = kAlpha[v];
  }
  // Input that still fails to decode gives an empty string, not an error.
  return base::Base64Decode(kept, base::B64::RawStd).value_or("");
}

}  // namespace

Service::Service(Settings s) : s_(std::move(s)), input_origins_(s_.input_origins) {}

// Notifies under the lock: the signal thread calls this while the main thread may be about to
// destroy the service, and the main thread's own call (which takes the lock) is what orders
// that destruction after this one.
void Service::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  changed_.notify_all();
}

// ---- state file ----

base::Json Service::saveJson() const {
  // Called with mu_ held. Revoked hosts are kept with their flag, while unpaired hosts are already
  // erased and drop out of the file.
  StateFile f;
  f.protocol = protocol_;
  for (const auto& [id, h] : hosts_) {
    f.hosts.push_back(StoredHost{h.id, h.public_key_text, h.control_token, h.roblox_user_id, h.name, h.version,
                                 base::ISO(h.paired_ms), h.revoked});
  }
  return base::WriteRecord(f);
}

void Service::persist() {
  if (s_.state_dir.empty()) return;
  // persist_mu_ keeps whole writes from interleaving, while mu_ is held only for the snapshot, so
  // waiting polls and relays are not blocked during file I/O.
  std::lock_guard order(persist_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = base::DumpIndented(saveJson()) + "\n";
  }
  // Failures are only logged; the in-memory state stays as it is and the call that triggered the
  // write still succeeds.
  if (auto st = base::MakeDirsOwnerOnly(s_.state_dir); !st) {
    std::fprintf(stderr, "devservice: %s\n", st.error().message().c_str());
    return;
  }
  if (auto st = base::WriteFileAtomic(base::JoinPath(s_.state_dir, kStateFile), text); !st) {
    std::fprintf(stderr, "devservice: %s\n", st.error().message().c_str());
  }
}

base::Status Service::Load() {
  // No state directory, or no file yet, loads nothing and counts as success.
  if (s_.state_dir.empty()) return base::Ok();
  std::string path = base::JoinPath(s_.state_dir, kStateFile);
  if (!base::FileExists(path)) return base::Ok();
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return base::Fail("invalid_state", path + " is not a JSON object");
  StateFile f;
  if (auto st = base::ReadRecord(*j, f); !st) return base::Fail("invalid_state", path + ": " + st.error().message());
  std::lock_guard lock(mu_);
  protocol_ = f.protocol;
  // A broken record fails the whole load, but records before it have already been put into hosts_.
  for (auto& e : f.hosts) {
    auto key = base::Base64Decode(e.publicKey, base::B64::RawURL);
    if (!key || key->size() != 32 || !contract::ValidServiceID(e.hostId)) {
      return base::Fail("invalid_state", path + " holds a broken host record");
    }
    Host h;
    h.id = e.hostId;
    h.public_key = *key;
    h.public_key_text = e.publicKey;
    h.control_token = e.controlToken;
    h.roblox_user_id = e.robloxUserId;
    h.name = e.name;
    h.version = e.version;
    // An unreadable pairedAt becomes 0, which DevHosts then shows as no time.
    h.paired_ms = base::ParseRFC3339(e.pairedAt).value_or(0);
    h.revoked = e.revoked;
    hosts_[h.id] = std::move(h);
  }
  return base::Ok();
}

// ---- faults ----

std::optional<Reply> Service::TakeFault(const std::string& call) {
  // Faults for each call are served first in, first out; the entry for a call stays in faults_
  // even after its queue runs empty.
  std::lock_guard lock(mu_);
  auto it = faults_.find(call);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault f = it->second.front();
  it->second.pop_front();
  // The fault body is always set as raw, so an empty body sends the fault's status with no
  // content.
  Reply r{.status = f.status, .raw = f.body, .delay_ms = f.delay_ms};
  return r;
}

void Service::Delay(int64_t ms) {
  std::unique_lock lock(mu_);
  // Other state changes wake this wait too; the predicate sends it back to sleep until the time is
  // up or the service stops.
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

Reply Service::DevFaults(const std::string& body) {
  static const std::set<std::string> kCalls = {"hello", "poll", "token", "respond", "pair", "claim", "unpair"};
  FaultInput in;
  // Status 0 is allowed as delay-only, any other status must lie in 100–599, and delays are capped
  // at 600000 ms.
  if (!readBody(body, in) || !kCalls.contains(in.call) || (in.status != 0 && (in.status < 100 || in.status > 599)) ||
      in.count < 0 || in.delayMs < 0 || in.delayMs > 600000) {
    return refuse(400, "invalid_request");
  }
  std::lock_guard lock(mu_);
  auto& q = faults_[in.call];
  if (in.count == 0) q.clear();
  // Positive counts append without clearing, e.g. two posts with count 2 queue four faults for
  // that call.
  for (int64_t i = 0; i < in.count; ++i) q.push_back(Fault{static_cast<int>(in.status), in.delayMs, in.body});
  return noContent();
}

Reply Service::DevFaultsLeft() {
  base::Json out = base::Json::object();
  std::lock_guard lock(mu_);
  for (const auto& [call, q] : faults_) out[call] = q.size();
  return ok(std::move(out));
}

// ---- assertions and tokens ----

std::optional<Reply> Service::checkAssertion(const std::string& jwt, const std::string& public_key,
                                             std::string_view audience, const std::string& subject, int64_t now) {
  const int64_t now_s = now / 1000;
  auto c = VerifyAssertion(jwt, public_key, audience, subject, now_s);
  if (!c) return refuse(401, "invalid_assertion");
  // jtis_ maps each accepted jti to its expiry in seconds; expired entries are pruned first, so
  // the set only holds assertions that could still verify, and a jti seen again before it expires
  // is refused.
  std::erase_if(jtis_, [&](const auto& e) { return e.second <= now_s; });
  if (!jtis_.emplace(c->jti, c->exp).second) return refuse(401, "invalid_assertion");  // a replay
  return std::nullopt;
}

// Must run with mu_ held; the returned pointer points into hosts_ and stays valid only while the
// lock is held and the host is not erased. Each successful check also counts as the host being
// seen.
std::variant<Service::Host*, Reply> Service::bearer(const std::string& authorization, int64_t now) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization.starts_with(kPrefix)) return refuse(401, "invalid_token");
  auto it = tokens_.find(authorization.substr(kPrefix.size()));
  // tokens_ maps each token to its host id and expiry in milliseconds; expired tokens are refused
  // here even before the next Token call prunes them.
  if (it == tokens_.end() || it->second.second <= now) return refuse(401, "invalid_token");
  auto h = hosts_.find(it->second.first);
  if (h == hosts_.end()) return refuse(401, "invalid_token");
  if (h->second.revoked) return refuse(403, "host_revoked");
  h->second.last_seen_ms = now;
  return &h->second;
}

// ---- pairing ----

std::string Service::newUserCode() {
  // Runs with mu_ held. A code only clashes with a pending pairing, so codes of approved, denied
  // or expired pairings may be drawn again. The loop redraws until the code is free, and an RNG
  // failure aborts.
  for (;;) {
    std::string code;
    while (code.size() < 8) {
      auto b = base::RandomBytes(16);
      if (!b) std::abort();
      for (unsigned char c : *b) {
        // 248 = 8 * 31: larger bytes would favour the first letters.
        if (c < 248 && code.size() < 8) code += contract::kUserCodeAlphabet[c % contract::kUserCodeAlphabet.size()];
      }
    }
    bool taken = std::any_of(pairings_.begin(), pairings_.end(), [&](const auto& p) {
      return p.second.user_code == code && p.second.state == PairingState::Pending;
    });
    if (!taken) return code;
  }
}

// Fields are checked in a fixed order, so the first bad one decides the error code. Pairings are
// never removed from pairings_; they just expire.
Reply Service::PairStart(const std::string& body) {
  contract::PairStartInput in;
  if (!readBody(body, in)) return refuse(400, "invalid_request");
  if (in.protocol != contract::kProtocol) return refuse(400, "protocol_unsupported");
  auto key = base::Base64Decode(in.publicKey, base::B64::RawURL);
  if (!key || key->size() != 32) return refuse(400, "invalid_public_key");
  if (in.name.empty() || in.name.size() > 256) return refuse(400, "invalid_name");
  if (in.platform != contract::kPlatform) return refuse(400, "unsupported_platform");
  if (in.version.empty()) return refuse(400, "invalid_version");
  const int64_t now = base::UnixMillis();
  std::lock_guard lock(mu_);
  Pairing p;
  p.id = rnd::Token(16);
  p.user_code = newUserCode();
  p.public_key = *key;
  p.public_key_text = in.publicKey;
  p.name = in.name;
  p.platform = in.platform;
  p.version = in.version;
  // E.g. a pair_ttl_s of 600 makes the pairing expire 600000 ms after now.
  p.expires_ms = now + s_.pair_ttl_s * 1000;
  contract::PairStartOutput out;
  out.pairingId = p.id;
  // The stored code is bare; the client sees the formatted form, and DevApprove and DevDeny strip
  // it back down.
  out.userCode = contract::FormatUserCode(p.user_code);
  out.verificationUrl = s_.origin + "/pair?code=" + out.userCode;
  out.expiresAt = base::ISO(p.expires_ms);
  out.interval = s_.interval_s;
  pairings_[p.id] = std::move(p);
  return ok(contract::ToJson(out));
}

Reply Service::Claim(const std::string& pairing_id, const std::string& body) {
  contract::AssertionBody in;
  if (!readBody(body, in)) return refuse(400, "invalid_request");
  const int64_t now = base::UnixMillis();
  std::lock_guard lock(mu_);
  auto it = pairings_.find(pairing_id);
  if (it == pairings_.end()) return refuse(410, "pairing_gone");
  Pairing& p = it->second;
  // The assertion is checked before the pairing's state, so a bad signature gets 401 even for a
  // denied or expired pairing. Its subject must be the pairing id, signed with the key given at
  // pair start.
  if (auto bad = checkAssertion(in.assertion, p.public_key, credentials::kClaimAudience, p.id, now)) return *bad;
  if (p.state == PairingState::Denied || p.expires_ms <= now) return refuse(410, "pairing_gone");
  // 202 tells the host to keep claiming at the interval PairStart gave it; once the pairing is
  // approved, each valid claim returns the same host id and control token until the pairing
  // expires.
  if (p.state == PairingState::Pending) return Reply{.status = 202};
  return ok(contract::ToJson(p.claim));
}

Reply Service::Token(const std::string& body) {
  contract::TokenInput in;
  if (!readBody(body, in)) return refuse(400, "invalid_request");
  if (in.grant_type != contract::kJWTBearerGrant) return refuse(400, "unsupported_grant_type");
  // The unverified issuer only chooses which host key to check against; checkAssertion then
  // verifies the signature, audience and subject with that key.
  auto peek = PeekAssertion(in.assertion);
  if (!peek) return refuse(401, "invalid_assertion");
  const int64_t now = base::UnixMillis();
  std::lock_guard lock(mu_);
  auto h = hosts_.find(peek->iss);
  if (h == hosts_.end()) return refuse(401, "invalid_assertion");
  if (auto bad = checkAssertion(in.assertion, h->second.public_key, credentials::kTokenAudience, h->second.id, now)) {
    return *bad;
  }
  // Revocation is checked only after the assertion, so a revoked host learns 403 only by signing
  // correctly.
  if (h->second.revoked) return refuse(403, "host_revoked");
  std::erase_if(tokens_, [&](const auto& e) { return e.second.second <= now; });
  // expires_in is given in seconds, while the stored expiry is in milliseconds.
  contract::TokenOutput out{rnd::Token(32), "Bearer", s_.token_ttl_s};
  tokens_[out.access_token] = {h->second.id, now + s_.token_ttl_s * 1000};
  h->second.last_seen_ms = now;
  return ok(contract::ToJson(out));
}

Reply Service::DevPairings() {
  const int64_t now = base::UnixMillis();
  std::lock_guard lock(mu_);
  PairingList list;
  for (const auto& [id, p] : pairings_) {
    // Only pending pairings that have not expired are listed, so approved, denied and expired ones
    // disappear from the page.
    if (p.state != PairingState::Pending || p.expires_ms <= now) continue;
    list.pairings.push_back(
        PairingView{p.id, p.user_code, p.name, p.platform, p.version, p.public_key_text, base::ISO(p.expires_ms)});
  }
  return ok(base::WriteRecord(list));
}

Reply Service::DevApprove(const std::string& body) {
  ApproveInput in;
  if (!readBody(body, in) || !contract::ValidRobloxUserID(in.robloxUserId)) return refuse(400, "invalid_request");
  const std::string& user = in.robloxUserId;
  // Whatever grouping FormatUserCode adds is removed again, so the comparison uses the same bare
  // form as the stored code.
  std::string code = contract::FormatUserCode(in.userCode);
  std::erase(code, '-');
  const int64_t now = base::UnixMillis();
  std::string host_id;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(pairings_.begin(), pairings_.end(), [&](const auto& p) {
      return p.second.user_code == code && p.second.state == PairingState::Pending && p.second.expires_ms > now;
    });
    if (it == pairings_.end()) return refuse(404, "not_found");
    Pairing& p = it->second;
    Host h;
    h.id = rnd::Token(12);
    h.public_key = p.public_key;
    h.public_key_text = p.public_key_text;
    h.control_token = rnd::Token(32);
    h.roblox_user_id = user;
    h.name = p.name;
    h.version = p.version;
    h.paired_ms = now;
    // Approval leaves the pairing in place as Approved with its claim filled in, which is what
    // later Claim calls return.
    p.state = PairingState::Approved;
    p.claim = contract::PairClaimOutput{h.id, h.control_token, h.roblox_user_id};
    host_id = h.id;
    hosts_[h.id] = std::move(h);
  }
  // persist takes mu_ itself, so it runs only after the block above has released the lock.
  persist();
  return ok(base::WriteRecord(Approved{host_id}));
}

Reply Service::DevDeny(const std::string& body) {
  DenyInput in;
  if (!readBody(body, in)) return refuse(400, "invalid_request");
  std::string code = contract::FormatUserCode(in.userCode);
  std::erase(code, '-');
  std::lock_guard lock(mu_);
  for (auto& [id, p] : pairings_) {
    // Expiry is not checked here, so an expired pending pairing can still be denied; the first
    // pending match wins.
    if (p.user_code == code && p.state == PairingState::Pending) {
      p.state = PairingState::Denied;
      return noContent();
    }
  }
  return refuse(404, "not_found");
}

// ---- the host link ----

Reply Service::Hello(const std::string& authorization, const std::string& body) {
  const int64_t now = base::UnixMillis();
  contract::HelloInput in;
  // The body is parsed before the lock is taken, but the bearer check comes first, so a bad token
  // gets 401 even when the body is also bad.
  const bool read = readBody(body, in);
  std::lock_guard lock(mu_);
  auto who = bearer(authorization, now);
  if (auto* r = std::get_if<Reply>(&who)) return *r;
  Host* h = std::get<Host*>(who);
  if (!read || in.version.empty()) return refuse(400, "invalid_request");
  if (in.protocol < 1) return refuse(400, "protocol_unsupported");
  h->last_hello_ms = now;
  // The latest hello replaces the previous one and the stored version; the version reaches the
  // state file only at the next persist.
  h->hello = contract::ToJson(in);
  h->version = in.version;
  contract::HelloOutput out;
  out.hostId = h->id;
  out.protocol = protocol_;
  out.inputOrigins = input_origins_;
  contract::HelloAccount account;
  account.handle = "dev" + h->roblox_user_id;
  account.displayName = "Developer " + h->roblox_user_id;
  out.account = account;
  return ok(contract::ToJson(out));
}

Reply Service::Poll(const std::string& authorization, const std::string& wait_text) {
  int64_t wait = 0;
  if (!wait_text.empty()) {
    auto j = base::ParseJson(wait_text);
    // The text is parsed as JSON so only an exact integer passes, e.g. "60" is clipped to 25
    // seconds, while "2.5", "abc" and "-1" are refused.
    auto n = j ? base::ExactInteger(*j) : std::nullopt;
    if (!n || *n < 0) return refuse(400, "invalid_request");
    wait = std::min(*n, kMaxPollWait);
  }
  // The deadline is fixed before the lock is taken, so time spent waiting for the mutex counts
  // against the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  std::unique_lock lock(mu_);
  auto who = bearer(authorization, base::UnixMillis());
  if (auto* r = std::get_if<Reply>(&who)) return *r;
  const std::string host_id = std::get<Host*>(who)->id;
  // Unpair may erase the host while the lock is released during the wait, so it is looked up again
  // by id instead of keeping the pointer.
  auto host = [&]() -> Host* {
    auto it = hosts_.find(host_id);
    return it == hosts_.end() ? nullptr : &it->second;
  };
  // The counter only feeds DevHosts' polling flag; a host erased during the wait is gone, so it
  // needs no decrement.
  host()->polling++;
  changed_.wait_until(lock, until, [&] {
    Host* h = host();
    return stopping_ || h == nullptr || h->revoked || !h->queue.empty();
  });
  Host* h = host();
  if (h == nullptr) return refuse(401, "invalid_token");
  h->polling--;
  h->last_seen_ms = base::UnixMillis();
  if (h->revoked) return refuse(403, "host_revoked");
  if (h->queue.empty()) return noContent();
  contract::TunnelPoll out;
  // At most kMaxPollRequests are handed out per poll, and the rest stay queued; ids whose relay is
  // gone or no longer Queued, such as abandoned ones, are dropped silently.
  while (!h->queue.empty() && out.requests.size() < contract::kMaxPollRequests) {
    auto r = relays_.find(h->queue.front());
    h->queue.pop_front();
    if (r == relays_.end() || r->second.state != RelayState::Queued) continue;
    r->second.state = RelayState::Delivered;
    out.requests.push_back(r->second.request);
  }
  // A queue holding only stale ids empties to a 204, the same as no work.
  if (out.requests.empty()) return noContent();
  return ok(contract::ToJson(out));
}

Reply Service::Respond(const std::string& authorization, const std::string& request_id, const std::string& body) {
  contract::TunnelResponse resp;
  const bool read = readBody(body, resp);
  {
    std::lock_guard lock(mu_);
    auto who = bearer(authorization, base::UnixMillis());
    if (auto* r = std::get_if<Reply>(&who)) return *r;
    Host* h = std::get<Host*>(who);
    if (!read || resp.status < 100 || resp.status > 599) {
      return refuse(400, "invalid_request");
    }
    auto it = relays_.find(request_id);
    // Only a Delivered relay of this host can be answered, and only once: Answered or Abandoned
    // relays, and other hosts' relays, get 410.
    if (it == relays_.end() || it->second.host_id != h->id || it->second.state != RelayState::Delivered) {
      return refuse(410, "request_gone");
    }
    it->second.state = RelayState::Answered;
    it->second.answer = std::move(resp);
  }
  // Notifying after the lock is released wakes the DevRelay call waiting for this answer.
  changed_.notify_all();
  return noContent();
}

Reply Service::Unpair(const std::string& authorization) {
  {
    std::lock_guard lock(mu_);
    auto who = bearer(authorization, base::UnixMillis());
    if (auto* r = std::get_if<Reply>(&who)) return *r;
    std::string id = std::get<Host*>(who)->id;
    // The host record and its tokens are removed, but its relays stay; a Poll waiting for this
    // host wakes, finds it gone and answers 401.
    hosts_.erase(id);
    std::erase_if(tokens_, [&](const auto& e) { return e.second.first == id; });
  }
  changed_.notify_all();
  persist();
  return noContent();
}

// ---- the development surface ----

Reply Service::DevHosts() {
  std::lock_guard lock(mu_);
  HostList list;
  for (const auto& [id, h] : hosts_) {
    list.hosts.push_back(HostView{h.id, h.name, h.version, h.roblox_user_id, h.public_key_text,
                                  timeOrNull(h.paired_ms), timeOrNull(h.last_seen_ms), timeOrNull(h.last_hello_ms),
                                  h.polling > 0, h.revoked, static_cast<int64_t>(h.queue.size()), h.hello});
  }
  return ok(base::WriteRecord(list));
}

Reply Service::DevRevoke(const std::string& host_id) {
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(host_id);
    if (it == hosts_.end()) return refuse(404, "not_found");
    // Unlike Unpair, the record stays, marked revoked and persisted; with its tokens gone later
    // calls get 401, while a Poll already waiting wakes with 403.
    it->second.revoked = true;
    std::erase_if(tokens_, [&](const auto& e) { return e.second.first == host_id; });
  }
  changed_.notify_all();
  persist();
  return noContent();
}

Reply Service::DevProtocol(const std::string& body) {
  ProtocolInput in;
  if (!readBody(body, in) || in.protocol < 1) return refuse(400, "invalid_request");
  {
    std::lock_guard lock(mu_);
    // The new protocol is reported by later hello answers and is written to the state file.
    protocol_ = in.protocol;
  }
  persist();
  return noContent();
}

Reply Service::DevInputOrigins(const std::string& body) {
  // Read by hand: every element must be a string (a record would take null for "").
  auto j = base::ParseJson(body);
  const base::Json* list = j && j->is_object() && j->contains("origins") ? &(*j)["origins"] : nullptr;
  // At most kMaxInputOrigins entries; an empty array is allowed and clears the list.
  if (list == nullptr || !list->is_array() || list->size() > kMaxInputOrigins) return refuse(400, "invalid_request");
  OriginsBody out;
  for (const base::Json& o : *list) {
    if (!o.is_string()) return refuse(400, "invalid_request");
    out.origins.push_back(o.get<std::string>());
  }
  {
    std::lock_guard lock(mu_);
    // Only later hello answers carry the new origins; nothing here is persisted.
    input_origins_ = out.origins;
  }
  return ok(base::WriteRecord(out));
}

Reply Service::DevRelay(const std::string& host_id, const std::string& body) {
  RelayInput in;
  // A replay sends a request relayed before as it was: nothing else of it counts.
  if (!readBody(body, in) || in.wait_ms < 0 || in.wait_ms > 900000 ||
      (!in.replayOf && (in.method.empty() || !in.path.starts_with("/") ||
                        (in.signature != "good" && in.signature != "bad" && in.signature != "none") ||
                        (in.body && in.bodyBase64) || in.deadline_ms < -86400000 || in.deadline_ms > 86400000))) {
    return refuse(400, "invalid_request");
  }

  const int64_t now = base::UnixMillis();
  contract::TunnelRequest req;
  // An empty id gets a fresh random one; a caller-chosen id may clash with an existing relay and
  // is then checked below.
  req.id = in.id.empty() ? rnd::Token(16) : in.id;
  req.method = in.method;
  req.path = in.path;
  req.headers = in.headers;
  if (in.body) req.body = base::Base64Encode(*in.body, base::B64::Std);
  if (in.bodyBase64) req.body = in.bodyBase64;
  // E.g. a deadline_ms of 30000 sets the deadline 30 s after now; a negative value relays an
  // already-passed deadline.
  req.deadline = base::ISO(now + in.deadline_ms);

  std::unique_lock lock(mu_);
  auto h = hosts_.find(host_id);
  if (h == hosts_.end()) return refuse(404, "not_found");
  if (h->second.revoked) return refuse(410, "host_revoked");
  if (in.replayOf) {
    // The first request relayed with that id, signature and deadline included.
    if (auto first = originals_.find(*in.replayOf); first != originals_.end()) {
      // A replay copies the whole request, its id included, so replaying a relay that is still
      // queued or delivered meets the id check below and gets 409.
      req = first->second;
    } else if (auto relayed = relays_.find(*in.replayOf); relayed != relays_.end()) {
      req = relayed->second.request;
    } else {
      return refuse(404, "not_found");
    }
  }
  auto old = relays_.find(req.id);
  // Ids of answered or abandoned relays may be reused; ids still in flight may not.
  if (old != relays_.end() &&
      (old->second.state == RelayState::Queued || old->second.state == RelayState::Delivered)) {
    return refuse(409, "id_in_use");
  }
  if (in.replayOf) {
    // Sent as it was.
  } else if (in.signature == "good") {
    // The signature is computed after the id, body and deadline are set, so it covers the request
    // as it is sent; "none" leaves whatever headers the caller gave.
    req.headers[std::string(contract::kSignatureHeader)] = contract::TunnelSignatureHeader(h->second.control_token, req);
  } else if (in.signature == "bad") {
    // Signing with an altered token gives a header of the right shape that the host should not
    // accept.
    req.headers[std::string(contract::kSignatureHeader)] =
        contract::TunnelSignatureHeader(h->second.control_token + "-wrong", req);
  }
  // A request relayed again under an id keeps the first one with that id for replays.
  if (old != relays_.end()) originals_.try_emplace(req.id, std::move(old->second.request));
  relays_[req.id] = Relay{host_id, req, RelayState::Queued, std::nullopt};
  h->second.queue.push_back(req.id);
  // Wakes a Poll waiting for this host.
  changed_.notify_all();

  const std::string id = req.id;
  // The wait releases mu_, which lets Poll deliver the relay and Respond answer it; stopping the
  // service also ends the wait.
  changed_.wait_for(lock, std::chrono::milliseconds(in.wait_ms), [&] {
    auto it = relays_.find(id);
    return stopping_ || it == relays_.end() || it->second.state == RelayState::Answered;
  });
  auto it = relays_.find(id);
  if (it == relays_.end() || it->second.state != RelayState::Answered) {
    // Marking the relay Abandoned makes Poll skip it and a late Respond get 410, and it frees the
    // id for reuse.
    if (it != relays_.end()) it->second.state = RelayState::Abandoned;
    Reply timeout = refuse(504, "timeout");
    (*timeout.json)["id"] = id;
    return timeout;
  }
  const contract::TunnelResponse& a = *it->second.answer;
  // The answer as relayed, with the request id used and its body also as text.
  base::Json out = contract::ToJson(a);
  out["id"] = id;
  // bodyText decodes the base64 body leniently, so malformed input yields partial or empty text
  // instead of an error.
  out["bodyText"] = a.body ? base::Json(lenientBase64(*a.body)) : base::Json(nullptr);
  // Answered relays are kept so that a second answer is refused with 410.
  return ok(std::move(out));
}

}  // namespace corvantis::devservice
