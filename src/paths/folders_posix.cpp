// On Linux the Windows folders map to the XDG ones, unless APPDATA/LOCALAPPDATA are set.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "paths/paths.h"

namespace corvantis::paths {
namespace {

struct Account {
  std::string name;
  std::string home;
};

// Looks up the current user's password entry with the reentrant getpwuid_r, whose strings live in
// the 16384-byte scratch buffer. When the call fails, finds no entry or a field is null, that
// field stays empty.
Account account() {
  Account a;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
    a.name = pw.pw_name != nullptr ? pw.pw_name : "";
    a.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  }
  return a;
}

std::string userHome() {
  // HOME wins over the account's home folder; an empty HOME counts as unset.
  if (std::string h = base::GetEnv("HOME"); !h.empty()) return h;
  return account().home;
}

std::string xdgOr(const char* var, std::string_view fallback) {
  // A non-empty XDG variable is used as is; otherwise the fallback goes below the home folder,
  // e.g. HOME=/home/ana gives /home/ana/.config.
  if (std::string v = base::GetEnv(var); !v.empty()) return v;
  return base::JoinPath(userHome(), fallback);
}

}  // namespace

std::string UserName() {
  if (std::string u = base::GetEnv("USERNAME"); !u.empty()) return u;
  std::string name = account().name;
  // Only the part after the last backslash is kept, e.g. DOMAIN\ana gives ana.
  if (auto p = name.rfind('\\'); p != std::string::npos) name = name.substr(p + 1);
  return name;
}

std::string RoamingAppDataDir() {
  if (std::string v = base::GetEnv("APPDATA"); !v.empty()) return v;
  return xdgOr("XDG_CONFIG_HOME", ".config");
}

std::string LocalAppDataDir() {
  if (std::string v = base::GetEnv("LOCALAPPDATA"); !v.empty()) return v;
  return xdgOr("XDG_DATA_HOME", ".local/share");
}

}  // namespace corvantis::paths
