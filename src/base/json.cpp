/*
 * Reads and writes JSON in two forms: nlohmann ordered records, through ParseJson, DumpCompact and
 * DumpIndented, and Value trees that keep each number as its decimal text. Value::Parse first
 * tries QuickReader, a hand-written reader for simple text that skips plain string runs in blocks
 * of bytes. When it declines, the library's SAX parser reads the whole text again and feeds
 * Builder, which places each event into the innermost open container. Value writes itself back
 * through DumpTo, with objects in key order and strings through AppendJsonString. FromJson and
 * ToJson convert between the two forms.
 */
#include "base/json.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <fmt/format.h>

#include "base/text.h"

namespace corvantis::base {

Result<Json> ParseJson(std::string_view text) {
  // With exceptions off, the library returns a value marked discarded instead of throwing on bad
  // text; the null callback filters nothing.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid_json", "the text is not valid JSON");
  return j;
}

std::string DumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Same settings as DumpCompact except an indent of two, which also puts each member on its own
// line.
std::string DumpIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr size_t kMaxDepth = 1000;

// A SAX handler for the full parser: events arrive in text order, each scalar goes through place,
// and start and end events push and pop stack_. A false return from any handler stops the parse,
// which then reports failure.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  // The message Parse reports. It is set by parse_error or the depth check, and stays empty when a
  // handler such as binary stops the parse without one.
  std::string error;

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value::Bool(b)); }
  // Integers arrive already converted, so their text is rebuilt with to_string; an integer written
  // "-0" comes back as "0".
  bool number_integer(number_integer_t v) override { return put(Value::Number(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value::Number(std::to_string(v))); }
  // Fractions and exponents come with the token's own text, which is kept as is, so "1.10" stays
  // "1.10".
  bool number_float(number_float_t, const string_t& s) override { return put(Value::Number(s)); }
  bool string(string_t& s) override { return put(Value::String(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::MakeObject()); }
  // The key is held until the member's value arrives, because place needs it to name the slot.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::MakeArray()); }
  bool end_array() override { return close(); }
  // pos is the byte position the library gives for the error.
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    error = fmt::format("invalid JSON at byte {}", pos);
    return false;
  }

 private:
  // Inserts into the innermost open container (or sets the root); gives where it went.
  Value* place(Value v) {
    // No open container means this is the top-level value.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (top->IsArray()) {
      top->AsArray().push_back(std::move(v));
      return &top->AsArray().back();
    }
    // operator[] finds or creates the member; a repeated key overwrites the earlier value, so the
    // last one counts, as in QuickReader.
    auto& slot = top->AsObject()[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value v) {
    // With kMaxDepth containers already open, the next one is refused: 1000 nested brackets read,
    // 1001 do not.
    if (stack_.size() >= kMaxDepth) {
      error = "JSON nested too deeply";
      return false;
    }
    // The new container becomes the innermost. Only it grows until it closes, so a parent array
    // cannot reallocate while pointers lower in stack_ still point into it.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    // An end event follows its matching start, so there is an entry to pop.
    stack_.pop_back();
    return true;
  }

  // Open containers, outermost first; place inserts at the back one.
  std::vector<Value*> stack_;
  // Key of the member whose value comes next.
  std::string key_;
};

#if defined(__SSE2__) && defined(__GNUC__)
// The CPU check runs once, on the first call; initialising a function-local static is thread-safe.
bool wideScan() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// The first of [p, end) that is a quote, a backslash, a control character or a byte at
// or above 0x7f, looking 32 at a time; or where fewer than 32 are left.
__attribute__((target("avx2"))) const char* skipPlainWide(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i del = _mm256_set1_epi8(0x7f);
  const __m256i space = _mm256_set1_epi8(0x20);
  // Only whole 32-byte blocks are loaded, so no load reads past end.
  while (end - p >= 32) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // Signed, a byte at or above 0x80 is below 0x20 too.
    const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi8(space, w), _mm256_cmpeq_epi8(w, del)),
                                        _mm256_or_si256(_mm256_cmpeq_epi8(w, quote), _mm256_cmpeq_epi8(w, backslash)));
    // movemask gives one bit per byte, byte 0 lowest, so the lowest set bit marks the first hit: a
    // quote at byte 5 with nothing before it returns p + 5.
    if (const auto m = static_cast<uint32_t>(_mm256_movemask_epi8(hit)); m != 0) return p + std::countr_zero(m);
    p += 32;
  }
  return p;
}
#endif

