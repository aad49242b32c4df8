/*
 * Opens a target through xdg-open. findOnPath searches PATH by hand for the first executable
 * xdg-open, and Open starts it detached with the target as its single argument. When none is
 * found, Open succeeds without doing anything.
 */
#include <unistd.h>

#include <string_view>

#include "base/process.h"
#include "win/shell.h"

namespace corvantis::win {
namespace {

// The first executable `name` on PATH, or the empty text.
std::string findOnPath(std::string_view name) {
  const std::string path = base::GetEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view dir = std::string_view(path).substr(start, end - start);
    // Only absolute directories are searched, so an empty or relative PATH entry never resolves
    // against the working directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

base::Status Open(const std::string& target) {
  const std::string opener = findOnPath("xdg-open");
  if (opener.empty()) return base::Ok();
  return base::StartDetached(opener, {target});
}

}  // namespace corvantis::win
