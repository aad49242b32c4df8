// The multicast DNS resolver over Winsock: the same steps as on POSIX (one UDP socket per
// address family on the listening port with address reuse, joined to the group; send the
// query, read until an answer for the name comes or the time is up).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "rtc/mdns.h"

namespace corvantis::rtc {
namespace {

// Owns one Winsock handle and closes it on destruction unless the handle is INVALID_SOCKET.
// Copying is deleted so that exactly one owner closes it.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

// Winsock is started once per process by std::call_once. The outcome is cached, so a failed start
// is never retried, and this code has no matching WSACleanup.
bool startWinsock() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

// Appends WSAGetLastError, so it must be called before any other Winsock call replaces that code.
std::string wsaText(std::string_view what) { return std::string(what) + ": Winsock error " + std::to_string(::WSAGetLastError()); }

std::unique_ptr<Socket> openSocket(const IpAddress& group, const MdnsOptions& o) {
  auto s = std::make_unique<Socket>(::socket(group.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (s->get() == INVALID_SOCKET) return nullptr;
  const BOOL yes = TRUE;
  ::setsockopt(s->get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  const bool multicast = group.v6 ? group.bytes[0] == 0xff : (group.bytes[0] & 0xf0) == 0xe0;
  const DWORD one = 1, hops = 255;
  if (group.v6) {
    ::setsockopt(s->get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = ::htons(o.listen_port);
    a.sin6_addr = in6addr_any;
    // The socket is bound to the wildcard address before joining, so it receives group traffic on
    // every interface.
    if (::bind(s->get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return nullptr;
    if (multicast) {
      ipv6_mreq m{};
      std::memcpy(&m.ipv6mr_multiaddr, group.bytes.data(), 16);
      ::setsockopt(s->get(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m);
      ::setsockopt(s->get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, reinterpret_cast<const char*>(&one), sizeof one);
      ::setsockopt(s->get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, reinterpret_cast<const char*>(&hops), sizeof hops);
    }
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = ::htons(o.listen_port);
    a.sin_addr.s_addr = ::htonl(INADDR_ANY);
    if (::bind(s->get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return nullptr;
    if (multicast) {
      ip_mreq m{};
      std::memcpy(&m.imr_multiaddr, group.bytes.data(), 4);
      m.imr_interface.s_addr = ::htonl(INADDR_ANY);
      ::setsockopt(s->get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m);
      ::setsockopt(s->get(), IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&one), sizeof one);
      ::setsockopt(s->get(), IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&hops), sizeof hops);
    }
  }
  return s;
}

// The group bytes are already in network order and are copied as they are; only the port goes
// through htons. Returns false if sendto reports SOCKET_ERROR.
bool sendQuery(const Socket& s, const IpAddress& group, uint16_t port, const std::vector<uint8_t>& query) {
  const char* data = reinterpret_cast<const char*>(query.data());
  const int size = static_cast<int>(query.size());
  if (group.v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = ::htons(port);
    std::memcpy(&a.sin6_addr, group.bytes.data(), 16);
    return ::sendto(s.get(), data, size, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) != SOCKET_ERROR;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = ::htons(port);
  std::memcpy(&a.sin_addr, group.bytes.data(), 4);
  return ::sendto(s.get(), data, size, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) != SOCKET_ERROR;
}

class WinResolver : public MdnsResolver {
 public:
  explicit WinResolver(MdnsOptions o) : o_(std::move(o)) {}

  // The name is validated before Winsock starts, so a bad name fails without touching the network.
  // Sockets are opened anew on each call and closed when the call returns.
  base::Result<IpAddress> Resolve(std::string_view name, const base::Context& ctx) override {
    auto query = mdnsQuery(name);
    if (!query) return base::Fail(base::Error::Wrap("mdns", query.error()));
    if (!startWinsock()) return base::Fail("mdns: Winsock did not start");
    struct Family {
      IpAddress group;
      std::unique_ptr<Socket> socket;
    };
    std::vector<Family> families;
    // There is one socket per configured group. A family whose socket cannot be opened is dropped
    // quietly, and the call fails only if none opens.
    for (const auto& g : {o_.v4_group, o_.v6_group}) {
      if (!g) continue;
      if (auto s = openSocket(*g, o_)) families.push_back(Family{*g, std::move(s)});
    }
    if (families.empty()) return base::Fail(wsaText("mdns: no socket for port " + std::to_string(o_.listen_port)));

    auto deadline = base::Clock::now() + o_.timeout;
    // The context's deadline wins when it comes sooner than the configured timeout.
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
    // Starting at now makes the first pass of the loop send at once.
    auto nextSend = base::Clock::now();
    std::vector<char> buf(9000);
    while (true) {
      if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap("mdns " + base::Quote(name), *err));
      const auto now = base::Clock::now();
      if (now >= deadline) return base::Fail("mdns: no answer for " + base::Quote(name));
      if (now >= nextSend) {
        bool sent = false;
        // sendQuery is evaluated before `|| sent`, so every family gets the query even after one
        // has succeeded. The call fails only when every send fails.
        for (const auto& f : families) sent = sendQuery(*f.socket, f.group, o_.port, *query) || sent;
        if (!sent) return base::Fail(wsaText("mdns: sending the query"));
        nextSend = now + o_.resend;
      }
      // The wait is capped at 100 ms, so cancellation of the context is noticed within that time.
      const auto until = std::min({deadline, nextSend, now + std::chrono::milliseconds(100)});
      // Rounding up and a floor of 1 ms keep a remainder such as 0.3 ms from becoming a zero
      // timeout that would spin.
      const int wait = static_cast<int>(
          std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
      std::vector<WSAPOLLFD> fds;
      for (const auto& f : families) fds.push_back(WSAPOLLFD{f.socket->get(), POLLRDNORM, 0});
      if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait) == SOCKET_ERROR) {
        return base::Fail(wsaText("mdns: poll"));
      }
      for (const auto& p : fds) {
        if (!(p.revents & POLLRDNORM)) continue;
        // Each pass reads at most one datagram from each ready socket. Reads that fail or come
        // back empty are skipped, and the loop carries on.
        const int n = ::recv(p.fd, buf.data(), static_cast<int>(buf.size()), 0);
        if (n <= 0) continue;
        // Unparsable messages and answers for other names are ignored. The first matching address
        // ends the call.
        auto found = mdnsAnswers(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n)), name);
        if (found && !found->empty()) return found->front();
      }
    }
  }

 private:
  MdnsOptions o_;
};

}  // namespace

// The only state shared between resolvers is the one-time Winsock start.
std::shared_ptr<MdnsResolver> NewMdnsResolver(MdnsOptions options) {
  return std::make_shared<WinResolver>(std::move(options));
}

}  // namespace corvantis::rtc
