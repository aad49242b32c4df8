// libsrtp2 loaded on first use, with only the functions the SRTP sessions call.
#include <dlfcn.h>

#include <string>

#include "rtc/srtp_lib.h"

namespace corvantis::rtc {
namespace {

// Debian 12's run-time name (libsrtp2 2.x).
constexpr const char* kLibrary = "libsrtp2.so.1";

// Only the first symbol that fails to resolve is kept in `missing`, so the error names that one
// while the later lookups still run.
template <typename F>
void resolve(void* lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (out == nullptr && missing.empty()) missing = name;
}

base::Result<const SrtpLib*> load() {
  // RTLD_LOCAL keeps the library's symbols out of the global namespace; each one is reached only
  // through dlsym.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return base::Fail(std::string(kCodeNoSrtpLibrary),
                      std::string("the SRTP library ") + kLibrary + " could not be loaded" +
                          (why != nullptr ? std::string(": ") + why : std::string()) + "; install libsrtp2 2.x");
  }
  // The table is static, so the pointer handed back stays valid for the rest of the process.
  static SrtpLib t{};
  std::string missing;
  srtp_err_status_t (*init)() = nullptr;
  resolve(lib, "srtp_init", init, missing);
  resolve(lib, "srtp_create", t.create, missing);
  resolve(lib, "srtp_dealloc", t.dealloc, missing);
  resolve(lib, "srtp_protect", t.protect, missing);
  resolve(lib, "srtp_unprotect", t.unprotect, missing);
  resolve(lib, "srtp_protect_rtcp", t.protect_rtcp, missing);
  resolve(lib, "srtp_unprotect_rtcp", t.unprotect_rtcp, missing);
  resolve(lib, "srtp_crypto_policy_set_from_profile_for_rtp", t.policy_for_rtp, missing);
  resolve(lib, "srtp_crypto_policy_set_from_profile_for_rtcp", t.policy_for_rtcp, missing);
  if (!missing.empty()) {
    return base::Fail(std::string(kCodeNoSrtpLibrary), std::string("the SRTP library ") + kLibrary + " lacks " + missing);
  }
  // srtp_init runs only after every symbol has resolved, so a library lacking a function is never
  // started.
  if (const srtp_err_status_t s = init(); s != srtp_err_status_ok) {
    return base::Fail(std::string(kCodeNoSrtpLibrary), "the SRTP library could not start (error " + std::to_string(s) + ")");
  }
  return &t;
}

}  // namespace

base::Result<const SrtpLib*> Srtp() {
  // The function-local static runs load once, even with concurrent callers. Success or error is
  // kept, and each call returns a copy of that result.
  static const base::Result<const SrtpLib*> table = load();
  return table;
}

}  // namespace corvantis::rtc
