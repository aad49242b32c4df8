// Windows command lines: a joined line splits back into its arguments, splitting then joining
// then splitting is stable, and recognising a launch never fails on any line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "studio/launch.h"

using corvantis::studio::JoinCommandLine;
using corvantis::studio::Launch;
using corvantis::studio::MatchesLaunch;
using corvantis::studio::SplitCommandLine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The input as a command line.
  const std::vector<std::string> split = SplitCommandLine(in);
  if (SplitCommandLine(JoinCommandLine(split)) != split) std::abort();
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::string first = split.empty() ? std::string() : split[0];
  (void)MatchesLaunch(Launch{first, "", at}, in, at);
  (void)MatchesLaunch(Launch{"", first, at}, in, at + std::chrono::seconds(1));
  (void)MatchesLaunch(Launch{"1818", "", at}, in, at);

  // The input as arguments, one a line; the program name cannot hold quotes.
  std::vector<std::string> args;
  size_t from = 0;
  while (from <= in.size()) {
    size_t nl = in.find('\n', from);
    if (nl == std::string_view::npos) nl = in.size();
    args.emplace_back(in.substr(from, nl - from));
    from = nl + 1;
  }
  std::erase(args[0], '"');
  const std::string line = JoinCommandLine(args);
  if (SplitCommandLine(line) != args) std::abort();
  (void)MatchesLaunch(Launch{"", args.back(), at}, line, at);
  return 0;
}
