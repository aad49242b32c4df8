// The small, deterministic part of Luau that the stand-in's `execute_luau` runs: statements
// `task.wait(S)` or `wait(S)`, `print(E)`, `error(E)` and `return E` (a bare `return` too),
// separated by line breaks, ";" or blanks, where S is a number and E a string literal in
// double or single quotes, a number, `true`, `false` or `nil`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakestudio {

// What running a chunk gives: the answer's text and whether it is an error, and the waits
// to do, in order, before answering.
struct LuauRun {
  // The printed lines, then the returned value, joined by line feeds ("nil" when there is
  // neither); or, for `error(E)`, E's text alone.
  std::string text;
  bool isError = false;
  std::vector<std::chrono::microseconds> waits;

  bool operator==(const LuauRun&) const = default;
};

// Runs `code`, without waiting: nothing when it is not all of the small language (then no
// statement of it runs). `return` and `error` end the chunk; what follows them is read but
// not run. A wait of less than nothing waits nothing; one beyond a day waits a day.
std::optional<LuauRun> RunLuau(std::string_view code);

}  // namespace fakestudio
