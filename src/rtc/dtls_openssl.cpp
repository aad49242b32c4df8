/*
 * Runs one DTLS 1.2 endpoint over OpenSSL without a socket. Received datagrams are written into a
 * memory BIO, and OpenSSL's output goes through a custom BIO that passes each write to the
 * options' send callback as one datagram. Every endpoint shares one self-signed P-256 certificate,
 * made once per process. The peer's certificate is judged only against the offer's fingerprints,
 * in a verify callback whose flags on Impl later turn SSL errors into specific failures. When the
 * handshake completes, the SRTP profile is checked and the exported keying material is split into
 * keys. The state moves from kNew to kConnecting and then to kConnected, kClosed or kFailed, and
 * once kClosed or kFailed no call moves it on.
 */
#include "rtc/dtls_openssl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace corvantis::rtc {
namespace {

// SSL_set_mtu applies this limit to each datagram, and SSL_OP_NO_QUERY_MTU stops OpenSSL from
// asking the BIO for a path MTU instead.
constexpr unsigned kMtu = 1200;
// The longest wait between retransmissions; it also caps the first wait.
constexpr unsigned kRetransmitMaxUs = 3'000'000;
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
// The SRTP profiles offered, in order of preference; connected() accepts exactly these two ids.
constexpr char kSrtpProfiles[] = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

// ---- the process's certificate ----

struct LocalCert {
  // Both pointers stay owned by the static inside localCert for the life of the process; they are
  // freed only when makeCert fails.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string fingerprint;  // sha-256, "AB:CD:..."
};

// Writes upper-case hex pairs joined by colons, so the bytes {0xAB, 0x01} give "AB:01". The
// reserve of n*3 covers n pairs and n-1 colons.
std::string hexWithColons(const unsigned char* p, unsigned n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (unsigned i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

std::string opensslReason() {
  // Takes the newest error on this thread's queue and then clears the whole queue, so older
  // entries do not leak into the next report.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  // When OpenSSL has no short reason string for the error, the fully formatted error string is
  // used instead.
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return buf.data();
}

base::Result<LocalCert> makeCert() {
  LocalCert c;
  c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  c.cert = X509_new();
  // The reason is read before the frees run. Both OpenSSL free functions accept null, so this
  // lambda serves every failure path, including a keygen or X509_new that failed.
  auto fail = [&](std::string_view what) {
    const std::string why = opensslReason();
    EVP_PKEY_free(c.key);
    X509_free(c.cert);
    return base::Fail("dtls_certificate", "the DTLS certificate could not be made (" + std::string(what) + "): " + why);
  };
  if (c.key == nullptr || c.cert == nullptr) return fail("key");
  std::array<unsigned char, 8> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return fail("serial");
  serial[0] &= 0x7f;  // positive
  // BN_bin2bn reads the bytes big-endian, so clearing bit 7 of byte 0 keeps the serial below 2^63
  // and positive.
  BIGNUM* bn = BN_bin2bn(serial.data(), serial.size(), nullptr);
  const bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.cert)) != nullptr;
  BN_free(bn);
  if (!serial_ok) return fail("serial");
  X509_NAME* name = X509_get_subject_name(c.cert);
  // Version 2 is X.509 v3, since the field counts from zero. The certificate is valid from one day
  // back to thirty days ahead, and it is self-signed: the issuer is the subject and it is signed
  // with its own key.
  const bool ok = X509_set_version(c.cert, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(c.cert), -86400) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(c.cert), 30L * 86400) != nullptr &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>("corvantis"), -1, -1, 0) == 1 &&
                  X509_set_issuer_name(c.cert, name) == 1 && X509_set_pubkey(c.cert, c.key) == 1 &&
                  X509_sign(c.cert, c.key, EVP_sha256()) > 0;
  if (!ok) return fail("signature");
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned n = 0;
  // This is the SHA-256 digest of the certificate; n comes back as 32.
  if (X509_digest(c.cert, EVP_sha256(), md.data(), &n) != 1) return fail("fingerprint");
  c.fingerprint = hexWithColons(md.data(), n);
  return c;
}

