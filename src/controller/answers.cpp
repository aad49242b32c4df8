#include "controller/answers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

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

// The wide decoder: 32 characters of the standard alphabet to 24 bytes at once, with
// AVX2 where the processor has it. It stops before the first 32 that hold anything else
// ("-", "_", padding, a line break), which the character-wise reading above handles.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANTIS_WIDE_BASE64 1
constexpr size_t kWideSpare = 8;  // each 32 characters are stored as 32 bytes, 24 of them data

bool wideBase64() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Decodes whole runs of 32 from `in` (at least 32 long) into `out`; gives how many
// characters were read, a multiple of 32.
__attribute__((target("avx2"))) size_t decodeWide(const unsigned char* in, size_t n, char* out) {
  // Each character's low and high nibble pick two bit sets that share a bit only when the
  // character is outside A-Z a-z 0-9 + /.
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a character to get its value, by its high nibble ("/" apart).
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                           -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  // The four 6-bit values of each group joined into 24 bits, then the 3 bytes of each
  // group packed to the front of each half, and the halves side by side.
  const __m256i joinPairs = _mm256_set1_epi32(0x01400140);
  const __m256i joinGroups = _mm256_set1_epi32(0x00011000);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                        9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(str, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq2F = _mm256_cmpeq_epi8(str, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
    const __m256i values = _mm256_add_epi8(str, roll);
    const __m256i joined = _mm256_madd_epi16(_mm256_maddubs_epi16(values, joinPairs), joinGroups);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(joined, pack), halves);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 4 * 3), bytes);
  }
  return i;
}
#else
#define CORVANTIS_WIDE_BASE64 0
constexpr size_t kWideSpare = 0;
#endif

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
  std::string out;
  lenientBase64(text, out);
  return out;
}

void lenientBase64(std::string_view text, std::string& out) {
  out.clear();  // nothing of the old text is kept when the room grows
  // Room for every whole group, the last partial one, and the spare bytes the wide
  // decoder writes past its 24.
  out.resize_and_overwrite(text.size() / 4 * 3 + 3 + kWideSpare, [&](char* const begin, size_t) {
    char* o = begin;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    uint32_t acc = 0;
    int have = 0;
    for (size_t i = 0; i < n;) {
      // Whole groups on a group boundary, the usual case: 32 characters at once while all
      // are of the standard alphabet, then four at once.
      if (have == 0) {
#if CORVANTIS_WIDE_BASE64
        if (n - i >= 32 && wideBase64()) {
          const size_t done = decodeWide(p + i, n - i, o);
          i += done;
          o += done / 4 * 3;
        }
#endif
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
    return static_cast<size_t>(o - begin);
  });
}

}  // namespace corvantis::controller
