#include "service.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "contract/decode.h"
#include "contract/ids.h"
#include "contract/tunnel_signature.h"
#include "credentials/credentials.h"
#include "jwt.h"
#include "rnd/rnd.h"

namespace corvantis::devservice {
namespace {

constexpr const char* kStateFile = "devservice-state.json";
constexpr int64_t kMaxPollWait = 25;

Reply refuse(int status, std::string_view code) {
  base::Json j = base::Json::object();
  j["code"] = std::string(code);
  return Reply{.status = status, .json = std::move(j)};
}

Reply ok(base::Json j) { return Reply{.status = 200, .json = std::move(j)}; }
Reply noContent() { return Reply{.status = 204}; }

base::Json timeOrNull(int64_t ms) { return ms > 0 ? base::Json(base::ISO(ms)) : base::Json(nullptr); }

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
  if (kept.size() % 4 == 1) kept.pop_back();
  // Clear the unused low bits of the last character so that strict decoding accepts it.
  if (size_t rem = kept.size() % 4; rem != 0) {
    static constexpr std::string_view kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t v = kAlpha.find(kept.back());
    v &= rem == 2 ? 0x30 : 0x3c;
    kept.back() = kAlpha[v];
  }
  return base::Base64Decode(kept, base::B64::RawStd).value_or("");
}

std::optional<base::Json> parseObject(const std::string& body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

Service::Service(Settings s) : s_(std::move(s)) {}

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
  base::Json j = base::Json::object();
  j["protocol"] = protocol_;
  j["hosts"] = base::Json::array();
  for (const auto& [id, h] : hosts_) {
    base::Json e = base::Json::object();
    e["hostId"] = h.id;
    e["publicKey"] = h.public_key_text;
    e["controlToken"] = h.control_token;
    e["robloxUserId"] = h.roblox_user_id;
    e["name"] = h.name;
    e["version"] = h.version;
    e["pairedAt"] = base::ISO(h.paired_ms);
    e["revoked"] = h.revoked;
    j["hosts"].push_back(std::move(e));
  }
  return j;
}

void Service::persist() {
  if (s_.state_dir.empty()) return;
  std::lock_guard order(persist_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = base::DumpIndented(saveJson()) + "\n";
  }
  if (auto st = base::MakeDirsOwnerOnly(s_.state_dir); !st) {
    std::fprintf(stderr, "devservice: %s\n", st.error().message().c_str());
    return;
  }
  if (auto st = base::WriteFileAtomic(base::JoinPath(s_.state_dir, kStateFile), text); !st) {
    std::fprintf(stderr, "devservice: %s\n", st.error().message().c_str());
  }
}

base::Status Service::Load() {
  if (s_.state_dir.empty()) return base::Ok();
  std::string path = base::JoinPath(s_.state_dir, kStateFile);
  if (!base::FileExists(path)) return base::Ok();
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return base::Fail("invalid_state", path + " is not a JSON object");
  std::lock_guard lock(mu_);
  contract::ObjectReader r(*j);
  r.Int("protocol", protocol_);
  const base::Json* hosts = r.Find("hosts");
  if (hosts != nullptr && hosts->is_array()) {
    for (const auto& e : *hosts) {
      Host h;
      std::string paired_at;
      contract::ObjectReader hr(e);
      hr.Str("hostId", h.id);
      hr.Str("publicKey", h.public_key_text);
      hr.Str("controlToken", h.control_token);
      hr.Str("robloxUserId", h.roblox_user_id);
      hr.Str("name", h.name);
      hr.Str("version", h.version);
      hr.Str("pairedAt", paired_at);
      hr.Bool("revoked", h.revoked);
      auto key = base::Base64Decode(h.public_key_text, base::B64::RawURL);
      if (!hr.Done() || !key || key->size() != 32 || !contract::ValidServiceID(h.id)) {
        return base::Fail("invalid_state", path + " holds a broken host record");
      }
      h.public_key = *key;
      h.paired_ms = base::ParseRFC3339(paired_at).value_or(0);
      hosts_[h.id] = std::move(h);
    }
  }
  return r.Done();
}

// ---- faults ----

std::optional<Reply> Service::TakeFault(const std::string& call) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(call);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault f = it->second.front();
  it->second.pop_front();
  Reply r{.status = f.status, .raw = f.body, .delay_ms = f.delay_ms};
  return r;
}