// Made once, on first use; kept for the life of the process.
const base::Result<LocalCert>& localCert() {
  // As a function-local static, this is built once even when several threads arrive at the same
  // time. A failure is kept as well, so later calls return the same error without trying again.
  static const base::Result<LocalCert> cert = makeCert();
  return cert;
}

// ---- fingerprints ----

const EVP_MD* digestOf(std::string_view algorithm) {
  std::string a(algorithm);
  // The name is lower-cased so that "SHA-256" matches. An unknown name gives null, and matchesAny
  // then skips that fingerprint.
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  if (a == "sha-256") return EVP_sha256();
  if (a == "sha-384") return EVP_sha384();
  if (a == "sha-512") return EVP_sha512();
  return nullptr;
}

// "ab:CD:..." as bytes; nothing when it is not hex pairs joined by colons.
std::optional<std::vector<unsigned char>> parseHex(std::string_view s) {
  std::vector<unsigned char> out;
  auto nibble = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  size_t i = 0;
  while (i < s.size()) {
    // A lone trailing digit is rejected; for example, "abc" fails here.
    if (i + 2 > s.size()) return std::nullopt;
    const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    i += 2;
    if (i < s.size()) {
      // The separator must be a colon that is not the last character. For example, "ab:" fails
      // here, while "ab:cd" gives {0xAB, 0xCD}.
      if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
      ++i;
    }
  }
  // An empty string gives nothing.
  if (out.empty()) return std::nullopt;
  return out;
}

// Tries the fingerprints in order and stops at the first match. An entry with an unknown
// algorithm, malformed hex or a failed digest is skipped instead of failing the whole list.
bool matchesAny(X509* cert, const std::vector<DtlsFingerprint>& fingerprints) {
  for (const auto& f : fingerprints) {
    const EVP_MD* md = digestOf(f.algorithm);
    auto want = parseHex(f.value);
    if (md == nullptr || !want) continue;
    std::array<unsigned char, EVP_MAX_MD_SIZE> got{};
    unsigned n = 0;
    if (X509_digest(cert, md, got.data(), &n) != 1) continue;
    // The length check comes first, so a shortened value never matches just a prefix of the
    // digest.
    if (n == want->size() && std::equal(want->begin(), want->end(), got.begin())) return true;
  }
  return false;
}

// ---- a BIO that sends each write as one datagram ----

int bioWrite(BIO* b, const char* data, int len);
// Only flush reports success. Every other control, including datagram and MTU queries, gets 0.
long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}
int bioCreate(BIO* b) {
  // There is nothing to set up; the Impl pointer is attached later with BIO_set_data in New.
  BIO_set_init(b, 1);
  return 1;
}
// The BIO's data pointer is the Impl, which the BIO does not own, so there is nothing to free.
int bioDestroy(BIO*) { return 1; }

