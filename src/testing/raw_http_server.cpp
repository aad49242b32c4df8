/*
 * Serves the test's handler over HTTP/1.1 on a loopback port the kernel picks. The constructor
 * binds and starts one accepting thread, and each accepted connection gets its own thread that
 * parses requests in turn, records each under the mutex, wakes waiters, then writes the handler's
 * bytes. One byte written to a pipe by the destructor wakes every poll for good, so all threads
 * return before any socket is closed. Seen, Connections and WaitRequests read the shared record
 * under the same mutex.
 */
#include "testing/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvantis::testing {
namespace {

// ASCII only, which is enough for header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 410: return "Gone";
    // Any unlisted code still gets a reason phrase, so the status line keeps its three parts.
    default: return "Status";
  }
}

}  // namespace

// Both sides are lowered on each comparison, so the first match in arrival order wins; an absent
// header gives "", which Content-Length parsing reads as 0.
std::string RawHttpServer::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
  // The pipe is never read: once a byte is in it, its read end stays readable, stopping the
  // acceptor and every connection thread at once.
  if (::pipe(stop_pipe_) != 0) std::abort();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, read back just below with getsockname.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
  char b = 1;
  [[maybe_unused]] auto n = ::write(stop_pipe_[1], &b, 1);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  // Closing only after every join keeps a descriptor number from being reused while a serving
  // thread could still use it.
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void RawHttpServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request wins even when a connection is waiting to be accepted.
    if (p[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int connection;
    {
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      // Connections are numbered from 1 in accept order.
      connection = ++connections_;
    }
    // threads_ is touched only here and by the destructor after the acceptor is joined, so it
    // needs no lock.
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void RawHttpServer::serve(int fd, int connection) {
  std::string buf;
  // Reads more into buf; false at the end of the stream or when the server stops.
  auto more = [&]() {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    // Bytes past the blank line stay in buf, so a pipelined request or an early body is kept for
    // the next step.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return;
    }
    Request req;
    req.connection = connection;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "GET /a?b HTTP/1.1", sp1 is 3 and sp2 is 10, so the target is "/a?b".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end;
    // pos sits on each "\r\n"; the line runs from after it to the next one, and lines without a
    // colon are skipped.
    while (pos != std::string::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (size_t colon = line.find(':'); colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        req.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = next;
    }
    // A missing or non-numeric Content-Length gives 0, so the body is empty; chunked bodies are
    // not read.
    size_t length = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
    while (buf.size() < length) {
      if (!more()) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so WaitRequests also sees a request whose answer hangs.
      seen_.push_back(req);
    }
    cv_.notify_all();
    Action a = handler_(req);
    size_t sent = 0;
    while (sent < a.bytes.size()) {
      ssize_t n = ::send(fd, a.bytes.data() + sent, a.bytes.size() - sent, MSG_NOSIGNAL);
      // A failed send stops writing, but the action's close or hang still applies.
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (a.hang) {
      // Incoming bytes are discarded until the peer closes or the server stops.
      while (more()) {
      }
      return;
    }
    if (a.close) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

std::vector<RawHttpServer::Request> RawHttpServer::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int RawHttpServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool RawHttpServer::WaitRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // The predicate guards against spurious wakeups and returns true at once when n requests are
  // already in.
  return cv_.wait_for(lock, bound, [&] { return seen_.size() >= n; });
}

std::string RawHttpServer::Answer(int status, std::string_view body, const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  // 204 and 1xx answers get no Content-Length, though the body is still appended.
  if (status != 204 && status >= 200) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string RawHttpServer::JSON(int status, std::string_view json) {
  return Answer(status, json, {"Content-Type: application/json"});
}

}  // namespace corvantis::testing
