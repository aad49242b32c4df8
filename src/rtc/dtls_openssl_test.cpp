// The DTLS endpoint against itself, through memory: our client and our server.
#include "rtc/dtls_openssl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "rtc/demux.h"

namespace corvantis::rtc {
namespace {

using Datagram = std::vector<uint8_t>;

// Returns the process's own certificate fingerprint. A lookup failure is recorded as a test
// failure and gives an empty string, so the calling test can still run.
std::string localFingerprint() {
  auto f = LocalFingerprint();
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f.value_or("");
}

// Changes the first hex digit of a fingerprint.
std::string otherFingerprint(std::string f) {
  // A leading 'A' becomes 'B' and any other leading character becomes 'A', so the result always
  // differs from the input in its first character.
  f[0] = f[0] == 'A' ? 'B' : 'A';
  return f;
}

// A client and a server whose datagrams go into queues the test delivers (or drops).
struct Pair {
  // to_server holds what the client sent and to_client what the server sent; largest is the
  // biggest datagram either side has sent.
  std::deque<Datagram> to_server, to_client;
  size_t largest = 0;
  std::unique_ptr<Dtls> client, server;

  // Both endpoints run in one process and present its one certificate, so by default each expects
  // the local fingerprint. The first list is what the client checks the server against, the second
  // what the server checks the client against. The send callbacks capture this, so a Pair has to
  // stay where it was built.
  explicit Pair(std::vector<DtlsFingerprint> client_expects = {{"sha-256", localFingerprint()}},
                std::vector<DtlsFingerprint> server_expects = {{"sha-256", localFingerprint()}}) {
    DtlsOptions c;
    c.role = DtlsRole::kClient;
    c.remote_fingerprints = std::move(client_expects);
    c.send = [this](std::span<const uint8_t> d) { put(to_server, d); };
    DtlsOptions s;
    s.role = DtlsRole::kServer;
    s.remote_fingerprints = std::move(server_expects);
    s.send = [this](std::span<const uint8_t> d) { put(to_client, d); };
    auto cl = Dtls::New(std::move(c));
    auto sv = Dtls::New(std::move(s));
    // If either endpoint fails to build, the test records the failure and that member stays null.
    EXPECT_TRUE(cl.has_value() && sv.has_value());
    if (cl) client = std::move(*cl);
    if (sv) server = std::move(*sv);
  }

  // Each datagram is also checked against the demultiplexer, which has to route anything an
  // endpoint emits to DTLS.
  void put(std::deque<Datagram>& q, std::span<const uint8_t> d) {
    largest = std::max(largest, d.size());
    EXPECT_EQ(ClassifyPacket(d), DatagramKind::kDtls);
    q.emplace_back(d.begin(), d.end());
  }

  // Delivers everything queued, both ways, until nothing moves.
  void deliver(int64_t now_us) {
    // Delivering to one side can make it queue replies for the other, so the outer loop repeats
    // until both queues are empty. No timer is fired here, so only replies move, never
    // retransmissions.
    while (!to_server.empty() || !to_client.empty()) {
      while (!to_server.empty()) {
        Datagram d = std::move(to_server.front());
        to_server.pop_front();
        server->HandleDatagram(d, now_us);
      }
      while (!to_client.empty()) {
        Datagram d = std::move(to_client.front());
        to_client.pop_front();
        client->HandleDatagram(d, now_us);
      }
    }
  }

