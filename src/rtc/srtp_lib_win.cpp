// On Windows libsrtp2 is linked (from vcpkg); the table points at it.
#include <string>

#include "rtc/srtp_lib.h"

namespace corvantis::rtc {

base::Result<const SrtpLib*> Srtp() {
  // The lambda runs once, so srtp_init is called at most once per process and a failure is
  // remembered for every later call.
  static const base::Result<const SrtpLib*> table = []() -> base::Result<const SrtpLib*> {
    if (const srtp_err_status_t s = srtp_init(); s != srtp_err_status_ok) {
      return base::Fail(std::string(kCodeNoSrtpLibrary),
                        "the SRTP library could not start (error " + std::to_string(s) + ")");
    }
    // Aggregate initialisation fills members by position, so this order must match the order of
    // SrtpLib's fields.
    static const SrtpLib t{srtp_create,        srtp_dealloc,       srtp_protect,
                           srtp_unprotect,     srtp_protect_rtcp,  srtp_unprotect_rtcp,
                           srtp_crypto_policy_set_from_profile_for_rtp,
                           srtp_crypto_policy_set_from_profile_for_rtcp};
    return &t;
  }();
  return table;
}

}  // namespace corvantis::rtc