// A quick reader for the common kind of JSON text: strings of printable ASCII with the
// short escapes, integers of up to 18 digits, the literals, lists and objects, not nested
// deeply. At anything else, valid or not (a fraction, a \u escape, a byte outside ASCII,
// an error), it gives up and the full parser reads the text from the start; so a text
// always reads as the full parser reads it.
class QuickReader {
 public:
  // p_ and end_ bound the text; the reader only moves p_ forward and never writes to the text.
  explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Any failure, including text left after the value, yields nothing and Value::Parse falls back.
  // A leading byte-order mark ends up there too, because no case takes its first byte.
  std::optional<Value> Read() {
    Value v;
    space();
    if (!value(v, 0)) return std::nullopt;
    space();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  // Lower than kMaxDepth, so moderately deep text is left to Builder: 300 nested lists are read
  // there.
  static constexpr int kQuickDepth = 200;

  // Only the four white-space characters JSON allows.
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // An exact prefix match. "truex" passes here and is refused later, where the caller expects a
  // comma, a bracket or the end.
  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // Chosen by the first byte; anything not named goes to number, which refuses what is not a digit
  // or minus.
  bool value(Value& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case 'n': return word("null");  // `out` is null already
      case 't':
        if (!word("true")) return false;
        out = Value::Bool(true);
        return true;
      case 'f':
        if (!word("false")) return false;
        out = Value::Bool(false);
        return true;
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value::String(std::move(s));
        return true;
      }
      // depth counts open containers; list and object check it.
      case '[': return list(out, depth + 1);
      case '{': return object(out, depth + 1);
      default: return number(out);
    }
  }

  // Whether any of eight bytes ends or breaks a plain run: a quote, a backslash, a
  // control character, or a byte at or above 0x7f.
  static bool special(const char* at) {
    // memcpy means the eight bytes need no alignment; callers make sure eight are left.
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    // Nonzero exactly when some byte of x is zero.
    const auto zero = [&](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    // The same trick against 0x20 flags a byte below 0x20; w & kHigh adds the bytes at or above
    // 0x80.
    const uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
    // Example: "abcdefg\"" XORed with eight quotes has a zero last byte, so zero() is nonzero and
    // the word counts as special.
    return (below | (w & kHigh) | zero(w ^ (kOnes * 0x7f)) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'))) != 0;
  }

  // Moves past the plain characters ahead: 16 at a time where SSE2 is there (32 where AVX2
  // is, once past the first 16), then 8.
  void skipPlain() {
#if defined(__SSE2__) && defined(__GNUC__)
    // This block is built only for GCC-compatible compilers with SSE2; elsewhere only the
    // eight-byte loop runs.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i space = _mm_set1_epi8(0x20);
    // The AVX2 scan is tried at most once per call; after it stops, the 16-byte loop takes what is
    // left.
    bool wide = false;
    while (end_ - p_ >= 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed, a byte at or above 0x80 is below 0x20 too.
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(w, space), _mm_cmpeq_epi8(w, del)),
                                       _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)));
      // Same one-bit-per-byte mask as the AVX2 scan; p_ lands on the first hit.
      if (const int m = _mm_movemask_epi8(hit); m != 0) {
        p_ += std::countr_zero(static_cast<unsigned>(m));
        return;
      }
      p_ += 16;
      // Past the first 16 (short strings end there), a long run: 32 at a time.
      if (!wide && end_ - p_ >= 32 && wideScan()) {
        p_ = skipPlainWide(p_, end_);
        wide = true;
      }
    }