BIO_METHOD* datagramMethod() {
  static BIO_METHOD* const method = [] {
    // A fresh type index is combined with the source/sink flag. When BIO_meth_new fails, the null
    // is cached and New reports it on every call.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvantis datagram sink");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

}  // namespace

base::Result<std::string> LocalFingerprint() {
  const auto& c = localCert();
  if (!c) return base::Fail(c.error());
  return c->fingerprint;
}

// Holds all state for one endpoint. OpenSSL's callbacks find it through the SSL app data, the
// write BIO's data pointer and the verify callback's argument, and the same Impl owns the SSL
// objects those callbacks run from.
struct Dtls::Impl {
  DtlsOptions opts;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  DtlsState state = DtlsState::kNew;
  std::optional<base::Error> failure;
  std::optional<SrtpKeys> keys;
  // Set only by verifyPeer after a match; connected() refuses to finish without it.
  bool verified = false;
  // Set by verifyPeer when it rejects a certificate, so failFromSsl can report
  // kFingerprintMismatch instead of OpenSSL's generic handshake error.
  bool mismatch = false;
  std::string fatal_alert;  // the description of a fatal alert the viewer sent

  ~Impl() {
    SSL_free(ssl);  // frees both BIOs
    // The context goes after the session, which refers to it.
    SSL_CTX_free(ctx);
  }

  void fail(base::Error e) {
    // The first failure is the one kept, and a closed endpoint never turns into a failed one.
    // Dropping the keys keeps Keys() empty in kFailed.
    if (state == DtlsState::kFailed || state == DtlsState::kClosed) return;
    state = DtlsState::kFailed;
    failure = std::move(e);
    keys.reset();
  }

  // Why the last SSL call failed.
  void failFromSsl(std::string_view during) {
    // The mismatch is checked before the alert because rejecting the certificate is what made the
    // SSL call fail; the error queue is cleared because it holds nothing worth reporting here.
    if (mismatch) {
      ERR_clear_error();
      fail(base::Error(kFingerprintMismatch));
    } else if (!fatal_alert.empty()) {
      ERR_clear_error();
      fail(base::Error("dtls_alert", "the viewer ended DTLS with a fatal alert: " + fatal_alert));
    } else {
      fail(base::Error("dtls_failed", "DTLS " + std::string(during) + " failed: " + opensslReason()));
    }
  }

  void connected() {
    const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl);
    // The profile pointer is null when the viewer agreed to no use_srtp profile.
    if (p == nullptr || (p->id != SRTP_AEAD_AES_128_GCM && p->id != SRTP_AES128_CM_SHA1_80)) {
      fail(base::Error("dtls_srtp", "the viewer agreed to none of our SRTP profiles"));
      return;
    }
    // A handshake that finished without the verify callback accepting a certificate counts as a
    // mismatch.
    if (!verified || SSL_get0_peer_certificate(ssl) == nullptr) {
      fail(base::Error(kFingerprintMismatch));
      return;
    }
    const SrtpProfile profile = p->id == SRTP_AEAD_AES_128_GCM ? SrtpProfile::kAeadAes128Gcm : SrtpProfile::kAes128CmSha1_80;
    std::vector<uint8_t> material(SrtpKeyingMaterialLength(profile));
    // The label is passed without its terminating NUL (sizeof - 1), and no context is used.
    if (SSL_export_keying_material(ssl, material.data(), material.size(), kExporterLabel, sizeof(kExporterLabel) - 1,
                                   nullptr, 0, 0) != 1) {
      failFromSsl("key export");
      return;
    }
    auto split = SplitKeyingMaterial(profile, material);
    // The material is wiped before the result is checked, so it is wiped on both paths.
    WipeBytes(material);
    if (!split) {
      fail(split.error());
      return;
    }
    keys = std::move(*split);
    // The keys are set before the state changes, so Keys() has a value whenever the state is
    // kConnected.
    state = DtlsState::kConnected;
  }

  // Runs the handshake or reads what arrived, whichever the state asks for.
  void pump() {
    if (state == DtlsState::kConnecting) {
      // The queue is cleared before each SSL call so that SSL_get_error and opensslReason see only
      // this call's errors.
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        connected();
      } else {
        const int err = SSL_get_error(ssl, r);
        // WANT_READ means the next flight has not arrived yet; the next HandleDatagram or
        // HandleTimeout picks it up again.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
        // ZERO_RETURN means the viewer sent close_notify.
        if (err == SSL_ERROR_ZERO_RETURN) {
          state = DtlsState::kClosed;
          return;
        }
        failFromSsl("handshake");
        return;
      }
    }
    // A handshake that has just completed falls through, so records that came in the same datagram
    // are read at once.
    if (state != DtlsState::kConnected) return;
    std::array<unsigned char, 2048> buf{};
    // Reads until the memory BIO is empty. Because its EOF return is -1, an empty BIO shows up as
    // WANT_READ instead of an end of stream.
    for (;;) {
      ERR_clear_error();
      const int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (r > 0) continue;  // application data: nothing we use
      const int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
      if (err == SSL_ERROR_ZERO_RETURN) {
        state = DtlsState::kClosed;
        keys.reset();
        return;
      }
      failFromSsl("read");
      return;
    }
  }
};

