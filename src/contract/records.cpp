/*
 * Converts each protocol record to and from JSON, with one ToJson and one FromJson per record
 * spelling the same member names. Writing builds a new object per call and nests inner records
 * through their own ToJson; reading goes through an ObjectReader, with Sub and readSub for inner
 * records. Unset optional strings travel as null, and a few members, such as issue, wakeTarget,
 * inputOrigins and account, are left out when empty or unset.
 */
#include "contract/records.h"

#include "contract/decode.h"

namespace corvantis::contract {
namespace {

// An unset value is written as an explicit null rather than left out, so the member is always
// present.
base::Json strOrNull(const std::optional<std::string>& s) { return s ? base::Json(*s) : base::Json(nullptr); }

// An empty map still gives an empty object, never null.
base::Json strMap(const std::map<std::string, std::string>& m) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Reads into a fresh record and engages `out` only when the read succeeds, so a failing nested
// object leaves `out` as it was.
template <typename T>
base::Status readSub(const base::Json& j, std::optional<T>& out) {
  T v;
  if (auto s = FromJson(j, v); !s) return s;
  out = std::move(v);
  return base::Ok();
}

}  // namespace

base::Json ToJson(const PairStartInput& v) {
  base::Json j = base::Json::object();
  j["protocol"] = v.protocol;
  j["publicKey"] = v.publicKey;
  j["name"] = v.name;
  j["platform"] = v.platform;
  j["version"] = v.version;
  return j;
}

base::Json ToJson(const PairStartOutput& v) {
  base::Json j = base::Json::object();
  j["pairingId"] = v.pairingId;
  j["userCode"] = v.userCode;
  j["verificationUrl"] = v.verificationUrl;
  j["expiresAt"] = v.expiresAt;
  j["interval"] = v.interval;
  return j;
}

base::Json ToJson(const PairClaimOutput& v) {
  base::Json j = base::Json::object();
  j["hostId"] = v.hostId;
  j["controlToken"] = v.controlToken;
  j["robloxUserId"] = v.robloxUserId;
  return j;
}

base::Json ToJson(const TokenOutput& v) {
  base::Json j = base::Json::object();
  j["access_token"] = v.access_token;
  j["token_type"] = v.token_type;
  j["expires_in"] = v.expires_in;
  return j;
}

base::Json ToJson(const HelloStudio& v) {
  base::Json j = base::Json::object();
  j["available"] = v.available;
  j["robloxUserId"] = strOrNull(v.robloxUserId);
  // issue is left out when empty, while robloxUserId is always written, as null when unset.
  if (!v.issue.empty()) j["issue"] = v.issue;
  return j;
}

base::Json ToJson(const HelloInput& v) {
  base::Json j = base::Json::object();
  j["protocol"] = v.protocol;
  j["version"] = v.version;
  // capabilities is always a list, [] when there are none.
  j["capabilities"] = base::Json::array();
  for (const auto& c : v.capabilities) j["capabilities"].push_back(c);
  if (!v.wakeTarget.empty()) j["wakeTarget"] = v.wakeTarget;
  j["studio"] = ToJson(v.studio);
  return j;
}

base::Json ToJson(const PinnedStudio& v) {
  base::Json j = base::Json::object();
  j["name"] = v.name;
  j["iconUrl"] = strOrNull(v.iconUrl);
  return j;
}

base::Json ToJson(const HelloAccount& v) {
  base::Json j = base::Json::object();
  j["handle"] = strOrNull(v.handle);
  j["displayName"] = strOrNull(v.displayName);
  j["avatarUrl"] = strOrNull(v.avatarUrl);
  j["robloxName"] = strOrNull(v.robloxName);
  // An unset studio is written as null, the same as the optional strings.
  j["studio"] = v.studio ? ToJson(*v.studio) : base::Json(nullptr);
  return j;
}

base::Json ToJson(const HelloOutput& v) {
  base::Json j = base::Json::object();
  j["hostId"] = v.hostId;
  j["protocol"] = v.protocol;
  // An unset list is left out, while an empty one is written as []; FromJson keeps the two apart.
  if (v.inputOrigins) {
    j["inputOrigins"] = base::Json::array();
    for (const auto& o : *v.inputOrigins) j["inputOrigins"].push_back(o);
  }
  if (v.account) j["account"] = ToJson(*v.account);
  return j;
}

base::Json ToJson(const TunnelRequest& v) {
  base::Json j = base::Json::object();
  j["id"] = v.id;
  j["method"] = v.method;
  j["path"] = v.path;
  j["headers"] = strMap(v.headers);
  // A missing body is null, which keeps it apart from an empty body written as "".
  j["body"] = strOrNull(v.body);
  j["deadline"] = v.deadline;
  return j;
}

base::Json ToJson(const TunnelPoll& v) {
  base::Json j = base::Json::object();
  j["requests"] = base::Json::array();
  for (const auto& r : v.requests) j["requests"].push_back(ToJson(r));
  return j;
}

base::Json ToJson(const TunnelResponse& v) {
  base::Json j = base::Json::object();
  j["status"] = v.status;
  j["headers"] = strMap(v.headers);
  j["body"] = strOrNull(v.body);
  return j;
}

base::Json ToJson(const ErrorBody& v) {
  base::Json j = base::Json::object();
  j["code"] = v.code;
  return j;
}

base::Json ToJson(const AssertionBody& v) {
  base::Json j = base::Json::object();
  j["assertion"] = v.assertion;
  return j;
}

base::Json ToJson(const TokenInput& v) {
  base::Json j = base::Json::object();
  j["assertion"] = v.assertion;
  j["grant_type"] = v.grant_type;
  return j;
}

// Each member is read in turn; after the first failure the rest are skipped and Done returns that
// failure.
base::Status FromJson(const base::Json& j, PairStartInput& v) {
  ObjectReader r(j);
  r.Int("protocol", v.protocol);
  r.Str("publicKey", v.publicKey);
  r.Str("name", v.name);
  r.Str("platform", v.platform);
  r.Str("version", v.version);
  return r.Done();
}

base::Status FromJson(const base::Json& j, PairStartOutput& v) {
  ObjectReader r(j);
  r.Str("pairingId", v.pairingId);
  r.Str("userCode", v.userCode);
  r.Str("verificationUrl", v.verificationUrl);
  r.Str("expiresAt", v.expiresAt);
  r.Int("interval", v.interval);
  return r.Done();
}

base::Status FromJson(const base::Json& j, PairClaimOutput& v) {
  ObjectReader r(j);
  r.Str("hostId", v.hostId);
  r.Str("controlToken", v.controlToken);
  r.Str("robloxUserId", v.robloxUserId);
  return r.Done();
}

// Reading matches names without regard to case only, so these underscored names must arrive
// spelled as they are.
base::Status FromJson(const base::Json& j, TokenOutput& v) {
  ObjectReader r(j);
  r.Str("access_token", v.access_token);
  r.Str("token_type", v.token_type);
  r.Int("expires_in", v.expires_in);
  return r.Done();
}

base::Status FromJson(const base::Json& j, HelloStudio& v) {
  ObjectReader r(j);
  r.Bool("available", v.available);
  r.OptStr("robloxUserId", v.robloxUserId);
  r.Str("issue", v.issue);
  return r.Done();
}

base::Status FromJson(const base::Json& j, HelloInput& v) {
  ObjectReader r(j);
  r.Int("protocol", v.protocol);
  r.Str("version", v.version);
  r.StrList("capabilities", v.capabilities);
  r.Str("wakeTarget", v.wakeTarget);
  // studio is not optional: when the member is absent or null, read is never called and v.studio
  // keeps what it held.
  r.Sub("studio", [&](const base::Json& s) { return FromJson(s, v.studio); });
  return r.Done();
}

base::Status FromJson(const base::Json& j, PinnedStudio& v) {
  ObjectReader r(j);
  r.Str("name", v.name);
  r.OptStr("iconUrl", v.iconUrl);
  return r.Done();
}

base::Status FromJson(const base::Json& j, HelloAccount& v) {
  ObjectReader r(j);
  r.OptStr("handle", v.handle);
  r.OptStr("displayName", v.displayName);
  r.OptStr("avatarUrl", v.avatarUrl);
  r.OptStr("robloxName", v.robloxName);
  // readSub engages v.studio only when the member is present, not null, and read without failing.
  r.Sub("studio", [&](const base::Json& s) { return readSub(s, v.studio); });
  return r.Done();
}

base::Status FromJson(const base::Json& j, HelloOutput& v) {
  ObjectReader r(j);
  r.Str("hostId", v.hostId);
  r.Int("protocol", v.protocol);
  // Present and not null engages inputOrigins even with an empty list; absent or null leaves it
  // unset.
  if (const base::Json* o = r.Find("inputOrigins"); o != nullptr && !o->is_null()) {
    std::vector<std::string> origins;
    r.StrList("inputOrigins", origins);
    v.inputOrigins = std::move(origins);
  }
  r.Sub("account", [&](const base::Json& s) { return readSub(s, v.account); });
  return r.Done();
}

base::Status FromJson(const base::Json& j, TunnelRequest& v) {
  ObjectReader r(j);
  r.Str("id", v.id);
  r.Str("method", v.method);
  r.Str("path", v.path);
  r.StrMap("headers", v.headers);
  r.OptStr("body", v.body);
  r.Str("deadline", v.deadline);
  return r.Done();
}

base::Status FromJson(const base::Json& j, TunnelPoll& v) {
  ObjectReader r(j);
  // Read by hand because ObjectReader has no list of records.
  const base::Json* list = r.Find("requests");
  if (list != nullptr && !list->is_null()) {
    // A value other than a list or null fails the whole record.
    if (!list->is_array()) return base::Fail("invalid_json", "member requests is not a list");
    std::vector<TunnelRequest> out;
    out.reserve(list->size());
    for (const auto& e : *list) {
      TunnelRequest req;
      // A null entry becomes a default request rather than being dropped, so entries keep their
      // positions.
      if (!e.is_null()) {
        // The first bad entry ends the read, its failure prefixed with the member name; v.requests
        // then stays as it was.
        if (auto s = FromJson(e, req); !s) return base::Fail(base::Error::Wrap("member requests", s.error()));
      }
      out.push_back(std::move(req));
    }
    v.requests = std::move(out);
  }
  // Done still reports whether the value was an object at all.
  return r.Done();
}

base::Status FromJson(const base::Json& j, TunnelResponse& v) {
  ObjectReader r(j);
  r.Int("status", v.status);
  r.StrMap("headers", v.headers);
  r.OptStr("body", v.body);
  return r.Done();
}

base::Status FromJson(const base::Json& j, ErrorBody& v) {
  ObjectReader r(j);
  r.Str("code", v.code);
  return r.Done();
}

base::Status FromJson(const base::Json& j, AssertionBody& v) {
  ObjectReader r(j);
  r.Str("assertion", v.assertion);
  return r.Done();
}

base::Status FromJson(const base::Json& j, TokenInput& v) {
  ObjectReader r(j);
  r.Str("assertion", v.assertion);
  r.Str("grant_type", v.grant_type);
  return r.Done();
}

}  // namespace corvantis::contract
