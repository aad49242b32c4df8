/*
 * Wraps libsrtp2 for one peer. New builds a send context and a receive context from the DTLS keys
 * and picks each direction's key half by role. Protect calls go to the send context and unprotect
 * calls to the receive context, through the loaded function table. The span calls check for buffer
 * room and then let libsrtp work in place. The vector calls first grow the vector for the trailer
 * and then trim it to the length libsrtp reports. Replay and authentication statuses become
 * sentinels so that callers can tell duplicates from forged packets.
 */
#include "rtc/srtp_srtp.h"

#include <climits>
#include <functional>
#include <string>

#include "rtc/srtp_lib.h"

namespace corvantis::rtc {

// Ties the header's constant to libsrtp's largest trailer plus the 4-byte SRTCP index, so a
// libsrtp with a different trailer limit does not compile.
static_assert(kSrtpMaxOverhead == SRTP_MAX_TRAILER_LEN + 4);

namespace {

// How far back the send side may protect a sequence number again: beyond the NACK history.
constexpr unsigned long kSendWindow = 2048;
// The receive context's window_size, in packets; libsrtp reports packets further back than this as
// replay_old.
constexpr unsigned long kReceiveWindow = 1024;

// Both replay statuses, already seen and too old for the window, map to kSrtpReplay. Any other
// failure except auth keeps its numeric code in the message.
base::Error srtpError(std::string_view what, srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return base::Error(kSrtpReplay);
    case srtp_err_status_auth_fail:
      return base::Error(kSrtpAuth);
    default:
      return base::Error("srtp_failed", std::string(what) + " failed (libsrtp error " + std::to_string(s) + ")");
  }
}

srtp_profile_t libProfile(SrtpProfile p) {
  return p == SrtpProfile::kAeadAes128Gcm ? srtp_profile_aead_aes_128_gcm : srtp_profile_aes128_cm_sha1_80;
}

}  // namespace

// The destructor deallocs only the contexts that were created. So when New fails after making the
// send context, dropping `c` still frees it.
struct SrtpSession::Contexts {
  const SrtpLib* lib = nullptr;
  srtp_t send = nullptr;
  srtp_t receive = nullptr;
  ~Contexts() {
    if (send != nullptr) lib->dealloc(send);
    if (receive != nullptr) lib->dealloc(receive);
  }
};

SrtpSession::SrtpSession(std::unique_ptr<Contexts> c, SrtpProfile profile) : c_(std::move(c)), profile_(profile) {}
SrtpSession::~SrtpSession() = default;

base::Result<std::unique_ptr<SrtpSession>> SrtpSession::New(const SrtpKeys& keys, DtlsRole role) {
  auto lib = Srtp();
  if (!lib) return base::Fail(lib.error());
  auto c = std::make_unique<Contexts>();
  c->lib = *lib;
  // The first pass builds the send context (outbound SSRCs, repeats allowed, window 2048), the
  // second the receive context (inbound, no repeats, window 1024).
  for (const bool sending : {true, false}) {
    std::vector<uint8_t> master = SrtpMasterKey(keys, role, sending);
    // Catches SrtpKeys whose vectors do not fit the profile. A default SrtpKeys, for example,
    // gives 0 bytes where 16 + 14 = 30 are expected.
    if (master.size() != SrtpKeyLength(keys.profile) + SrtpSaltLength(keys.profile)) {
      WipeBytes(master);
      return base::Fail("srtp_failed", "the SRTP keys have the wrong length");
    }
    // Value-initialised, so any policy field not set below starts at zero.
    srtp_policy_t policy{};
    srtp_err_status_t s = c->lib->policy_for_rtp(&policy.rtp, libProfile(keys.profile));
    if (s == srtp_err_status_ok) s = c->lib->policy_for_rtcp(&policy.rtcp, libProfile(keys.profile));
    if (s != srtp_err_status_ok) {
      WipeBytes(master);
      return base::Fail(srtpError("choosing the SRTP profile", s));
    }
    policy.ssrc.type = sending ? ssrc_any_outbound : ssrc_any_inbound;
    // policy.key points into `master`, which is still alive during create. It is wiped right after
    // create, whether create succeeded or not.
    policy.key = master.data();
    policy.window_size = sending ? kSendWindow : kReceiveWindow;
    policy.allow_repeat_tx = sending ? 1 : 0;
    policy.next = nullptr;
    s = c->lib->create(sending ? &c->send : &c->receive, &policy);
    WipeBytes(master);
    if (s != srtp_err_status_ok) return base::Fail(srtpError("making the SRTP session", s));
  }
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(c), keys.profile));
}

