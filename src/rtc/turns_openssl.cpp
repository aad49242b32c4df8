// The loopback listener libnice takes for a TURN server over TCP, carried to the real server
// over TLS.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "rtc/roots.h"
#include "rtc/turns.h"

namespace corvantis::rtc {
namespace {

#ifdef _WIN32
using socket_t = SOCKET;
// Platform shims, so the rest of the file uses one socket type, sentinel, close, poll and shutdown
// constant on every platform.
constexpr socket_t kNoSocket = INVALID_SOCKET;
void closeSocket(socket_t s) { ::closesocket(s); }
int pollSockets(pollfd* fds, size_t n, int ms) { return ::WSAPoll(fds, static_cast<ULONG>(n), ms); }
constexpr int kShutBoth = SD_BOTH;
#else
using socket_t = int;
constexpr socket_t kNoSocket = -1;
void closeSocket(socket_t s) { ::close(s); }
int pollSockets(pollfd* fds, size_t n, int ms) { return ::poll(fds, n, ms); }
constexpr int kShutBoth = SHUT_RDWR;
#endif

// Toggles non-blocking mode. On POSIX the current flags are read first, so the other file status
// flags are kept.
void setBlocking(socket_t s, bool blocking) {
#ifdef _WIN32
  u_long nb = blocking ? 0 : 1;
  ::ioctlsocket(s, FIONBIO, &nb);
#else
  const int flags = ::fcntl(s, F_GETFL, 0);
  ::fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
#endif
}

// The address `ip`:`port`, or false.
bool addressOf(const std::string& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  // Zeroing first leaves the unused bytes cleared. IPv4 text is tried before IPv6, so "::1" fails
  // the first parse and fills a sockaddr_in6, and text in neither form returns false.
  ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Connects `s` to the address, giving up after `ms` or when `watch` (the accepted side) ends.
bool connectWatching(socket_t s, const sockaddr_storage& ss, socklen_t len, socket_t watch, int ms) {
  // The socket is made non-blocking so poll can bound the wait; a connect that completes at once
  // skips the wait. Blocking mode is restored afterwards because the pump does blocking TLS reads
  // and writes.
  setBlocking(s, false);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // Only the end of the watched side counts: libnice may already have sent its request.
    pollfd fds[2] = {{s, POLLOUT, 0}, {watch, 0, 0}};
    // Fails on a timeout, a poll error, a socket that never became writable, or the accepted side
    // hanging up or erroring. Events 0 on `watch` still reports POLLHUP and POLLERR.
    if (pollSockets(fds, 2, ms) <= 0 || (fds[0].revents & POLLOUT) == 0 || (fds[1].revents & (POLLHUP | POLLERR)) != 0) {
      return false;
    }
    int err = 0;
    socklen_t errLen = sizeof err;
    // A writable socket is not yet proof of a connection: SO_ERROR holds the outcome of the
    // pending connect.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &errLen) != 0 || err != 0) return false;
  }
  setBlocking(s, true);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return true;
}

// Sends all of `data` on a plain socket.
bool sendAll(socket_t s, const char* data, size_t n) {
  while (n > 0) {
    // send may take only part of the buffer, so the loop advances past what was sent; zero or an
    // error stops it.
    const auto sent = ::send(s, data, static_cast<int>(n), 0);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

struct TlsBridge::impl {
  TlsBridgeTarget target;
  SSL_CTX* ctx = nullptr;
  socket_t listener = kNoSocket;
  uint16_t port = 0;
  // Read without the mutex by the acceptor and by every pump; only the destructor sets it.
  std::atomic<bool> closing{false};
  std::thread acceptor;
  // Guards `links` and each link's `remote`, so the destructor's shutdown pass never interleaves
  // with a pump creating its remote socket.
  std::mutex mu;
  struct link {
    socket_t local = kNoSocket;
    socket_t remote = kNoSocket;
    std::thread pump;
  };
  // A list keeps each element's address fixed as others are added, and each pump holds a reference
  // to its own element.
  std::list<link> links;

  ~impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  void acceptLoop() {
    for (;;) {
      // Blocks until a connection arrives; once `closing` is set, the destructor's wake-up
      // connection is what makes it return.
      socket_t c = ::accept(listener, nullptr, nullptr);
      if (closing.load()) {
        if (c != kNoSocket) closeSocket(c);
        return;
      }
      if (c == kNoSocket) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      std::lock_guard lock(mu);
      link& l = links.emplace_back();
      l.local = c;
      // The pump captures a reference to its list element, which stays valid until the destructor
      // has joined the thread.
      l.pump = std::thread([this, &l] { carry(l); });
    }
  }

  // Carries one accepted connection to the target over TLS, until either side ends.
  void carry(link& l) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    bool ok = addressOf(target.ip, target.port, ss, len);
    if (ok) {
      std::lock_guard lock(mu);
      // Checked under the lock: once the destructor has run its shutdown pass, no remote socket is
      // created that the pass would miss.
      ok = !closing.load() && (l.remote = ::socket(ss.ss_family, SOCK_STREAM, 0)) != kNoSocket;
    }
    // Reaching the server is bounded at 10000 ms, and libnice's side ending first cuts the wait
    // short.
    ok = ok && connectWatching(l.remote, ss, len, l.local, 10000);
    SSL* ssl = ok ? SSL_new(ctx) : nullptr;
    ok = ssl != nullptr;
    if (ok) {
      SSL_set_fd(ssl, static_cast<int>(l.remote));
      SSL_set_tlsext_host_name(ssl, target.host.c_str());
      // The certificate must name the host (or carry its address when the URL gave one).
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      in6_addr ip6{};
      in_addr ip4{};
      // An IP literal in the URL is matched against the certificate's address entries, and a name
      // against its host names. With SSL_VERIFY_PEER, a chain or name mismatch makes SSL_connect
      // fail.
      if (::inet_pton(AF_INET, target.host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, target.host.c_str(), &ip6) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
      }
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
      ok = SSL_connect(ssl) == 1;
    }
    char buf[16 * 1024];
    // Stops on any failed read, write or poll, on either side closing, or once `closing` is set
    // and the destructor's shutdowns wake the poll.
    while (ok && !closing.load()) {
      // Bytes that OpenSSL has already decrypted sit in its buffer rather than in the socket, so
      // poll would not report them; while any are pending, the loop goes straight to SSL_read.
      if (SSL_pending(ssl) == 0) {
        pollfd fds[2] = {{l.local, POLLIN, 0}, {l.remote, POLLIN, 0}};
        if (pollSockets(fds, 2, -1) < 0) break;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const auto n = ::recv(l.local, buf, sizeof buf, 0);
          // recv returning 0 means libnice closed its side; a short SSL_write also counts as
          // failure.
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != static_cast<int>(n)) break;
        }
        // Goes back to polling unless the TLS side is readable as well; when it is, control drops
        // through to SSL_read.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || !sendAll(l.local, buf, static_cast<size_t>(n))) break;
    }
    if (ssl != nullptr) {
      // ok is still true after a break from the loop, so a close_notify is sent whenever the
      // handshake succeeded.
      if (ok) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    // Clears this thread's OpenSSL error queue, so errors from this connection do not linger.
    ERR_clear_error();
    std::lock_guard lock(mu);
    // Ends the other side too (libnice sees the relay close).
    ::shutdown(l.local, kShutBoth);
  }
};

TlsBridge::TlsBridge(std::unique_ptr<impl> i) : i_(std::move(i)) {}

base::Result<std::unique_ptr<TlsBridge>> TlsBridge::Start(TlsBridgeTarget target) {
  auto i = std::make_unique<impl>();
  i->target = std::move(target);
  i->ctx = SSL_CTX_new(TLS_client_method());
  if (i->ctx == nullptr) return base::Fail("turn_tls", "no TLS context");
  SSL_CTX_set_min_proto_version(i->ctx, TLS1_2_VERSION);
  if (!i->target.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(i->ctx, i->target.ca_file.c_str(), nullptr) != 1) {
      ERR_clear_error();
      return base::Fail("turn_tls", "the roots in " + i->target.ca_file + " could not be read");
    }
  } else if (auto s = AddSystemRoots(i->ctx); !s) {
    return base::Fail(s.error());
  }
  i->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 in the zeroed address lets the system pick a port, and getsockname then reads the
  // chosen port back into `addr`.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (i->listener == kNoSocket || ::bind(i->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(i->listener, 8) != 0 || ::getsockname(i->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (i->listener != kNoSocket) closeSocket(i->listener);
    return base::Fail("turn_tls", "no loopback port for the TLS relay");
  }
  i->port = ntohs(addr.sin_port);
  // The raw pointer stays valid after `i` is moved into the TlsBridge, because moving a unique_ptr
  // leaves its object where it is.
  impl* raw = i.get();
  i->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<TlsBridge>(new TlsBridge(std::move(i)));
}

TlsBridge::~TlsBridge() {
  // Set before anything is woken, so the acceptor and every pump see it when they wake.
  i_->closing.store(true);
  // Wakes the acceptor with a connection of our own, then every pump by ending its sockets.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addressOf("127.0.0.1", i_->port, ss, len)) {
    socket_t wake = ::socket(AF_INET, SOCK_STREAM, 0);
    if (wake != kNoSocket) {
      ::connect(wake, reinterpret_cast<const sockaddr*>(&ss), len);
      closeSocket(wake);
    }
  }
  // After this join no link can be added, so the list below is complete.
  i_->acceptor.join();
  closeSocket(i_->listener);
  {
    std::lock_guard lock(i_->mu);
    for (auto& l : i_->links) {
      ::shutdown(l.local, kShutBoth);
      if (l.remote != kNoSocket) ::shutdown(l.remote, kShutBoth);
    }
  }
  // The joins happen outside the lock, because each pump takes the mutex on its way out.
  for (auto& l : i_->links) {
    l.pump.join();
    closeSocket(l.local);
    if (l.remote != kNoSocket) closeSocket(l.remote);
  }
}

uint16_t TlsBridge::Port() const { return i_->port; }

}  // namespace corvantis::rtc