#endif
    while (end_ - p_ >= 8 && !special(p_)) p_ += 8;
  }

  // Called with p_ on the opening quote; leaves p_ just past the closing quote. run marks the
  // start of the span not yet copied, so plain spans are copied whole.
  bool string(std::string& s) {
    ++p_;  // the opening quote
    const char* run = p_;
    for (;;) {
      // skipPlain may stop before the breaking byte, because the eight-byte test halts at the
      // start of the word that holds it. So each pass examines one byte and then loops.
      skipPlain();
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // With no escape seen, the string is a single span and is assigned in one step; "abc" is
        // copied once, when the closing quote is reached.
        if (s.empty()) {
          s.assign(run, static_cast<size_t>(p_ - run));
        } else {
          s.append(run, p_);
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        // The span before the backslash is copied before the escaped character is added.
        s.append(run, p_);
        if (end_ - p_ < 2) return false;
        char e = 0;
        switch (p_[1]) {
          case '"': e = '"'; break;
          case '\\': e = '\\'; break;
          case '/': e = '/'; break;
          case 'b': e = '\b'; break;
          case 'f': e = '\f'; break;
          case 'n': e = '\n'; break;
          case 'r': e = '\r'; break;
          case 't': e = '\t'; break;
          default: return false;
        }
        s += e;
        p_ += 2;
        run = p_;
        continue;
      }
      // Raw control bytes, 0x7f and any byte outside ASCII end the quick read; the full parser
      // then accepts a UTF-8 "é" and refuses a raw tab.
      if (c < 0x20 || c >= 0x7f) return false;
      // A plain byte that skipPlain left, such as one of the last few before the end, is stepped
      // over singly.
      ++p_;
    }
  }

  // An integer that fits in 18 digits, written back as the full parser writes it (which
  // only differs for "-0").
  bool number(Value& out) {
    // value has already checked that p_ is before the end.
    const char* start = p_;
    if (*p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const auto n = static_cast<size_t>(p_ - digits);
    // Refused: no digits ("-" or a letter), more than 18 digits (which sends
    // "-9223372036854775808" to the full parser), and a leading zero as in "01". Eighteen digits
    // stay below the int64 limit, so the full parser would also read these as integers.
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    // A fraction or exponent must go to the full parser, which keeps the token's own text.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    std::string text(start, p_);
    // Matches Builder, where the integer "-0" is read as 0 and written back as "0".
    if (text == "-0") text = "0";
    out = Value::Number(std::move(text));
    return true;
  }

  // Lists and objects are made in `out` and their members read in place: no member is
  // built elsewhere and moved in.
  bool list(Value& out, int depth) {
    // Beyond kQuickDepth, the whole text goes to the full parser, which applies kMaxDepth.
    if (depth > kQuickDepth) return false;
    ++p_;
    out = Value::MakeArray();
    Value::Array& a = out.AsArray();
    space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      space();
      // Each element starts as a null appended to the list and is read in place. The reference
      // stays valid because nothing else is appended to this list while the element is read.
      if (!value(a.emplace_back(), depth)) return false;
      space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      // A trailing comma, as in "[1,]", fails on the next pass, where value meets ']' and number
      // finds no digits.
      if (c != ',') return false;
    }
  }

  bool object(Value& out, int depth) {
    if (depth > kQuickDepth) return false;
    ++p_;
    out = Value::MakeObject();
    Value::Object& o = out.AsObject();
    space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // One key buffer is reused across members; clear empties it whether or not try_emplace moved
    // from it.
    std::string key;
    for (;;) {
      space();
      key.clear();
      // A key must be a string, so "{a:1}" fails here.
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      space();
      // A repeated key: the last one counts.
      const auto [at, fresh] = o.try_emplace(std::move(key));
      // With {"a":1,"a":2}, the slot holding 1 is reset to null and 2 is read into it, matching
      // Builder.
      if (!fresh) at->second = Value();
      if (!value(at->second, depth)) return false;
      space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}
// The text is stored unchecked; DumpTo writes it as is.
Value Value::Number(std::string text) {
  Value v;
  v.v_ = NumberBox{std::move(text)};
  return v;
}
// The text comes from to_string, so -5 becomes "-5".
Value Value::Integer(int64_t i) { return Number(std::to_string(i)); }
Value Value::String(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}
Value Value::MakeArray(Array a) {
  Value v;
  // Containers live behind unique_ptr, which is why copying goes through the hand-written
  // operator= below.
  v.v_ = std::make_unique<Array>(std::move(a));
  return v;
}
Value Value::MakeObject(Object o) {
  Value v;
  v.v_ = std::make_unique<Object>(std::move(o));
  return v;
}

// v_ starts as null, and operator= replaces it.
Value::Value(const Value& o) { *this = o; }

// A deep copy: containers are copied element by element through this same operator, so nested
// arrays and objects are duplicated, not shared.
Value& Value::operator=(const Value& o) {
  if (this == &o) return *this;
  switch (o.kind()) {
    case Kind::Null: v_ = std::monostate{}; break;
    case Kind::Bool: v_ = o.AsBool(); break;
    case Kind::Number: v_ = NumberBox{o.NumberText()}; break;
    case Kind::String: v_ = o.AsString(); break;
    case Kind::Array: v_ = std::make_unique<Array>(o.AsArray()); break;
    case Kind::Object: v_ = std::make_unique<Object>(o.AsObject()); break;
  }
  return *this;
}

// Numbers compare by text, so "1.0" and "1" differ; arrays and objects use the container's ==,
// which calls this for each element.
bool Value::operator==(const Value& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return AsBool() == o.AsBool();
    case Kind::Number: return NumberText() == o.NumberText();
    case Kind::String: return AsString() == o.AsString();
    case Kind::Array: return AsArray() == o.AsArray();
    case Kind::Object: return AsObject() == o.AsObject();
  }
  return false;
}

