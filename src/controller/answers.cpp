#include "controller/answers.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/base64.h"

namespace corvantis::controller {
namespace {

// A rejection is kept as two links under the error callers see (code and message):
// one whose code is the status in decimal and whose message is the session id, wrapping
// this marker.
const base::Sentinel kRejectionMark{"rejection", "rejection"};

bool encodable(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::number_float: return std::isfinite(j.get<double>());
    case base::Json::value_t::array:
    case base::Json::value_t::object:
      for (const auto& e : j) {
        if (!encodable(e)) return false;
      }
      return true;
    case base::Json::value_t::binary:
    case base::Json::value_t::discarded: return false;
    default: return true;
  }
}

contract::TunnelResponse jsonAnswer(int64_t status, const std::string& json) {
  contract::TunnelResponse r;
  r.status = status;
  r.headers.emplace("content-type", "application/json");
  r.body = base::Base64Encode(json, base::B64::Std);
  return r;
}

constexpr std::array<int8_t, 256> kLenient = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < a.size(); ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
  t['-'] = 62;
  t['_'] = 63;
  return t;
}();

}  // namespace

base::Error reject(int64_t status, std::string code, std::string sessionID) {
  base::Error link = base::Error::WithCause(std::to_string(status), std::move(sessionID), base::Error(kRejectionMark));
  std::string message = code;
  return base::Error::WithCause(std::move(code), std::move(message), link);
}

std::optional<rejection> asRejection(const base::Error& e) {
  for (const base::Error* p = &e; p != nullptr; p = p->cause()) {
    const base::Error* link = p->cause();
    if (link == nullptr || link->cause() == nullptr || link->cause()->kind() != &kRejectionMark) continue;
    rejection r{0, p->code(), link->message()};
    const std::string& s = link->code();
    std::from_chars(s.data(), s.data() + s.size(), r.status);
    return r;
  }
  return std::nullopt;
}

base::Json refusalBody(std::string_view code, std::string_view sessionID) {
  base::Json j = base::Json::object();
  j["code"] = std::string(code);
  if (!sessionID.empty()) j["session_id"] = std::string(sessionID);
  return j;
}

contract::TunnelResponse respond(int64_t status, const base::Json& value) {
  if (!encodable(value)) return refuse(500, "controller_error");
  return jsonAnswer(status, base::DumpCompact(value));
}

contract::TunnelResponse respond(int64_t status, const base::Value& value) { return jsonAnswer(status, value.Dump()); }

contract::TunnelResponse respond(int64_t status) {
  contract::TunnelResponse r;
  r.status = status;
  return r;
}

contract::TunnelResponse refuse(int64_t status, std::string_view code, std::string_view sessionID) {
  return respond(status, refusalBody(code, sessionID));
}

std::string header(const std::map<std::string, std::string>& headers, std::string_view name) {
  const std::string* v = findHeader(headers, name);
  return v != nullptr ? *v : std::string();
}

const std::string* findHeader(const std::map<std::string, std::string>& headers, std::string_view name) {
  // Relayed header maps hold a handful of keys: a walk finds the exact key without
  // making a text of the name to look it up.
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      char c = k[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return &v;
  }
  return nullptr;
}

std::string lenientBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint32_t acc = 0;
  int have = 0;
  for (size_t i = 0; i < n;) {
    // Four alphabet characters on a group boundary, the usual case, at once.
    if (have == 0) {
      while (i + 4 <= n) {
        const int8_t a = kLenient[p[i]], b = kLenient[p[i + 1]], c = kLenient[p[i + 2]], d = kLenient[p[i + 3]];
        if ((a | b | c | d) < 0) break;
        const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                           static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
        o[0] = static_cast<char>((v >> 16) & 0xff);
        o[1] = static_cast<char>((v >> 8) & 0xff);
        o[2] = static_cast<char>(v & 0xff);
        o += 3;
        i += 4;
      }
      if (i == n) break;
    }
    const int8_t v = kLenient[p[i++]];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      *o++ = static_cast<char>((acc >> 16) & 0xff);
      *o++ = static_cast<char>((acc >> 8) & 0xff);
      *o++ = static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // A last group of 2 or 3 characters gives 1 or 2 bytes; a lone last character is dropped.
  if (have == 2) {
    *o++ = static_cast<char>((acc >> 4) & 0xff);
  } else if (have == 3) {
    *o++ = static_cast<char>((acc >> 10) & 0xff);
    *o++ = static_cast<char>((acc >> 2) & 0xff);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace corvantis::controller
