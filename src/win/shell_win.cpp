#include <windows.h>
#include <shellapi.h>

#include "base/wide_win.h"
#include "win/shell.h"

namespace corvantis::win {

base::Status Open(const std::string& target) {
  const std::wstring wide = base::Widen(target);
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return base::Ok();
  // Values up to 32 are the shell's error codes; most are system error codes as well.
  return base::Fail("shell_open", "the shell could not open it: " + base::SystemMessage(static_cast<DWORD>(r)));
}

}  // namespace corvantis::win
