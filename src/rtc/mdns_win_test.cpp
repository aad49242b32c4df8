// The Winsock resolver against a responder on loopback: the test aims the resolver's queries
// at a unicast loopback socket in place of the multicast group, so nothing leaves this machine.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/mdns.h"

namespace corvantis::rtc {
namespace {

using bytes = std::vector<uint8_t>;
const std::string kName = "3f1c2a50-8d5e-4b2b-9a11-2c7e0e3c9f11.local";

// Builds a response with one answer for the name, using the same label encoding as the parser
// expects. The fixed tail supplies the rest of the record, including the address that
// ResolvesFromTheAnswer checks.
bytes answerFor(std::string_view name) {
  bytes b = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t dot = name.find('.', pos);
    if (dot == std::string_view::npos) dot = name.size();
    b.push_back(static_cast<uint8_t>(dot - pos));
    b.insert(b.end(), name.begin() + static_cast<ptrdiff_t>(pos), name.begin() + static_cast<ptrdiff_t>(dot));
    pos = dot + 1;
  }
  b.push_back(0);
  const bytes tail = {0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 127, 0, 0, 9};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// A UDP socket on 127.0.0.1 that answers each query it reads when `answer` is set.
class Responder {
 public:
  // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
  // thread starts last, after port_ and s_ are set. Each Responder pairs its own WSAStartup with
  // the WSACleanup in its destructor.
  explicit Responder(bool answer) : answer_(answer) {
    WSADATA data;
    EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    s_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ::ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // run checks stop_ at least every 20 ms, so join returns soon after stop_ is set.
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::closesocket(s_);
    ::WSACleanup();
  }
  uint16_t port() const { return port_; }

 private:
  // Replies go to the sender's address from recvfrom, whatever the query asked. A silent responder
  // still reads each query to drain it.
  void run() {
    char buf[2048];
    while (!stop_) {
      WSAPOLLFD p{s_, POLLRDNORM, 0};
      if (::WSAPoll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      int len = sizeof from;
      if (::recvfrom(s_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0 || !answer_) continue;
      const bytes m = answerFor(kName);
      ::sendto(s_, reinterpret_cast<const char*>(m.data()), static_cast<int>(m.size()), 0,
               reinterpret_cast<const sockaddr*>(&from), len);
    }
  }

  bool answer_;
  SOCKET s_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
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

TEST(RtcMdnsWin, ResolvesFromTheAnswer) {
  Responder r(true);
  // The 10-second timeout is only a ceiling; Resolve returns on the first matching answer.
  auto got = NewMdnsResolver(loopback(r.port(), std::chrono::seconds(10)))->Resolve(kName, base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ToString(), "127.0.0.9");
}

TEST(RtcMdnsWin, GivesUpAtTheLimit) {
  Responder silent(false);
  auto got = NewMdnsResolver(loopback(silent.port(), std::chrono::milliseconds(200)))
                 ->Resolve(kName, base::Context::Background());
  ASSERT_FALSE(got);
  // The name appears in double quotes in the message, which is how base::Quote renders it here.
  EXPECT_EQ(got.error().message(), "mdns: no answer for \"" + kName + "\"");
}

}  // namespace
}  // namespace corvantis::rtc
