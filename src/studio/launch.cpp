#include "studio/launch.h"

#include <optional>

#include "base/text.h"
#include "studio/install.h"

namespace corvantis::studio {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  if (line.empty()) return out;
  size_t i = 0;
  // The program name: up to the closing quote when it starts with one, else up to the first
  // blank; backslashes and quotes inside are taken as they are.
  std::string program;
  if (line[0] == '"') {
    for (i = 1; i < line.size() && line[i] != '"'; ++i) program += line[i];
    if (i < line.size()) ++i;  // the closing quote
  } else {
    for (; i < line.size() && !blank(line[i]); ++i) program += line[i];
  }
  out.push_back(std::move(program));
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size()) return out;

  // The arguments: 2n backslashes and a quote give n backslashes and toggle quoting; 2n+1
  // give n backslashes and a quote; other backslashes stay. Inside quotes, a doubled quote
  // gives a quote and ends the quoting (every third quote of a run is kept).
  std::string arg;
  int quotes = 0;  // the quotes of the current run, 1 while inside quotes
  size_t backslashes = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (blank(c) && quotes == 0) {
      out.push_back(std::move(arg));
      arg.clear();
      while (i < line.size() && blank(line[i])) ++i;
      backslashes = 0;
      if (i == line.size()) return out;
      continue;
    }
    if (c == '\\') {
      arg += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c == '"') {
      if (backslashes % 2 == 0) {
        arg.resize(arg.size() - backslashes / 2);
        ++quotes;
      } else {
        arg.resize(arg.size() - backslashes / 2 - 1);
        arg += '"';
      }
      ++i;
      backslashes = 0;
      while (i < line.size() && line[i] == '"') {
        if (++quotes == 3) {
          arg += '"';
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    arg += c;
    backslashes = 0;
    ++i;
  }
  out.push_back(std::move(arg));
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (k == 0) {
      // The program name knows no escapes: bare when it can be, else in quotes, which it
      // cannot itself hold (they are left out).
      if (!a.empty() && a[0] != '"' && a.find_first_of(" \t") == std::string::npos) {
        line += a;
        continue;
      }
      line += '"';
      for (char c : a) {
        if (c != '"') line += c;
      }
      line += '"';
      continue;
    }
    line += ' ';
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
      line += a;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled and the quote escaped; others stay single.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

bool MatchesLaunch(const Launch& launch, std::string_view command, std::chrono::system_clock::time_point startedAt) {
  if (startedAt < launch.At - std::chrono::seconds(2) || startedAt > launch.At + std::chrono::seconds(120)) {
    return false;
  }
  const std::vector<std::string> parts = SplitCommandLine(command);
  if (parts.size() < 2) return false;
  constexpr std::string_view kScheme = "roblox-studio:";
  for (size_t k = 1; k < parts.size(); ++k) {
    const std::string& p = parts[k];
    if (launch.Path.empty()) {
      if (!p.starts_with(kScheme)) continue;
      bool task = false, place = false;
      for (std::string_view piece : base::Split(std::string_view(p).substr(kScheme.size()), '+')) {
        task = task || piece == "task:EditPlace";
        place = place || piece == "placeId:" + launch.PlaceID;
      }
      if (task && place) return true;
      continue;
    }
    if (!base::EqualFoldASCII(p, launch.Path)) continue;
    if (k == 1) return true;
    std::string_view before = parts[k - 1];
    while (!before.empty() && before.front() == '-') before.remove_prefix(1);
    if (base::EqualFoldASCII(before, "localPlaceFile")) return true;
  }
  return false;
}

int CloseLaunched(const Launch& launch) {
  std::optional<Running> found;
  for (Running& r : ListProcesses(kStudioExe)) {
    if (!MatchesLaunch(launch, r.command, r.startedAt)) continue;
    if (found) return 0;  // more than one: an ambiguous match is never closed
    found = std::move(r);
  }
  if (!found) return 0;
  return detail::CloseProcess(*found, kCloseWait) ? 1 : 0;
}

}  // namespace corvantis::studio
