/*
 * Runs chunks of the small language in two passes. Reader parses the whole text into Statements,
 * moving a cursor over a string_view, and only when all of it parses does RunLuau walk the
 * statements, collecting wait durations and printed text. Nothing is evaluated while reading, so a
 * bad statement anywhere means nothing runs. Values keep the text they were written with, and that
 * text is what print, return and error show.
 */
#include "luau.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace fakestudio {

namespace {

// A value of the small language: `text` is what print shows.
struct Value {
  // Set only for number literals, which are the only values wait accepts.
  bool isNumber = false;
  // Numbers keep their spelling, so print(1e3) shows "1e3". Strings are held without quotes and
  // with escapes resolved; true, false and nil hold their word.
  std::string text;
};

struct Statement {
  enum class Kind { Wait, Print, Error, Return } kind;
  std::optional<Value> value;  // nothing for a bare `return`
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

class Reader {
 public:
  explicit Reader(std::string_view code) : s_(code) {}

  // The whole chunk as statements, or nothing when any of it is not of the small language.
  std::optional<std::vector<Statement>> Chunk() {
    std::vector<Statement> out;
    // Semicolons and blanks both separate statements and may repeat, so "print(1);; print(2)" and
    // "print(1) print(2)" each give two statements.
    for (;;) {
      while (i_ < s_.size() && (isBlank(s_[i_]) || s_[i_] == ';')) ++i_;
      if (i_ == s_.size()) return out;
      std::optional<Statement> st = statement();
      if (!st) return std::nullopt;
      out.push_back(std::move(*st));
    }
  }

 private:
  void blanks() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }

  bool punct(char c) {
    blanks();
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  std::string_view name() {
    blanks();
    const size_t start = i_;
    // No name starting here gives an empty view, which matches no keyword, so the caller refuses
    // it; blanks before it are still consumed.
    if (i_ == s_.size() || !isNameStart(s_[i_])) return {};
    while (i_ < s_.size() && isNameChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  std::optional<Statement> statement() {
    std::string_view n = name();
    if (n == "task") {
      // Blanks may stand around the dot, as in "task . wait(1)", because punct and name skip them.
      if (!punct('.') || name() != "wait") return std::nullopt;
      n = "wait";
    }
    if (n == "return") {
      // A bare `return` when no value follows.
      blanks();
      // value() may move the cursor even when it fails: in "return\nprint(1)" it reads "print" as
      // a name. Going back to `at` lets the next statement start at print, which gives a bare
      // return followed by a print that is read but not run.
      const size_t at = i_;
      if (std::optional<Value> v = value()) return Statement{Statement::Kind::Return, std::move(v)};
      i_ = at;
      return Statement{Statement::Kind::Return, std::nullopt};
    }
    Statement::Kind kind;
    if (n == "wait") {
      kind = Statement::Kind::Wait;
    } else if (n == "print") {
      kind = Statement::Kind::Print;
    } else if (n == "error") {
      kind = Statement::Kind::Error;
    } else {
      return std::nullopt;
    }
    if (!punct('(')) return std::nullopt;
    std::optional<Value> v = value();
    if (!v || !punct(')')) return std::nullopt;
    // print and error take any value, but wait refuses a string or word, e.g. wait("1").
    if (kind == Statement::Kind::Wait && !v->isNumber) return std::nullopt;
    return Statement{kind, std::move(v)};
  }

  std::optional<Value> value() {
    blanks();
    if (i_ == s_.size()) return std::nullopt;
    const char c = s_[i_];
    if (c == '"' || c == '\'') return string(c);
    // A leading '.' or '-' goes to number(), so "-x" or a lone "." is refused rather than read as
    // a name.
    if (isDigit(c) || c == '.' || c == '-') return number();
    const std::string_view n = name();
    if (n == "true" || n == "false" || n == "nil") return Value{false, std::string(n)};
    return std::nullopt;
  }

  // A string literal between `quote`s, with the escapes \" \' \\ \n \t \r.
  std::optional<Value> string(char quote) {
    ++i_;
    std::string text;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == quote) return Value{false, std::move(text)};
      // A literal may not span lines, whether the line break is raw or follows a backslash. Any
      // escape not listed refuses the whole chunk.
      if (c == '\n' || c == '\r') return std::nullopt;
      if (c != '\\') {
        text += c;
        continue;
      }
      if (i_ == s_.size()) return std::nullopt;
      switch (s_[i_++]) {
        case '"': text += '"'; break;
        case '\'': text += '\''; break;
        case '\\': text += '\\'; break;
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        default: return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  // A decimal number, kept as written: an optional minus, digits with an optional fraction
  // (at least one digit in all), and an optional exponent.
  std::optional<Value> number() {
    const size_t start = i_;
    if (s_[i_] == '-') ++i_;
    size_t digits = 0;
    auto run = [&] {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_, ++digits;
    };
    run();
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      run();
    }
    // digits counts both sides of the point, so ".5" and "5." are numbers but "." and "-." are
    // not.
    if (digits == 0) return std::nullopt;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      // The exponent needs digits of its own: "1e" and "1e+" are refused.
      digits = 0;
      run();
      if (digits == 0) return std::nullopt;
    }
    // `1x` or `1.2.3` is no number.
    if (i_ < s_.size() && (isNameChar(s_[i_]) || s_[i_] == '.')) return std::nullopt;
    return Value{true, std::string(s_.substr(start, i_ - start))};
  }

  std::string_view s_;
  size_t i_ = 0;
};

// How long `task.wait(seconds)` waits: nothing for less than nothing, at most a day.
std::chrono::microseconds waitOf(const std::string& seconds) {
  constexpr double kDay = 24.0 * 60 * 60;
  // Out of range, strtod gives an infinity or nearly nothing, as wanted.
  const double s = std::strtod(seconds.c_str(), nullptr);
  // This also catches zero. For example, "-2" waits nothing and "0.25" waits 250000 µs.
  if (!(s > 0)) return std::chrono::microseconds(0);
  // A day is 86400000000 µs, the most any wait gives; "1e9" is cut down to that.
  return std::chrono::microseconds(std::llround(std::min(s, kDay) * 1e6));
}

}  // namespace

std::optional<LuauRun> RunLuau(std::string_view code) {
  std::optional<std::vector<Statement>> chunk = Reader(code).Chunk();
  if (!chunk) return std::nullopt;
  LuauRun run;
  std::vector<std::string> lines;
  // Joins the kept lines with line feeds: print("a") then return 5 gives "a\n5". With no line at
  // all, the text is "nil".
  auto answer = [&] {
    for (size_t k = 0; k < lines.size(); ++k) {
      if (k > 0) run.text += '\n';
      run.text += lines[k];
    }
    if (lines.empty()) run.text = "nil";
    return run;
  };
  for (const Statement& st : *chunk) {
    switch (st.kind) {
      case Statement::Kind::Wait:
        // The reader accepts wait only with a number value, so the value is always present here.
        run.waits.push_back(waitOf(st.value->text));
        break;
      case Statement::Kind::Print:
        lines.push_back(st.value->text);
        break;
      case Statement::Kind::Error:
        // The error's text replaces everything printed before it, while waits already collected
        // stay in the run.
        run.text = st.value->text;
        run.isError = true;
        return run;
      case Statement::Kind::Return:
        // A bare return adds nothing, so a chunk made only of `return` answers "nil".
        if (st.value) lines.push_back(st.value->text);
        return answer();
    }
  }
  return answer();
}

}  // namespace fakestudio
