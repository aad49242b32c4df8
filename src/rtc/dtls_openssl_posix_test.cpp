// The DTLS endpoint as a client of a real DTLS-SRTP server, `openssl s_server`, over UDP on
// loopback: the keys we export must be the ones the server prints, the offer's fingerprint
// must name the server's certificate, and our close_notify ends the server's session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "base/process.h"
#include "rtc/demux.h"
#include "rtc/dtls_openssl.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace corvantis::rtc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(20);

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// `openssl s_server` in DTLS 1.2 with SRTP, printing the keying material of each session.
class SServer {
 public:
  bool Start(const testing::TestCA& ca) {
    base::ProcessOptions o;
    o.argv = {"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-cert", ca.certFile, "-key", ca.keyFile,
              "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"};
    o.in = base::Stdio::Pipe;
    o.out = base::Stdio::Pipe;
    o.err = base::Stdio::Null;
    o.die_with_parent = true;
    auto p = base::Process::Start(o);
    if (!p) {
      ADD_FAILURE() << "openssl s_server: " << p.error().message();
      return false;
    }
    proc_.emplace(std::move(*p));
    reader_ = std::jthread([this] {
      char buf[4096];
      for (;;) {
        auto n = proc_->ReadStdout(buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (!n || *n == 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        out_.append(buf, *n);
        cv_.notify_all();
      }
    });
    auto m = WaitFor(std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"), 1);
    if (m.empty()) return false;
    port_ = static_cast<uint16_t>(std::stoi(m[0]));
    return true;
  }

  ~SServer() {
    if (proc_) {
      proc_->Kill();
      proc_->Wait();
    }
  }

  // The first group of the `count`-th match of `re` in what the server printed, once there is
  // one; every match's first group, in order.
  std::vector<std::string> WaitFor(const std::regex& re, size_t count) {
    std::unique_lock lock(mu_);
    std::vector<std::string> found;
    cv_.wait_for(lock, kBound, [&] {
      found.clear();
      for (std::sregex_iterator it(out_.begin(), out_.end(), re), end; it != end; ++it) found.push_back((*it)[1]);
      return found.size() >= count || ended_;
    });
    EXPECT_GE(found.size(), count) << "s_server printed:\n" << out_;
    return found;
  }

  uint16_t Port() const { return port_; }

 private:
  std::optional<base::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  uint16_t port_ = 0;
  std::jthread reader_;  // last: joins before the rest goes
};

// A UDP socket connected to the server, and the DTLS client over it. The test owns the loop.
class Client {
 public:
  Client(uint16_t port, std::vector<DtlsFingerprint> expects) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    DtlsOptions o;
    o.role = DtlsRole::kClient;
    o.remote_fingerprints = std::move(expects);
    o.send = [this](std::span<const uint8_t> d) {
      EXPECT_LE(d.size(), 1200u);
      EXPECT_EQ(send(fd_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    };
    auto dtls = Dtls::New(std::move(o));
    EXPECT_TRUE(dtls.has_value());
    if (dtls) dtls_ = std::move(*dtls);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }

  // Runs the endpoint until `done` holds or the bound passes.
  template <typename F>
  void RunUntil(F done) {
    const auto bound = Clock::now() + kBound;
    while (!done() && Clock::now() < bound) {
      int wait_ms = 100;
      if (auto next = dtls_->NextTimeout(nowUs())) {
        wait_ms = static_cast<int>(std::clamp<int64_t>((*next - nowUs()) / 1000 + 1, 0, 100));
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, wait_ms) > 0) {
        uint8_t buf[2048];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0 && ClassifyPacket(std::span(buf, size_t(n))) == DatagramKind::kDtls) {
          dtls_->HandleDatagram(std::span(buf, size_t(n)), nowUs());
        }
      }
      dtls_->HandleTimeout(nowUs());
    }
  }

  void Handshake() {
    dtls_->Start(nowUs());
    RunUntil([this] { return dtls_->State() != DtlsState::kConnecting; });
  }

  Dtls& dtls() { return *dtls_; }

 private:
  int fd_ = -1;
  std::unique_ptr<Dtls> dtls_;
};

std::string digestOf(const std::string& cert_file, const EVP_MD* md, bool lower) {
  std::FILE* f = std::fopen(cert_file.c_str(), "r");
  if (f == nullptr) return "";
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  X509_digest(x, md, d, &n);
  X509_free(x);
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, lower ? "%02x" : "%02X", d[i]);
    if (i > 0) out += ':';
    out += pair;
  }
  return out;
}

std::string hexOf(const SrtpKeys& k) {
  std::string out;
  for (const auto* part : {&k.client_key, &k.server_key, &k.client_salt, &k.server_salt}) {
    for (uint8_t b : *part) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02X", b);
      out += pair;
    }
  }
  return out;
}

TEST(RtcDtlsOpensslServer, ExportsTheServersKeysAndChecksItsFingerprint) {
  testing::TempDir dir;
  const auto ca = testing::MakeTestCA(dir.path());
  SServer server;
  ASSERT_TRUE(server.Start(ca));
  const std::string sha256 = digestOf(ca.certFile, EVP_sha256(), false);
  std::string wrong = sha256;
  wrong[1] = wrong[1] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::vector<DtlsFingerprint> expects;
    bool ok;
  };
  const Case cases[] = {
      {"sha-256", {{"sha-256", sha256}}, true},
      {"sha-384 in lower case", {{"sha-384", digestOf(ca.certFile, EVP_sha384(), true)}}, true},
      {"SHA-512 after a wrong one", {{"sha-256", wrong}, {"SHA-512", digestOf(ca.certFile, EVP_sha512(), false)}}, true},
      {"one digit off", {{"sha-256", wrong}}, false},
      {"the CA's certificate", {{"sha-256", digestOf(ca.caFile, EVP_sha256(), false)}}, false},
  };
  const std::regex keying("Keying material: ([0-9A-F]+)");
  size_t sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port(), c.expects);
    client.Handshake();
    if (!c.ok) {
      ASSERT_EQ(client.dtls().State(), DtlsState::kFailed);
      EXPECT_EQ(client.dtls().Failure()->message(), "the viewer's certificate does not match the offer's fingerprint");
      EXPECT_FALSE(client.dtls().Keys().has_value());
      continue;
    }
    ASSERT_EQ(client.dtls().State(), DtlsState::kConnected)
        << (client.dtls().Failure() ? client.dtls().Failure()->message() : "");
    const auto& keys = *client.dtls().Keys();
    EXPECT_EQ(keys.profile, SrtpProfile::kAes128CmSha1_80);  // the server has only this one
    auto printed = server.WaitFor(keying, ++sessions);
    ASSERT_EQ(printed.size(), sessions);
    EXPECT_EQ(printed.back(), hexOf(keys));
    EXPECT_EQ(printed.back().size(), 120u);

    // Our close_notify ends the server's session; it goes back to accepting (it prints so only
    // when its buffered output is next flushed).
    client.dtls().Close();
    EXPECT_EQ(client.dtls().State(), DtlsState::kClosed);
  }
}

}  // namespace
}  // namespace corvantis::rtc