  // Starting the server queues nothing. The client's Start queues its first flight, and delivery
  // at time 0 then runs the whole handshake.
  void handshake() {
    server->Start(0);
    client->Start(0);
    deliver(0);
  }
};

TEST(RtcDtls, LocalFingerprintIsOneSha256PerProcess) {
  const std::string f = localFingerprint();
  // 32 colon-separated uppercase hex pairs: the length of a SHA-256 digest.
  EXPECT_TRUE(std::regex_match(f, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << f;
  // Made once, whichever thread asks first.
  std::vector<std::string> seen(4);
  {
    // Four threads ask at once. Each writes only its own element, and the jthreads join at the end
    // of the block, before the results are compared.
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = LocalFingerprint().value_or(""); });
  }
  for (const auto& s : seen) EXPECT_EQ(s, f);
}

TEST(RtcDtls, PairAgreesOnGcmAndExportsEqualKeys) {
  Pair p;
  p.handshake();
  ASSERT_EQ(p.client->State(), DtlsState::kConnected) << (p.client->Failure() ? p.client->Failure()->message() : "");
  ASSERT_EQ(p.server->State(), DtlsState::kConnected) << (p.server->Failure() ? p.server->Failure()->message() : "");
  const auto& a = *p.client->Keys();
  const auto& b = *p.server->Keys();
  EXPECT_EQ(a.profile, SrtpProfile::kAeadAes128Gcm);
  EXPECT_EQ(b.profile, SrtpProfile::kAeadAes128Gcm);
  EXPECT_EQ(a.client_key, b.client_key);
  EXPECT_EQ(a.server_key, b.server_key);
  EXPECT_EQ(a.client_salt, b.client_salt);
  EXPECT_EQ(a.server_salt, b.server_salt);
  // 16-byte keys and 12-byte salts fit the AES-128-GCM SRTP profile, and the two directions get
  // distinct keys.
  EXPECT_EQ(a.client_key.size(), 16u);
  EXPECT_EQ(a.client_salt.size(), 12u);
  EXPECT_NE(a.client_key, a.server_key);
  // Every handshake datagram fit in 1200 bytes.
  EXPECT_LE(p.largest, 1200u);
  EXPECT_FALSE(p.client->Failure().has_value());
}

TEST(RtcDtls, CloseNotifyClosesThePeer) {
  Pair p;
  p.handshake();
  ASSERT_EQ(p.server->State(), DtlsState::kConnected);
  // Closing is immediate on the client side: its state and keys change before the peer hears
  // anything.
  p.client->Close();
  EXPECT_EQ(p.client->State(), DtlsState::kClosed);
  EXPECT_FALSE(p.client->Keys().has_value());
  ASSERT_EQ(p.to_server.size(), 1u);  // the close_notify
  p.deliver(0);
  EXPECT_EQ(p.server->State(), DtlsState::kClosed);
  EXPECT_FALSE(p.server->Failure().has_value());
  p.client->Close();  // idempotent, sends nothing more
  EXPECT_TRUE(p.to_server.empty());
}

TEST(RtcDtls, FingerprintsMustMatch) {
  const std::string f = localFingerprint();
  std::string lower = f;
  for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::vector<DtlsFingerprint> expects;
    bool ok;
  };
  // These are the fingerprints the client expects from the server, while the server keeps its
  // default. Hash names and hex digits match in either case, one matching entry is enough, colons
  // are required, and an empty list fails.
  const Case cases[] = {
      {"same", {{"sha-256", f}}, true},
      {"lower case digest and hash name", {{"SHA-256", lower}}, true},
      {"the second of two", {{"sha-256", otherFingerprint(f)}, {"sha-256", f}}, true},
      {"one digit off", {{"sha-256", otherFingerprint(f)}}, false},
      {"the right digest under another hash", {{"sha-384", f}}, false},
      {"an unknown hash", {{"md5", f}}, false},
      {"no colons", {{"sha-256", std::regex_replace(f, std::regex(":"), "")}}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.expects);
    p.handshake();
    if (c.ok) {
      EXPECT_EQ(p.client->State(), DtlsState::kConnected);
      EXPECT_EQ(p.server->State(), DtlsState::kConnected);
      continue;
    }
    // ASSERT inside the loop ends the whole test at the first failing case.
    ASSERT_EQ(p.client->State(), DtlsState::kFailed);
    ASSERT_TRUE(p.client->Failure().has_value());
    EXPECT_EQ(p.client->Failure()->message(), "the viewer's certificate does not match the offer's fingerprint");
    EXPECT_TRUE(p.client->Failure()->Is(kFingerprintMismatch));
    EXPECT_FALSE(p.client->Keys().has_value());
    // The server hears the client's fatal alert.
    EXPECT_EQ(p.server->State(), DtlsState::kFailed);
    ASSERT_TRUE(p.server->Failure().has_value());
    EXPECT_NE(p.server->Failure()->message().find("fatal alert"), std::string::npos) << p.server->Failure()->message();
  }
}

TEST(RtcDtls, ServerRefusesAClientWithAnotherCertificate) {
  // The server expects a short SHA-512 digest that cannot match, so the server fails, and the
  // client fails after it.
  Pair p({{"sha-256", localFingerprint()}}, {{"sha-512", "00:11"}});
  p.handshake();
  EXPECT_EQ(p.server->State(), DtlsState::kFailed);
  ASSERT_TRUE(p.server->Failure().has_value());
  EXPECT_TRUE(p.server->Failure()->Is(kFingerprintMismatch));
  EXPECT_EQ(p.client->State(), DtlsState::kFailed);
}

// OpenSSL runs the retransmission timer on the system clock: the test waits for the deadline
// the endpoint reports, with a short first interval and a generous bound.
TEST(RtcDtls, LostFlightIsSentAgainWhenItsTimerRunsOut) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  // Microseconds since t0 on the steady clock: the time base the test passes to both endpoints.
  auto now = [&] { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count(); };

