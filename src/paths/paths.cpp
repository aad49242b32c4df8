/*
 * Works out where the per-user host keeps its data. Resolve takes Home and Local either from the
 * CORVANTIS_STUDIO_HOST_HOME override or from the platform's roaming and local application data
 * folders plus Corvantis/studio-host. It builds the control pipe's name from SafeName of the user
 * name, so the name holds only pipe-safe bytes. The Paths accessors join fixed file names onto
 * those two folders. Server and InstallDir read the environment again on each call and keep no
 * state.
 */
#include "paths/paths.h"

#include "app/app.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace corvantis::paths {

using base::JoinPath;

std::string Paths::ControlToken() const { return JoinPath(Home, "control.token"); }
std::string Paths::Credentials() const { return JoinPath(Home, "credentials.json"); }
std::string Paths::WakeGrant() const { return JoinPath(Home, "wake-helper.json"); }
std::string Paths::Places() const { return JoinPath(Home, "places"); }
std::string Paths::Inputs() const { return JoinPath(Local, "inputs"); }
std::string Paths::Logs() const { return JoinPath(Local, "logs"); }
std::string Paths::Updates() const { return JoinPath(Local, "update"); }

Paths Resolve() {
  Paths p;
  const std::string pipeBase = std::string(kPipePrefix) + std::string(kPipeBaseName) + SafeName(UserName());
  if (std::string override = base::GetEnv("CORVANTIS_STUDIO_HOST_HOME"); !override.empty()) {
    const std::string home = base::AbsolutePath(override);
    p.Home = home;
    p.Local = home;
    const auto digest = base::Sha256(home);
    // The first 6 digest bytes become 12 hex digits, so two different override folders normally
    // get different pipes, e.g. ...studio-host-ana-<12 hex digits>.
    p.Pipe = pipeBase + "-" + base::HexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), 6));
    p.Overridden = true;
    return p;
  }
  p.Home = JoinPath(JoinPath(RoamingAppDataDir(), "Corvantis"), "studio-host");
  p.Local = JoinPath(JoinPath(LocalAppDataDir(), "Corvantis"), "studio-host");
  p.Pipe = pipeBase;
  p.Overridden = false;
  return p;
}

std::string Server() {
  const std::string raw = base::GetEnv("CORVANTIS_SERVER");
  std::string s(base::TrimSpace(raw));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::string(app::DefaultServer());
  return s;
}

std::string SafeName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    const char32_t c = r.cp;
    // A rune of more than one byte fails r.len == 1 and becomes a single "_", not one per byte.
    const bool keep = r.len == 1 && c < 0x80 &&
                      ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-');
    out += keep ? static_cast<char>(c) : '_';
    i += r.len;
  }
  // The cut comes after mapping, and each output character is one byte, so this caps the name at
  // 64 characters.
  if (out.size() > 64) out.resize(64);
  if (out.empty()) return "user";
  return out;
}

std::string InstallDir() { return JoinPath(JoinPath(LocalAppDataDir(), "Programs"), "Corvantis"); }

}  // namespace corvantis::paths