void Service::Delay(int64_t ms) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

Reply Service::DevFaults(const std::string& body) {
  static const std::set<std::string> kCalls = {"hello", "poll", "token", "respond", "pair", "claim", "unpair"};
  auto j = parseObject(body);
  if (!j) return refuse(400, "invalid_request");
  std::string call, text;
  int64_t status = 0, count = 1, delay = 0;
  contract::ObjectReader r(*j);
  r.Str("call", call);
  r.Int("status", status);
  r.Int("count", count);
  r.Int("delayMs", delay);
  r.Str("body", text);
  if (!r.Done() || !kCalls.contains(call) || (status != 0 && (status < 100 || status > 599)) || count < 0 ||
      delay < 0 || delay > 600000) {
    return refuse(400, "invalid_request");
  }
  std::lock_guard lock(mu_);
  auto& q = faults_[call];
  if (count == 0) q.clear();
  for (int64_t i = 0; i < count; ++i) q.push_back(Fault{static_cast<int>(status), delay, text});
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
  std::erase_if(jtis_, [&](const auto& e) { return e.second <= now_s; });
  if (!jtis_.emplace(c->jti, c->exp).second) return refuse(401, "invalid_assertion");  // a replay
  return std::nullopt;
}

std::variant<Service::Host*, Reply> Service::bearer(const std::string& authorization, int64_t now) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization.starts_with(kPrefix)) return refuse(401, "invalid_token");
  auto it = tokens_.find(authorization.substr(kPrefix.size()));
  if (it == tokens_.end() || it->second.second <= now) return refuse(401, "invalid_token");
  auto h = hosts_.find(it->second.first);
  if (h == hosts_.end()) return refuse(401, "invalid_token");
  if (h->second.revoked) return refuse(403, "host_revoked");
  h->second.last_seen_ms = now;
  return &h->second;
}

// ---- pairing ----

