// A windowed program has no console of its own: borrow the parent's when our output
// would otherwise go nowhere.
#include <windows.h>
#include <io.h>

#include <cstdio>

#include "cli/cli.h"

namespace corvantis::cli {
namespace {

bool usable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void AttachConsole() {
  if (usable(STD_OUTPUT_HANDLE)) return;
  const bool errUsable = usable(STD_ERROR_HANDLE);
  const bool inUsable = usable(STD_INPUT_HANDLE);
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (std::freopen("CONOUT$", "w", stdout) != nullptr) {
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  }
  if (!errUsable && std::freopen("CONOUT$", "w", stderr) != nullptr) {
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  }
  if (!inUsable && std::freopen("CONIN$", "r", stdin) != nullptr) {
    SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdin))));
  }
  // Start below the shell's prompt.
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

}  // namespace corvantis::cli
