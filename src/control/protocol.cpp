/*
 * Builds and reads the control protocol's JSON lines. ParseRequest checks each request at the
 * host, and DecodeIncoming reads responses and events at the client. The Encode functions write
 * the opposite directions. LineSplitter cuts the byte stream into lines before either parser sees
 * them, and is the only part that keeps state between calls: the bytes of an unfinished line.
 * ParseAddress takes apart the server address a pair request may carry, and NewToken makes the
 * random control token.
 */
#include "control/protocol.h"

#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"
#include "control/errors.h"

namespace corvantis::control {
namespace {

// The code points Unicode marks as white space, from tab through carriage return to the
// ideographic space.
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Trims white space (Unicode's, not only ASCII's) from both ends.
std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s, 0);
    // Leading trimming stops at the first code point that is not white space.
    if (!isUnicodeSpace(r.cp) || (r.cp == 0xfffd && r.len == 1)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // Find where the last code point starts (at most 4 bytes back).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    // Backs up over continuation bytes (10xxxxxx), at most three, to the lead byte. For "a"
    // followed by U+3000 (E3 80 80), start moves back to E3 and the decoded length 3 reaches the
    // end, so the space is removed. A sequence that does not end exactly at the end stops
    // trimming.
    base::Rune r = base::DecodeRune(s, start);
    if (start + r.len != s.size() || !isUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

// Only JSON integers within int64 are accepted. 1.0 or 9223372036854775808 give nothing.
std::optional<int64_t> readID(const base::Json& obj) {
  auto it = obj.find("id");
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

// A member the op may carry: absent is fine, present must be a JSON string.
enum class Member { Absent, Text, Wrong };
Member readText(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Member::Absent;
  if (!it->is_string()) return Member::Wrong;
  out = it->get<std::string>();
  return Member::Text;
}

bool httpAddress(std::string_view s) {
  if (s.size() > kMaxServerBytes) return false;
  auto a = ParseAddress(s);
  return a && (a->Scheme == "http" || a->Scheme == "https") && !a->Hostname.empty();
}

bool knownOp(std::string_view op) {
  return op == kOpHello || op == kOpStatus || op == kOpWatch || op == kOpPair || op == kOpCancelPair ||
         op == kOpUnpair || op == kOpShutdown;
}

}  // namespace

// id and op are always written; the other members only when non-empty. A hello with an empty Token
// is therefore sent without one, and ParseRequest refuses it.
std::string EncodeRequest(const Request& r) {
  base::Json j = base::Json::object();
  j["id"] = r.ID;
  j["op"] = r.Op;
  if (!r.Token.empty()) j["token"] = r.Token;
  if (!r.Client.empty()) j["client"] = r.Client;
  if (!r.Server.empty()) j["server"] = r.Server;
  if (!r.Name.empty()) j["name"] = r.Name;
  return base::DumpCompact(j);
}

// The order of the checks decides the reply's id. A line that is not an object gives
// kErrNotObject, and a bad id gives kErrMalformed, both without an id. Every later failure carries
// the id so the client can match the reply.
std::expected<Request, LineError> ParseRequest(std::string_view line) {
  auto parsed = base::ParseJson(line);
  if (!parsed || !parsed->is_object()) return std::unexpected(LineError{std::nullopt, base::Error(kErrNotObject)});
  const base::Json& obj = *parsed;
  const auto id = readID(obj);
  if (!id) return std::unexpected(LineError{std::nullopt, base::Error(kErrMalformed)});
  const auto malformed = std::unexpected(LineError{id, base::Error(kErrMalformed)});

  Request r;
  r.ID = *id;
  // Members belonging to other ops are never read.
  if (readText(obj, "op", r.Op) != Member::Text || !knownOp(r.Op)) return malformed;

  if (r.Op == kOpHello) {
    // The token limit is in bytes and the client limit in code points, so 64 three-byte characters
    // (192 bytes) pass as a client.
    if (readText(obj, "token", r.Token) != Member::Text || r.Token.size() > kMaxTokenBytes) return malformed;
    if (readText(obj, "client", r.Client) != Member::Text || base::CodePoints(r.Client) > kMaxClientChars) {
      return malformed;
    }
  } else if (r.Op == kOpPair) {
    // The server is optional, but when present it must be an http or https address with a host.
    switch (readText(obj, "server", r.Server)) {
      case Member::Wrong:
        return malformed;
      case Member::Text:
        if (!httpAddress(r.Server)) return malformed;
        break;
      case Member::Absent:
        break;
    }
    std::string name;
    switch (readText(obj, "name", name)) {
      case Member::Wrong:
        return malformed;
      case Member::Text:
        // The name is trimmed before the checks, so "  " is refused as empty and the trimmed form
        // is what gets stored.
        r.Name = trimUnicodeSpace(name);
        if (r.Name.empty() || base::CodePoints(r.Name) > kMaxNameChars) return malformed;
        break;
      case Member::Absent:
        break;
    }
  }
  return r;
}

// A request without an id gets an id member that is null, not one left out.
std::string EncodeResult(std::optional<int64_t> id, const base::Json& result) {
  base::Json j = base::Json::object();
  j["id"] = id ? base::Json(*id) : base::Json(nullptr);
  j["ok"] = true;
  j["result"] = result;
  return base::DumpCompact(j);
}

std::string EncodeError(std::optional<int64_t> id, const base::Error& err) {
  base::Json j = base::Json::object();
  j["id"] = id ? base::Json(*id) : base::Json(nullptr);
  j["ok"] = false;
  base::Json e = base::Json::object();
  e["code"] = err.code();
  e["message"] = err.message();
  j["error"] = std::move(e);
  return base::DumpCompact(j);
}

std::string EncodeStatusEvent(const Status& s) {
  base::Json j = base::Json::object();
  j["event"] = "status";
  j["status"] = StatusToJson(s);
  return base::DumpCompact(j);
}

// An absent or null member leaves its field at the default; a present member of the wrong type
// rejects the whole line. For {"event":"status","status":{…}}, ID stays empty and OK false.
std::optional<Incoming> DecodeIncoming(std::string_view line) {
  auto parsed = base::ParseJson(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& obj = *parsed;
  Incoming in;
  auto present = [&](const char* key) -> const base::Json* {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  };
  if (const auto* id = present("id")) {
    if (!id->is_number_integer()) return std::nullopt;
    if (id->is_number_unsigned() && id->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    in.ID = id->get<int64_t>();
  }
  if (const auto* ok = present("ok")) {
    if (!ok->is_boolean()) return std::nullopt;
    in.OK = ok->get<bool>();
  }
  if (const auto* r = present("result")) in.Result = *r;
  if (const auto* e = present("error")) {
    if (!e->is_object()) return std::nullopt;
    std::string code, message;
    auto c = e->find("code");
    auto m = e->find("message");
    // Inside error, code and message may each be absent or null, which gives an empty string;
    // otherwise each must be a string.
    if (c != e->end() && !c->is_null()) {
      if (!c->is_string()) return std::nullopt;
      code = c->get<std::string>();
    }
    if (m != e->end() && !m->is_null()) {
      if (!m->is_string()) return std::nullopt;
      message = m->get<std::string>();
    }
    in.Error = base::Error(std::move(code), std::move(message));
  }
  if (const auto* ev = present("event")) {
    if (!ev->is_string()) return std::nullopt;
    in.Event = ev->get<std::string>();
  }
  if (const auto* st = present("status")) in.Status = *st;
  return in;
}

// A line with nothing pending is passed as a view into data; otherwise it is the joined pending_.
// Either view is valid only during onLine. With a cap of 4: Feed("ab") holds "ab"; Feed("c\nxyz")
// delivers "abc", holds "xyz" and returns More.
LineSplitter::Outcome LineSplitter::Feed(std::string_view data,
                                         const std::function<bool(std::string_view)>& onLine) {
  size_t start = 0;
  for (;;) {
    const size_t lf = data.find('\n', start);
    if (lf == std::string_view::npos) {
      pending_.append(data.substr(start));
      // The unfinished line is checked as it builds up, so a stream without line feeds is caught
      // after at most one chunk beyond the cap.
      if (max_ != 0 && pending_.size() > max_) return Outcome::TooLong;
      return Outcome::More;
    }
    std::string_view piece = data.substr(start, lf - start);
    std::string_view line = piece;
    if (!pending_.empty()) {
      pending_.append(piece);
      line = pending_;
    }
    if (max_ != 0 && line.size() > max_) return Outcome::TooLong;
    const bool go = onLine(line);
    // On Stopped, any bytes after that line in data are dropped, not kept for the next Feed.
    pending_.clear();
    if (!go) return Outcome::Stopped;
    start = lf + 1;
  }
}

std::optional<Address> ParseAddress(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Address a;
  a.Scheme = base::ToLowerASCII(text.substr(0, colon));
  for (size_t i = 0; i < a.Scheme.size(); ++i) {
    const char c = a.Scheme[i];
    const bool letter = c >= 'a' && c <= 'z';
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    if (std::string_view(" \"<>\\^`{|}").find(c) != std::string_view::npos) return std::nullopt;
  }
  std::string_view hostname = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostname = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    hostname = authority.substr(0, pc);
    port = authority.substr(pc + 1);
    if (hostname.find(':') != std::string_view::npos) return std::nullopt;
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  a.Host = authority;
  a.Hostname = hostname;
  return a;
}

// 32 bytes in unpadded base64url are 43 characters, well under kMaxTokenBytes.
base::Result<std::string> NewToken() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Fail(bytes.error());
  return base::Base64Encode(*bytes, base::B64::RawURL);
}

}  // namespace corvantis::control