std::string Service::newUserCode() {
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

Reply Service::PairStart(const std::string& body) {
  contract::PairStartInput in;
  auto j = parseObject(body);
  if (!j || !contract::FromJson(*j, in)) return refuse(400, "invalid_request");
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
  p.expires_ms = now + s_.pair_ttl_s * 1000;
  contract::PairStartOutput out;
  out.pairingId = p.id;
  out.userCode = contract::FormatUserCode(p.user_code);
  out.verificationUrl = s_.origin + "/pair?code=" + out.userCode;
  out.expiresAt = base::ISO(p.expires_ms);
  out.interval = s_.interval_s;
  pairings_[p.id] = std::move(p);
  return ok(contract::ToJson(out));
}

Reply Service::Claim(const std::string& pairing_id, const std::string& body) {
  contract::AssertionBody in;
  auto j = parseObject(body);
  if (!j || !contract::FromJson(*j, in)) return refuse(400, "invalid_request");
  const int64_t now = base::UnixMillis();
  std::lock_guard lock(mu_);
  auto it = pairings_.find(pairing_id);
  if (it == pairings_.end()) return refuse(410, "pairing_gone");
  Pairing& p = it->second;
  if (auto bad = checkAssertion(in.assertion, p.public_key, credentials::kClaimAudience, p.id, now)) return *bad;
  if (p.state == PairingState::Denied || p.expires_ms <= now) return refuse(410, "pairing_gone");
  if (p.state == PairingState::Pending) return Reply{.status = 202};
  return ok(contract::ToJson(p.claim));
}

Reply Service::Token(const std::string& body) {
  contract::TokenInput in;
  auto j = parseObject(body);
  if (!j || !contract::FromJson(*j, in)) return refuse(400, "invalid_request");
  if (in.grant_type != contract::kJWTBearerGrant) return refuse(400, "unsupported_grant_type");
  auto peek = PeekAssertion(in.assertion);
  if (!peek) return refuse(401, "invalid_assertion");
  const int64_t now = base::UnixMillis();
  std::lock_guard lock(mu_);
  auto h = hosts_.find(peek->iss);
  if (h == hosts_.end()) return refuse(401, "invalid_assertion");
  if (auto bad = checkAssertion(in.assertion, h->second.public_key, credentials::kTokenAudience, h->second.id, now)) {
    return *bad;
  }
  if (h->second.revoked) return refuse(403, "host_revoked");
  std::erase_if(tokens_, [&](const auto& e) { return e.second.second <= now; });
  contract::TokenOutput out{rnd::Token(32), "Bearer", s_.token_ttl_s};
  tokens_[out.access_token] = {h->second.id, now + s_.token_ttl_s * 1000};
  h->second.last_seen_ms = now;
  return ok(contract::ToJson(out));
}

Reply Service::DevPairings() {
  const int64_t now = base::UnixMillis();
  std::lock_guard lock(mu_);
  base::Json list = base::Json::array();
  for (const auto& [id, p] : pairings_) {
    if (p.state != PairingState::Pending || p.expires_ms <= now) continue;
    base::Json e = base::Json::object();
    e["pairingId"] = p.id;
    e["userCode"] = p.user_code;
    e["name"] = p.name;
    e["platform"] = p.platform;
    e["version"] = p.version;
    e["publicKey"] = p.public_key_text;
    e["expiresAt"] = base::ISO(p.expires_ms);
    list.push_back(std::move(e));
  }
  base::Json j = base::Json::object();
  j["pairings"] = std::move(list);
  return ok(std::move(j));
}

Reply Service::DevApprove(const std::string& body) {
  auto j = parseObject(body);
  std::string code, user;
  if (j) {
    contract::ObjectReader r(*j);
    r.Str("userCode", code);
    r.Str("robloxUserId", user);
    if (!r.Done()) j.reset();
  }
  if (!j || !contract::ValidRobloxUserID(user)) return refuse(400, "invalid_request");
  code = contract::FormatUserCode(code);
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
    p.state = PairingState::Approved;
    p.claim = contract::PairClaimOutput{h.id, h.control_token, h.roblox_user_id};
    host_id = h.id;
    hosts_[h.id] = std::move(h);
  }
  persist();
  base::Json out = base::Json::object();
  out["hostId"] = host_id;
  return ok(std::move(out));
}

