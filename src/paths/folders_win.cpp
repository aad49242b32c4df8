#include <windows.h>
#define SECURITY_WIN32
#include <secext.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/wide_win.h"
#include "paths/paths.h"

namespace corvantis::paths {
namespace {

// The profile folder's AppData subfolder, for when the variable itself is not set.
std::string profileAppData(std::string_view sub) {
  std::string home = base::GetEnv("USERPROFILE");
  if (home.empty()) home = base::JoinPath(base::GetEnv("HOMEDRIVE"), base::GetEnv("HOMEPATH"));
  return base::JoinPath(base::JoinPath(home, "AppData"), sub);
}

}  // namespace

std::string UserName() {
  if (std::string u = base::GetEnv("USERNAME"); !u.empty()) return u;
  // DOMAIN\user for a domain account: the part after the last backslash.
  wchar_t buf[512];
  ULONG n = 512;
  std::string name;
  if (GetUserNameExW(NameSamCompatible, buf, &n)) {
    name = base::Narrow(std::wstring_view(buf, n));
  } else {
    DWORD m = 512;
    if (GetUserNameW(buf, &m) && m > 0) name = base::Narrow(std::wstring_view(buf, m - 1));
  }
  if (auto p = name.rfind('\\'); p != std::string::npos) name = name.substr(p + 1);
  return name;
}

std::string RoamingAppDataDir() {
  if (std::string v = base::GetEnv("APPDATA"); !v.empty()) return v;
  return profileAppData("Roaming");
}

std::string LocalAppDataDir() {
  if (std::string v = base::GetEnv("LOCALAPPDATA"); !v.empty()) return v;
  return profileAppData("Local");
}

}  // namespace corvantis::paths
