// The functions of libsrtp2 that the SRTP sessions call, as one table. On Linux and the other
// POSIX systems the library is loaded when the first session is made, so that the roles that
// never send video (version, help, the host's local clients) never load it; on Windows the
// table points at the linked library. Either way srtp_init runs once per process.
#pragma once

#include <string_view>

#include <srtp2/srtp.h>

#include "base/error.h"

namespace corvantis::rtc {

struct SrtpLib {
  srtp_err_status_t (*create)(srtp_t* session, const srtp_policy_t* policy);
  srtp_err_status_t (*dealloc)(srtp_t session);
  srtp_err_status_t (*protect)(srtp_t ctx, void* rtp_hdr, int* len_ptr);
  srtp_err_status_t (*unprotect)(srtp_t ctx, void* srtp_hdr, int* len_ptr);
  srtp_err_status_t (*protect_rtcp)(srtp_t ctx, void* rtcp_hdr, int* pkt_octet_len);
  srtp_err_status_t (*unprotect_rtcp)(srtp_t ctx, void* srtcp_hdr, int* pkt_octet_len);
  srtp_err_status_t (*policy_for_rtp)(srtp_crypto_policy_t* policy, srtp_profile_t profile);
  srtp_err_status_t (*policy_for_rtcp)(srtp_crypto_policy_t* policy, srtp_profile_t profile);
};

// The code of the error given when libsrtp2 cannot be loaded or started.
inline constexpr std::string_view kCodeNoSrtpLibrary = "srtp_library_missing";

// The table, loaded and initialised once (later calls give the same table, or the same error).
base::Result<const SrtpLib*> Srtp();

}  // namespace corvantis::rtc