Reply Service::DevDeny(const std::string& body) {
  auto j = parseObject(body);
  std::string code;
  if (j) {
    contract::ObjectReader r(*j);
    r.Str("userCode", code);
    if (!r.Done()) return refuse(400, "invalid_request");
  } else {
    return refuse(400, "invalid_request");
  }
  code = contract::FormatUserCode(code);
  std::erase(code, '-');
  std::lock_guard lock(mu_);
  for (auto& [id, p] : pairings_) {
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
  auto j = parseObject(body);
  std::lock_guard lock(mu_);
  auto who = bearer(authorization, now);
  if (auto* r = std::get_if<Reply>(&who)) return *r;
  Host* h = std::get<Host*>(who);
  if (!j || !contract::FromJson(*j, in) || in.version.empty()) return refuse(400, "invalid_request");
  if (in.protocol < 1) return refuse(400, "protocol_unsupported");
  h->last_hello_ms = now;
  h->hello = contract::ToJson(in);
  h->version = in.version;
  contract::HelloOutput out;
  out.hostId = h->id;
  out.protocol = protocol_;
  out.inputOrigins = s_.input_origins;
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
    auto n = j ? contract::AsInteger(*j) : std::nullopt;
    if (!n || *n < 0) return refuse(400, "invalid_request");
    wait = std::min(*n, kMaxPollWait);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  std::unique_lock lock(mu_);
  auto who = bearer(authorization, base::UnixMillis());
  if (auto* r = std::get_if<Reply>(&who)) return *r;
  const std::string host_id = std::get<Host*>(who)->id;
  auto host = [&]() -> Host* {
    auto it = hosts_.find(host_id);
    return it == hosts_.end() ? nullptr : &it->second;
  };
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
  while (!h->queue.empty() && out.requests.size() < contract::kMaxPollRequests) {
    auto r = relays_.find(h->queue.front());
    h->queue.pop_front();
    if (r == relays_.end() || r->second.state != RelayState::Queued) continue;
    r->second.state = RelayState::Delivered;
    out.requests.push_back(r->second.request);
  }
  if (out.requests.empty()) return noContent();
  return ok(contract::ToJson(out));
}

Reply Service::Respond(const std::string& authorization, const std::string& request_id, const std::string& body) {
  contract::TunnelResponse resp;
  auto j = parseObject(body);
  {
    std::lock_guard lock(mu_);
    auto who = bearer(authorization, base::UnixMillis());
    if (auto* r = std::get_if<Reply>(&who)) return *r;
    Host* h = std::get<Host*>(who);
    if (!j || !contract::FromJson(*j, resp) || resp.status < 100 || resp.status > 599) {
      return refuse(400, "invalid_request");
    }
    auto it = relays_.find(request_id);
    if (it == relays_.end() || it->second.host_id != h->id || it->second.state != RelayState::Delivered) {
      return refuse(410, "request_gone");
    }
    it->second.state = RelayState::Answered;
    it->second.answer = std::move(resp);
  }
  changed_.notify_all();
  return noContent();
}

Reply Service::Unpair(const std::string& authorization) {
  {
    std::lock_guard lock(mu_);
    auto who = bearer(authorization, base::UnixMillis());
    if (auto* r = std::get_if<Reply>(&who)) return *r;
    std::string id = std::get<Host*>(who)->id;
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
  base::Json list = base::Json::array();
  for (const auto& [id, h] : hosts_) {
    base::Json e = base::Json::object();
    e["hostId"] = h.id;
    e["name"] = h.name;
    e["version"] = h.version;
    e["robloxUserId"] = h.roblox_user_id;
    e["publicKey"] = h.public_key_text;
    e["pairedAt"] = timeOrNull(h.paired_ms);
    e["lastSeenAt"] = timeOrNull(h.last_seen_ms);
    e["lastHelloAt"] = timeOrNull(h.last_hello_ms);
    e["polling"] = h.polling > 0;
    e["revoked"] = h.revoked;
    e["queued"] = h.queue.size();
    e["hello"] = h.hello ? *h.hello : base::Json(nullptr);
    list.push_back(std::move(e));
  }
  base::Json j = base::Json::object();
  j["hosts"] = std::move(list);
  return ok(std::move(j));
}

Reply Service::DevRevoke(const std::string& host_id) {
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(host_id);
    if (it == hosts_.end()) return refuse(404, "not_found");
    it->second.revoked = true;
    std::erase_if(tokens_, [&](const auto& e) { return e.second.first == host_id; });
  }
  changed_.notify_all();
  persist();
  return noContent();
}

Reply Service::DevProtocol(const std::string& body) {
  auto j = parseObject(body);
  int64_t protocol = 0;
  if (j) {
    contract::ObjectReader r(*j);
    r.Int("protocol", protocol);
    if (!r.Done()) protocol = 0;
  }
  if (protocol < 1) return refuse(400, "invalid_request");
  {
    std::lock_guard lock(mu_);
    protocol_ = protocol;
  }
  persist();
  return noContent();
}

Reply Service::DevRelay(const std::string& host_id, const std::string& body) {
  auto j = parseObject(body);
  if (!j) return refuse(400, "invalid_request");
  RelayInput in;
  std::optional<std::string> text, b64, replay_of;
  contract::ObjectReader r(*j);
  // A replay sends a request relayed before as it was: nothing else of it is read.
  r.OptStr("replayOf", replay_of);
  r.Int("waitMs", in.wait_ms);
  if (!replay_of) {
    r.Str("id", in.id);
    r.Str("method", in.method);
    r.Str("path", in.path);
    r.StrMap("headers", in.headers);
    r.OptStr("body", text);
    r.OptStr("bodyBase64", b64);
    r.Int("deadlineMs", in.deadline_ms);
    r.Str("signature", in.signature);
  }
  if (!r.Done() || in.wait_ms < 0 || in.wait_ms > 900000 ||
      (!replay_of && (in.method.empty() || !in.path.starts_with("/") ||
                      (in.signature != "good" && in.signature != "bad" && in.signature != "none") || (text && b64) ||
                      in.deadline_ms < -86400000 || in.deadline_ms > 86400000))) {
    return refuse(400, "invalid_request");
  }
  if (text) in.body = base::Base64Encode(*text, base::B64::Std);
  if (b64) in.body = *b64;

  const int64_t now = base::UnixMillis();
  contract::TunnelRequest req;
  req.id = in.id.empty() ? rnd::Token(16) : in.id;
  req.method = in.method;
  req.path = in.path;
  req.headers = in.headers;
  req.body = in.body;
  req.deadline = base::ISO(now + in.deadline_ms);

  std::unique_lock lock(mu_);
  auto h = hosts_.find(host_id);
  if (h == hosts_.end()) return refuse(404, "not_found");
  if (h->second.revoked) return refuse(410, "host_revoked");
  if (replay_of) {
    // The first request relayed with that id, signature and deadline included.
    if (auto first = originals_.find(*replay_of); first != originals_.end()) {
      req = first->second;
    } else if (auto relayed = relays_.find(*replay_of); relayed != relays_.end()) {
      req = relayed->second.request;
    } else {
      return refuse(404, "not_found");
    }
  }
  auto old = relays_.find(req.id);
  if (old != relays_.end() &&
      (old->second.state == RelayState::Queued || old->second.state == RelayState::Delivered)) {
    return refuse(409, "id_in_use");
  }
  if (replay_of) {
    // Sent as it was.
  } else if (in.signature == "good") {
    req.headers[std::string(contract::kSignatureHeader)] = contract::TunnelSignatureHeader(h->second.control_token, req);
  } else if (in.signature == "bad") {
    req.headers[std::string(contract::kSignatureHeader)] =
        contract::TunnelSignatureHeader(h->second.control_token + "-wrong", req);
  }
  // A request relayed again under an id keeps the first one with that id for replays.
  if (old != relays_.end()) originals_.try_emplace(req.id, std::move(old->second.request));
  relays_[req.id] = Relay{host_id, req, RelayState::Queued, std::nullopt};
  h->second.queue.push_back(req.id);
  changed_.notify_all();

  const std::string id = req.id;
  changed_.wait_for(lock, std::chrono::milliseconds(in.wait_ms), [&] {
    auto it = relays_.find(id);
    return stopping_ || it == relays_.end() || it->second.state == RelayState::Answered;
  });
  auto it = relays_.find(id);
  if (it == relays_.end() || it->second.state != RelayState::Answered) {
    if (it != relays_.end()) it->second.state = RelayState::Abandoned;
    Reply timeout = refuse(504, "timeout");
    (*timeout.json)["id"] = id;
    return timeout;
  }
  const contract::TunnelResponse& a = *it->second.answer;
  base::Json out = base::Json::object();
  out["id"] = id;
  out["status"] = a.status;
  base::Json headers = base::Json::object();
  for (const auto& [k, v] : a.headers) headers[k] = v;
  out["headers"] = std::move(headers);
  out["body"] = a.body ? base::Json(*a.body) : base::Json(nullptr);
  out["bodyText"] = a.body ? base::Json(lenientBase64(*a.body)) : base::Json(nullptr);
  // Answered relays are kept so that a second answer is refused with 410.
  return ok(std::move(out));
}

}  // namespace corvantis::devservice
