// SRTP and SRTCP over libsrtp2, keyed from DTLS: one session per viewer with a send context
// and a receive context of its own. The send side allows protecting a sequence number again,
// since a NACKed packet goes out again under its own number. Not thread-safe: the peer's
// thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/srtp_keys.h"

namespace corvantis::rtc {

// The most a protected packet grows by: libsrtp's largest trailer and the SRTCP index.
inline constexpr size_t kSrtpMaxOverhead = 148;

// A packet that was seen already (or is older than the replay window): a duplicate, not an attack.
inline const base::Sentinel kSrtpReplay{"srtp_replay", "the packet was received before"};
// A packet whose authentication tag is wrong.
inline const base::Sentinel kSrtpAuth{"srtp_auth", "the packet failed authentication"};

class SrtpSession {
 public:
  // `role` is our side of the DTLS handshake: we send with its half of the keys and
  // receive with the other.
  static base::Result<std::unique_ptr<SrtpSession>> New(const SrtpKeys& keys, DtlsRole role);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place: the packet is buffer[0, length); protecting needs length + kSrtpMaxOverhead
  // bytes of buffer. Each gives the new length.
  base::Result<size_t> ProtectRtp(std::span<uint8_t> buffer, size_t length);
  base::Result<size_t> ProtectRtcp(std::span<uint8_t> buffer, size_t length);
  base::Result<size_t> UnprotectRtp(std::span<uint8_t> buffer, size_t length);
  base::Result<size_t> UnprotectRtcp(std::span<uint8_t> buffer, size_t length);

  // The same on a whole packet, which grows or shrinks.
  base::Status ProtectRtp(std::vector<uint8_t>& packet);
  base::Status ProtectRtcp(std::vector<uint8_t>& packet);
  base::Status UnprotectRtp(std::vector<uint8_t>& packet);
  base::Status UnprotectRtcp(std::vector<uint8_t>& packet);

  SrtpProfile Profile() const { return profile_; }

  struct Contexts;

 private:
  SrtpSession(std::unique_ptr<Contexts> c, SrtpProfile profile);
  std::unique_ptr<Contexts> c_;
  SrtpProfile profile_;
};

}  // namespace corvantis::rtc