Result<Value> Value::Parse(std::string_view text) {
  // If QuickReader declines, the full parser reads the text again from the start into a fresh
  // Builder; nothing the quick read built is kept.
  if (auto quick = QuickReader(text).Read()) return std::move(*quick);
  Builder b;
  // strict requires the value to end the input, so "{} {}" fails.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  // An empty error means a handler stopped the parse without a message, so a general one is used.
  if (!ok) return Fail("invalid_json", b.error.empty() ? "invalid JSON" : b.error);
  return std::move(b.root);
}

// Discarded and binary values become null.
Value Value::FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return Value();
    case Json::value_t::boolean: return Bool(j.get<bool>());
    case Json::value_t::number_integer: return Number(std::to_string(j.get<int64_t>()));
    case Json::value_t::number_unsigned: return Number(std::to_string(j.get<uint64_t>()));
    // A float's text is the library's dump of the double, not the original token, so "1.10" comes
    // back as "1.1".
    case Json::value_t::number_float: return Number(j.dump());
    case Json::value_t::string: return String(j.get<std::string>());
    case Json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(FromJson(e));
      return MakeArray(std::move(a));
    }
    case Json::value_t::object: {
      Object o;
      // Members go into a std::map, so the record's member order becomes ascending key order.
      for (const auto& [k, e] : j.items()) o[k] = FromJson(e);
      return MakeObject(std::move(o));
    }
    case Json::value_t::binary: return Value();
  }
  return Value();
}

Json Value::ToJson() const {
  switch (kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return AsBool();
    case Kind::Number: {
      const std::string& t = NumberText();
      const char* end = t.data() + t.size();
      int64_t i;
      // Text that is wholly an int64 returns as one; "1.5" fails here because parsing stops at
      // '.', leaving p short of end.
      if (auto [p, ec] = std::from_chars(t.data(), end, i); ec == std::errc() && p == end) return i;
      uint64_t u;
      // Integers above INT64_MAX, such as 18446744073709551615, fail the first test and fit here.
      if (auto [p, ec] = std::from_chars(t.data(), end, u); ec == std::errc() && p == end) return u;
      // Anything else is read as a double; d starts at 0, and that is what is returned if
      // from_chars reads nothing.
      double d = 0;
      std::from_chars(t.data(), end, d);
      return d;
    }
    case Kind::String: return AsString();
    case Kind::Array: {
      Json a = Json::array();
      for (const auto& e : AsArray()) a.push_back(e.ToJson());
      return a;
    }
    case Kind::Object: {
      Json o = Json::object();
      for (const auto& [k, e] : AsObject()) o[k] = e.ToJson();
      return o;
    }
  }
  return nullptr;
}

const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const auto& o = AsObject();
  // The map's comparator is not transparent, so the key is copied into a std::string for the
  // lookup.
  auto it = o.find(std::string(key));
  return it == o.end() ? nullptr : &it->second;
}

std::string Value::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

// Appends without white space; numbers are written as their stored text, and object members come
// out in ascending key order with keys escaped like strings.
void Value::DumpTo(std::string& out) const {
  switch (kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += AsBool() ? "true" : "false"; break;
    case Kind::Number: out += NumberText(); break;
    case Kind::String: AppendJsonString(out, AsString()); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : AsArray()) {
        if (!first) out += ',';
        first = false;
        e.DumpTo(out);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : AsObject()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, k);
        out += ':';
        e.DumpTo(out);
      }
      out += '}';
      break;
    }
  }
}

// ASCII bytes are handled one at a time; other bytes go to DecodeRune from base/text.h.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            // Printable ASCII, including < and &, and 0x7f are written as they are.
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // Only the one-byte case is replaced; a longer sequence is copied unchanged, so U+2028 is
    // written raw, not escaped.
    if (r.len == 1) {
      out += "\xef\xbf\xbd";  // U+FFFD for a byte that is not valid UTF-8
    } else {
      out.append(s.substr(i, r.len));
    }
    // i moves past every byte of the decoded sequence.
    i += r.len;
  }
  out += '"';
}

}  // namespace corvantis::base