namespace {

int bioWrite(BIO* b, const char* data, int len) {
  // The whole length is reported as written even when there is no send callback, so OpenSSL never
  // retries, and each write leaves as exactly one datagram.
  auto* impl = static_cast<Dtls::Impl*>(BIO_get_data(b));
  if (impl != nullptr && impl->opts.send && len > 0) {
    impl->opts.send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
  }
  return len;
}

// Takes the place of chain verification, which would reject self-signed certificates: only a match
// against the offer's fingerprints matters.
int verifyPeer(X509_STORE_CTX* store, void* arg) {
  auto* impl = static_cast<Dtls::Impl*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (cert != nullptr && matchesAny(cert, impl->opts.remote_fingerprints)) {
    impl->verified = true;
    return 1;
  }
  impl->mismatch = true;
  // Setting CERT_REJECTED together with the mismatch flag makes the handshake fail, and
  // failFromSsl then reports it as kFingerprintMismatch.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

void onInfo(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT) return;
  auto* impl = static_cast<Dtls::Impl*>(SSL_get_app_data(ssl));
  // The alert's level is in the high byte of ret and its description in the low byte; only fatal
  // alerts from the viewer are kept.
  if (impl != nullptr && (ret >> 8) == SSL3_AL_FATAL) impl->fatal_alert = SSL_alert_desc_string_long(ret);
}

unsigned retransmitTimer(SSL* ssl, unsigned previous_us) {
  auto* impl = static_cast<Dtls::Impl*>(SSL_get_app_data(ssl));
  // previous_us of 0 means the first wait. The configured start is clamped to between 1 µs and 3
  // s, and each later wait doubles up to that cap: 150 ms, 300, 600, 1200, 2400, then 3000 ms.
  const auto start = static_cast<unsigned>(std::clamp<int64_t>(impl->opts.retransmit_start_us, 1, kRetransmitMaxUs));
  if (previous_us == 0) return start;
  return std::min(previous_us * 2, kRetransmitMaxUs);
}

}  // namespace

Dtls::Dtls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dtls::~Dtls() = default;

