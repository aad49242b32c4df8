// The real resolver against a responder on loopback: the test aims the resolver's queries at
// a unicast loopback socket in place of the multicast group, so nothing leaves this machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "rtc/mdns.h"

namespace corvantis::rtc {
namespace {

using bytes = std::vector<uint8_t>;
const std::string kName = "3f1c2a50-8d5e-4b2b-9a11-2c7e0e3c9f11.local";

// Builds a response for the tests. The header sets the response flag and holds one answer record.
// The name is written label by label, and the record type is A or AAAA depending on the address
// length.
bytes answerFor(std::string_view name, const bytes& address) {
  bytes b = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  size_t pos = 0;
  // "other.local" gives the labels "other" and "local"; `pos` then passes the end and the loop
  // stops.
  while (pos <= name.size()) {
    size_t dot = name.find('.', pos);
    if (dot == std::string_view::npos) dot = name.size();
    b.push_back(static_cast<uint8_t>(dot - pos));
    b.insert(b.end(), name.begin() + static_cast<ptrdiff_t>(pos), name.begin() + static_cast<ptrdiff_t>(dot));
    pos = dot + 1;
  }
  b.push_back(0);
  const uint8_t type = address.size() == 4 ? 1 : 28;
  // Type, class IN with the cache-flush top bit set, a TTL of 120, and the data length.
  bytes tail = {0, type, 0x80, 1, 0, 0, 0, 120, 0, static_cast<uint8_t>(address.size())};
  b.insert(b.end(), tail.begin(), tail.end());
  b.insert(b.end(), address.begin(), address.end());
  return b;
}

// A UDP socket on 127.0.0.1 that answers each query it reads with the messages `reply` gives.
class Responder {
 public:
  // Binds to a free loopback port and reads it back with getsockname, so tests running at the same
  // time do not clash.
  explicit Responder(std::function<std::vector<bytes>(const bytes& query)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }

 private:
  void run() {
    bytes buf(2048);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms poll lets the destructor's `stop_` take effect quickly.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++queries_;
      // Replies go back to the sender's address, which is the resolver's own socket bound to an
      // arbitrary port.
      for (const bytes& m : reply_(bytes(buf.begin(), buf.begin() + n))) {
        ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  std::function<std::vector<bytes>(const bytes&)> reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

MdnsOptions loopback(uint16_t port, std::chrono::milliseconds timeout) {
  MdnsOptions o;
  o.v4_group = IpAddress::V4(127, 0, 0, 1);
  o.v6_group.reset();
  o.port = port;
  o.listen_port = 0;
  o.timeout = timeout;
  return o;
}

TEST(RtcMdnsPosix, ResolvesFromTheAnswer) {
  // Checks that the query bytes equal mdnsQuery's output. The reply for "other.local" is skipped
  // because the name differs, and the 12-zero header is a query because its response flag is off.
  // Only the third message gives the result.
  Responder r([](const bytes& query) {
    auto want = mdnsQuery(kName);
    EXPECT_TRUE(want && query == *want) << "not our query";
    // An unrelated answer, a query from someone else, then the one asked for.
    return std::vector<bytes>{answerFor("other.local", {10, 1, 2, 3}), bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                              answerFor(kName, {127, 0, 0, 7})};
  });
  auto resolver = NewMdnsResolver(loopback(r.port(), std::chrono::seconds(10)));
  auto got = resolver->Resolve(kName, base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ToString(), "127.0.0.7");
}

// The first query gets no reply. With `resend` at 50 ms a second query follows, which is answered
// with the AAAA record for ::1.
TEST(RtcMdnsPosix, AsksAgainWhenTheFirstQueryGoesUnanswered) {
  std::atomic<int> seen{0};
  Responder r([&](const bytes&) {
    if (seen++ == 0) return std::vector<bytes>{};
    return std::vector<bytes>{answerFor(kName, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
  });
  MdnsOptions o = loopback(r.port(), std::chrono::seconds(10));
  o.resend = std::chrono::milliseconds(50);
  auto got = NewMdnsResolver(o)->Resolve(kName, base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ToString(), "::1");
  EXPECT_GE(r.queries(), 2);
}

TEST(RtcMdnsPosix, GivesUpAtTheLimitOrWhenCancelled) {
  Responder silent([](const bytes&) { return std::vector<bytes>{}; });
  const auto start = std::chrono::steady_clock::now();
  // A 200 ms timeout against a responder that never answers ends in the "no answer" error.
  auto got = NewMdnsResolver(loopback(silent.port(), std::chrono::milliseconds(200)))
                 ->Resolve(kName, base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mdns: no answer for \"" + kName + "\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The caller's deadline comes first.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(100));
  // The context's 100 ms deadline ends the wait long before the 30 s timeout.
  got = NewMdnsResolver(loopback(silent.port(), std::chrono::seconds(30)))->Resolve(kName, ctx);
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // The context is already cancelled, so ctx.Err stops Resolve on its first pass, before any query
  // is sent, and the error is kCanceled.
  got = NewMdnsResolver(loopback(silent.port(), std::chrono::seconds(30)))->Resolve(kName, cancelled);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kCanceled));

  // A name outside ".local" fails in mdnsQuery, before any socket is opened.
  EXPECT_FALSE(NewMdnsResolver(loopback(silent.port(), std::chrono::seconds(1)))->Resolve("host.example", ctx));
}

}  // namespace
}  // namespace corvantis::rtc