  Pair p;
  // The client's ClientHello is lost.
  p.server->Start(now());
  p.client->Start(now());
  ASSERT_EQ(p.to_server.size(), 1u);
  // The ClientHello is a single datagram. It is copied and then dropped from the queue, as if
  // lost.
  const Datagram lost = p.to_server.front();
  p.to_server.clear();

  // Nothing is due before the timer runs out.
  const int64_t asked = now();
  auto due = p.client->NextTimeout(asked);
  ASSERT_TRUE(due.has_value());
  EXPECT_GT(*due, asked);
  EXPECT_LE(*due, asked + 150'000);
  EXPECT_FALSE(p.server->NextTimeout(asked).has_value());  // a server waits without a timer
  // Firing the timer early must send nothing. This is checked only if at least 20 ms were left,
  // because OpenSSL's own clock may already have passed the deadline.
  p.client->HandleTimeout(asked);
  if (now() < *due - 20'000) {
    EXPECT_TRUE(p.to_server.empty());
  }

  // Once it has run out, the flight goes again (as new records), and the handshake completes.
  const auto bound = Clock::now() + std::chrono::seconds(10);
  while (p.to_server.empty() && Clock::now() < bound) {
    auto next = p.client->NextTimeout(now());
    ASSERT_TRUE(next.has_value());
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(*next));
    p.client->HandleTimeout(now());
  }
  ASSERT_EQ(p.to_server.size(), 1u);
  EXPECT_NE(p.to_server.front(), lost);  // a fresh record sequence number
  p.deliver(now());
  EXPECT_EQ(p.client->State(), DtlsState::kConnected);
  EXPECT_EQ(p.server->State(), DtlsState::kConnected);
}

TEST(RtcDtls, NothingHappensAfterTheEnd) {
  Pair p;
  p.handshake();
  p.client->Close();
  p.to_server.clear();
  // A short record header arriving after Close must neither revive the endpoint nor make it send
  // anything.
  p.client->HandleDatagram(Datagram{22, 0xfe, 0xfd}, 0);
  p.client->HandleTimeout(0);
  EXPECT_EQ(p.client->State(), DtlsState::kClosed);
  EXPECT_FALSE(p.client->NextTimeout(0).has_value());
  EXPECT_TRUE(p.to_server.empty());
}

TEST(RtcDtls, GarbageRecordsAreDropped) {
  Pair p;
  p.server->Start(0);
  p.server->HandleDatagram(Datagram(40, 0x16), 0);  // a handshake record header with nonsense
  // A malformed record is dropped, not fatal: the server still waits for a ClientHello.
  EXPECT_NE(p.server->State(), DtlsState::kConnected);
  // The garbage left no trace: a normal handshake afterwards still completes.
  p.client->Start(0);
  p.deliver(0);
  EXPECT_EQ(p.client->State(), DtlsState::kConnected);
}

}  // namespace
}  // namespace corvantis::rtc
