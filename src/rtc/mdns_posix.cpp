// The multicast DNS resolver over POSIX sockets: one UDP socket per address family, bound to
// the listening port with address reuse (other responders and resolvers share 5353), joined
// to the group, sending the query from it and reading every message that arrives until an
// answer for the name comes or the time is up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "rtc/mdns.h"

namespace corvantis::rtc {
namespace {

// Owns one descriptor and closes it once. A failed socket() gives -1, which is never closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads errno when called, so it must come right after the failing call.
std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// One family's socket, or nothing when the family is not available here.
std::unique_ptr<Socket> openSocket(const IpAddress& group, const MdnsOptions& o) {
  const int family = group.v6 ? AF_INET6 : AF_INET;
  // Returns nullptr if the family is not available, so the caller carries on with the other
  // family.
  auto s = std::make_unique<Socket>(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s->fd() < 0) return nullptr;
  const int one = 1;
  ::setsockopt(s->fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_REUSEPORT
  ::setsockopt(s->fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
  const bool multicast = group.v6 ? group.bytes[0] == 0xff : (group.bytes[0] & 0xf0) == 0xe0;
  if (group.v6) {
    ::setsockopt(s->fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(o.listen_port);
    a.sin6_addr = in6addr_any;
    // On a failed bind the descriptor is closed by the unique_ptr, and the family is skipped.
    if (::bind(s->fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
    if (multicast) {
      ipv6_mreq m{};
      std::memcpy(&m.ipv6mr_multiaddr, group.bytes.data(), 16);
      ::setsockopt(s->fd(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
      ::setsockopt(s->fd(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
      const int hops = 255;
      ::setsockopt(s->fd(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    }
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(o.listen_port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s->fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
    if (multicast) {
      ip_mreq m{};
      std::memcpy(&m.imr_multiaddr, group.bytes.data(), 4);
      m.imr_interface.s_addr = htonl(INADDR_ANY);
      ::setsockopt(s->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      const unsigned char loop = 1, ttl = 255;
      ::setsockopt(s->fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
      ::setsockopt(s->fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
  }
  return s;
}

// True when sendto accepted the datagram, not when anyone answered it.
bool sendQuery(const Socket& s, const IpAddress& group, uint16_t port, const std::vector<uint8_t>& query) {
  if (group.v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, group.bytes.data(), 16);
    return ::sendto(s.fd(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) >= 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, group.bytes.data(), 4);
  return ::sendto(s.fd(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) >= 0;
}

class PosixResolver : public MdnsResolver {
 public:
  explicit PosixResolver(MdnsOptions o) : o_(std::move(o)) {}

  base::Result<IpAddress> Resolve(std::string_view name, const base::Context& ctx) override {
    auto query = mdnsQuery(name);
    if (!query) return base::Fail(base::Error::Wrap("mdns", query.error()));
    struct Family {
      IpAddress group;
      std::unique_ptr<Socket> socket;
    };
    std::vector<Family> families;
    // IPv4 comes first, then IPv6. A family whose socket cannot open is dropped, and Resolve fails
    // only if none open.
    for (const auto& g : {o_.v4_group, o_.v6_group}) {
      if (!g) continue;
      if (auto s = openSocket(*g, o_)) families.push_back(Family{*g, std::move(s)});
    }
    if (families.empty()) return base::Fail(errnoText("mdns: no socket for port " + std::to_string(o_.listen_port)));

    // The tighter of the resolver's own timeout and the caller's deadline wins.
    auto deadline = base::Clock::now() + o_.timeout;
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
    // Starting at now makes the first pass send at once.
    auto nextSend = base::Clock::now();
    // Each datagram is read into this buffer. One that is larger gets cut short and will most
    // likely fail to parse, so it is ignored.
    std::vector<uint8_t> buf(9000);
    while (true) {
      if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap("mdns " + base::Quote(name), *err));
      const auto now = base::Clock::now();
      if (now >= deadline) return base::Fail("mdns: no answer for " + base::Quote(name));
      if (now >= nextSend) {
        bool sent = false;
        // The send is evaluated before `|| sent`, so every family is tried even after one
        // succeeds. The step fails only if all sends fail.
        for (const auto& f : families) sent = sendQuery(*f.socket, f.group, o_.port, *query) || sent;
        if (!sent) return base::Fail(errnoText("mdns: sending the query"));
        nextSend = now + o_.resend;
      }
      // Wake for the next resend, the deadline, or at least every 100 ms to see a cancel.
      const auto until = std::min({deadline, nextSend, now + std::chrono::milliseconds(100)});
      // Rounds up with a floor of 1 ms, so 0.3 ms left waits 1 ms instead of spinning with a zero
      // timeout.
      const int wait = static_cast<int>(
          std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
      std::vector<pollfd> fds;
      for (const auto& f : families) fds.push_back(pollfd{f.socket->fd(), POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), wait);
      // A poll interrupted by a signal just goes round the loop again.
      if (ready < 0 && errno != EINTR) return base::Fail(errnoText("mdns: poll"));
      for (const auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        const ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        // Messages that fail to parse or hold no matching address are ignored, and the wait goes
        // on.
        auto found = mdnsAnswers(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), name);
        // The first address of the first matching message wins, whichever family it came from.
        if (found && !found->empty()) return found->front();
      }
    }
  }

 private:
  MdnsOptions o_;
};

}  // namespace

std::shared_ptr<MdnsResolver> NewMdnsResolver(MdnsOptions options) {
  return std::make_shared<PosixResolver>(std::move(options));
}

}  // namespace corvantis::rtc