namespace {

using Op = srtp_err_status_t (*)(srtp_t, void*, int*);

// Refuses before libsrtp is called in three cases: the packet runs past the buffer, a growing
// operation lacks kSrtpMaxOverhead spare bytes, or length exceeds INT_MAX / 2, which keeps
// libsrtp's int length and its growth in range. Example: a 112-byte packet in a 259-byte buffer is
// refused for protecting (259 - 112 = 147 < 148) but may be unprotected.
base::Result<size_t> run(Op op, srtp_t ctx, std::span<uint8_t> buffer, size_t length, bool grows,
                         std::string_view what) {
  if (length > buffer.size() || (grows && buffer.size() - length < kSrtpMaxOverhead) || length > INT_MAX / 2) {
    return base::Fail("srtp_failed", std::string(what) + ": the buffer is too small");
  }
  int len = static_cast<int>(length);
  const srtp_err_status_t s = op(ctx, buffer.data(), &len);
  if (s != srtp_err_status_ok) return base::Fail(srtpError(what, s));
  // libsrtp writes the packet's new length back through len.
  return static_cast<size_t>(len);
}

// Protecting first adds kSrtpMaxOverhead bytes so that run's room check passes, then trims the
// vector to the length returned. On failure the vector gets its original size back.
base::Status inVector(std::vector<uint8_t>& packet, bool grows,
                      const std::function<base::Result<size_t>(std::span<uint8_t>, size_t)>& f) {
  const size_t length = packet.size();
  if (grows) packet.resize(length + kSrtpMaxOverhead);
  auto n = f(packet, length);
  if (!n) {
    packet.resize(length);
    return base::Fail(n.error());
  }
  packet.resize(*n);
  return base::Ok();
}

}  // namespace

base::Result<size_t> SrtpSession::ProtectRtp(std::span<uint8_t> buffer, size_t length) {
  return run(c_->lib->protect, c_->send, buffer, length, true, "protecting RTP");
}
base::Result<size_t> SrtpSession::ProtectRtcp(std::span<uint8_t> buffer, size_t length) {
  return run(c_->lib->protect_rtcp, c_->send, buffer, length, true, "protecting RTCP");
}
// Unprotecting uses the receive context and never needs spare room.
base::Result<size_t> SrtpSession::UnprotectRtp(std::span<uint8_t> buffer, size_t length) {
  return run(c_->lib->unprotect, c_->receive, buffer, length, false, "unprotecting RTP");
}
base::Result<size_t> SrtpSession::UnprotectRtcp(std::span<uint8_t> buffer, size_t length) {
  return run(c_->lib->unprotect_rtcp, c_->receive, buffer, length, false, "unprotecting RTCP");
}

base::Status SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) {
  return inVector(packet, true, [this](std::span<uint8_t> b, size_t n) { return ProtectRtp(b, n); });
}
base::Status SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) {
  return inVector(packet, true, [this](std::span<uint8_t> b, size_t n) { return ProtectRtcp(b, n); });
}
base::Status SrtpSession::UnprotectRtp(std::vector<uint8_t>& packet) {
  return inVector(packet, false, [this](std::span<uint8_t> b, size_t n) { return UnprotectRtp(b, n); });
}
base::Status SrtpSession::UnprotectRtcp(std::vector<uint8_t>& packet) {
  return inVector(packet, false, [this](std::span<uint8_t> b, size_t n) { return UnprotectRtcp(b, n); });
}

}  // namespace corvantis::rtc