base::Result<std::unique_ptr<Dtls>> Dtls::New(DtlsOptions options) {
  const auto& cert = localCert();
  if (!cert) return base::Fail(cert.error());
  // The BIO method is checked before any OpenSSL object is made, so this failure has nothing to
  // free.
  if (datagramMethod() == nullptr) return base::Fail("dtls_failed", "the DTLS transport could not be made");
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  Impl* p = impl.get();
  // Returning early drops impl, and its destructor frees whatever ctx and ssl had already been
  // made.
  auto fail = [](std::string_view what) {
    return base::Fail("dtls_failed", "the DTLS endpoint could not be made (" + std::string(what) + "): " + opensslReason());
  };
  ERR_clear_error();
  p->ctx = SSL_CTX_new(DTLS_method());
  if (p->ctx == nullptr) return fail("context");
  // The context allows DTLS 1.2 only.
  if (SSL_CTX_set_min_proto_version(p->ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(p->ctx, DTLS1_2_VERSION) != 1)
    return fail("version");
  if (SSL_CTX_use_certificate(p->ctx, cert->cert) != 1 || SSL_CTX_use_PrivateKey(p->ctx, cert->key) != 1)
    return fail("certificate");
  // SSL_CTX_set_tlsext_use_srtp gives 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(p->ctx, kSrtpProfiles) != 0) return fail("SRTP profiles");
  // VERIFY_PEER makes a server ask for the viewer's certificate, and FAIL_IF_NO_PEER_CERT fails a
  // viewer that sends none.
  SSL_CTX_set_verify(p->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(p->ctx, verifyPeer, p);
  // With no cache and no tickets, no session is resumed, so every handshake is a full one and
  // verifyPeer runs for each.
  SSL_CTX_set_session_cache_mode(p->ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(p->ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);

  p->ssl = SSL_new(p->ctx);
  if (p->ssl == nullptr) return fail("session");
  // onInfo and retransmitTimer reach the Impl through this app data.
  SSL_set_app_data(p->ssl, p);
  SSL_set_info_callback(p->ssl, onInfo);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(datagramMethod());
  // BIO_free accepts null, so both can be freed whichever one failed.
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    return fail("BIO");
  }
  // An empty read BIO gives -1 with retry instead of EOF, so SSL treats it as "wait for more".
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_data(wbio, p);
  // From here ssl owns both BIOs and frees them in ~Impl.
  SSL_set_bio(p->ssl, rbio, wbio);
  SSL_set_mtu(p->ssl, kMtu);
  DTLS_set_timer_cb(p->ssl, retransmitTimer);
  if (p->opts.role == DtlsRole::kClient) {
    SSL_set_connect_state(p->ssl);
  } else {
    SSL_set_accept_state(p->ssl);
  }
  return std::unique_ptr<Dtls>(new Dtls(std::move(impl)));
}

void Dtls::Start(int64_t) {
  // Starts only from kNew, so later calls do nothing.
  if (impl_->state != DtlsState::kNew) return;
  impl_->state = DtlsState::kConnecting;
  // A client's pump sends the first flight at once through bioWrite; a server waits for the
  // viewer's first datagram.
  if (impl_->opts.role == DtlsRole::kClient) impl_->pump();
}

void Dtls::HandleDatagram(std::span<const uint8_t> datagram, int64_t now_us) {
  // A server that was never started enters kConnecting here, so this first datagram still reaches
  // the handshake.
  if (impl_->state == DtlsState::kNew) Start(now_us);
  if (impl_->state != DtlsState::kConnecting && impl_->state != DtlsState::kConnected) return;
  // An empty datagram is dropped before it reaches the read BIO.
  if (datagram.empty()) return;
  BIO_write(SSL_get_rbio(impl_->ssl), datagram.data(), static_cast<int>(datagram.size()));
  impl_->pump();
}

std::optional<int64_t> Dtls::NextTimeout(int64_t now_us) const {
  if (impl_->state != DtlsState::kConnecting && impl_->state != DtlsState::kConnected) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(impl_->ssl, &tv) != 1) return std::nullopt;
  // DTLSv1_get_timeout gives the time left on OpenSSL's own clock, and that remaining time is
  // added to the caller's now_us.
  return now_us + int64_t(tv.tv_sec) * 1'000'000 + int64_t(tv.tv_usec);
}

void Dtls::HandleTimeout(int64_t) {
  if (impl_->state != DtlsState::kConnecting && impl_->state != DtlsState::kConnected) return;
  ERR_clear_error();
  // A negative result ends the endpoint as a failed handshake; 0, meaning no timer had run out,
  // leaves it as it is.
  if (DTLSv1_handle_timeout(impl_->ssl) < 0) impl_->failFromSsl("handshake");
}

void Dtls::Close() {
  if (impl_->state == DtlsState::kClosed || impl_->state == DtlsState::kFailed) return;
  if (impl_->state == DtlsState::kConnected) {
    ERR_clear_error();
    // SSL_shutdown is only called once the session is up; earlier states just close.
    SSL_shutdown(impl_->ssl);  // sends close_notify; the viewer's answer is not awaited
    ERR_clear_error();
  }
  // Whatever the state was before, apart from kClosed and kFailed, the endpoint ends in kClosed
  // with no keys.
  impl_->state = DtlsState::kClosed;
  impl_->keys.reset();
}

DtlsState Dtls::State() const { return impl_->state; }
const std::optional<base::Error>& Dtls::Failure() const { return impl_->failure; }
const std::optional<SrtpKeys>& Dtls::Keys() const { return impl_->keys; }

}  // namespace corvantis::rtc
