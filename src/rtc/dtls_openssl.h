// DTLS-SRTP over OpenSSL: the process's certificate and one DTLS 1.2 endpoint per viewer.
//
// The endpoint has no socket and no thread. The owner (the peer, on its own thread) hands it
// the DTLS datagrams it receives (HandleDatagram), gets the datagrams to send through the
// `send` callback (called synchronously from inside the endpoint's calls, at most 1200 bytes
// each), and runs the retransmission timer: NextTimeout says when, HandleTimeout does it.
// OpenSSL measures that timer on the system's clock, so `now_us` is the caller's monotonic
// clock; the endpoint only maps OpenSSL's remaining time onto it.
//
// Once connected, it gives the agreed SRTP profile and the keys (see srtp_keys.h). Nothing
// here logs a key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/srtp_keys.h"

namespace corvantis::rtc {

// The viewer's certificate is not one the offer's fingerprints name.
inline const base::Sentinel kFingerprintMismatch{"dtls_fingerprint",
                                                 "the viewer's certificate does not match the offer's fingerprint"};

// The SHA-256 fingerprint of this process's certificate as SDP writes it ("AB:CD:..."). The
// certificate (ECDSA P-256, self-signed) is made on first use, once per process.
base::Result<std::string> LocalFingerprint();

// An a=fingerprint of the offer: the hash ("sha-256", "sha-384", "sha-512"; any case) and
// the digest as hex pairs joined by colons (any case).
struct DtlsFingerprint {
  std::string algorithm;
  std::string value;
};

enum class DtlsState { kNew, kConnecting, kConnected, kClosed, kFailed };

struct DtlsOptions {
  DtlsRole role = DtlsRole::kClient;
  std::vector<DtlsFingerprint> remote_fingerprints;  // the viewer's certificate must match one
  // One datagram toward the viewer. Must not call back into the endpoint.
  std::function<void(std::span<const uint8_t>)> send;
  // The first retransmission comes after this long; each next one waits twice as long (at
  // most 3 s). DTLS's own default is a full second.
  int64_t retransmit_start_us = 150'000;
};

class Dtls {
 public:
  static base::Result<std::unique_ptr<Dtls>> New(DtlsOptions options);
  ~Dtls();
  Dtls(const Dtls&) = delete;
  Dtls& operator=(const Dtls&) = delete;

  // Starts the handshake: as client, sends the first flight; as server, waits for it.
  void Start(int64_t now_us);
  // A datagram from the viewer that ClassifyPacket calls kDtls. A server that was not
  // started yet starts with it. Application data after the handshake is ignored.
  void HandleDatagram(std::span<const uint8_t> datagram, int64_t now_us);
  // When HandleTimeout should next run, on the clock of `now_us`; nothing while no
  // retransmission timer runs.
  std::optional<int64_t> NextTimeout(int64_t now_us) const;
  // Retransmits the last flight when its timer has run out; otherwise does nothing. After
  // too many attempts the handshake fails.
  void HandleTimeout(int64_t now_us);
  // Sends close_notify (when a session was up) and ends in kClosed. Idempotent.
  void Close();

  DtlsState State() const;
  // Why the endpoint failed (kFingerprintMismatch among others); only in kFailed.
  const std::optional<base::Error>& Failure() const;
  // The agreed profile and keys; only in kConnected.
  const std::optional<SrtpKeys>& Keys() const;

  struct Impl;  // OpenSSL's callbacks reach it

 private:
  explicit Dtls(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::rtc
