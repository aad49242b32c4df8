#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/tasks.h"
#include "controller/image_server.h"
#include "controller/inputs.h"
#include "rnd/rnd.h"

namespace corvantis::controller {
namespace {

// Time allowed to send the request head; also the base for the send deadlines in `serve`.
constexpr auto kHeadTime = std::chrono::seconds(10);
// Reading stops once the head reaches this size; one last 4096-byte read can go past it.
constexpr size_t kMostHead = 16384;

// Waits until `fd` can be read or written, at most until `deadline`; false when it cannot.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (events | POLLHUP)) != 0;
  }
}

bool sendAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    if (!ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a partial send
    // just advances `data`.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

struct imageServer::impl {
  struct file {
    std::string data;
    std::string kind;  // its content type
  };
  // Keys look like "/" + hex + "." + extension; the map isn't changed after `Serve`, and serving
  // tasks read it.
  std::map<std::string, file> files;  // by path
  std::vector<std::string> links;
  int listener = -1;
  // A pipe: the destructor writes one byte to `wake[1]` so the poll in `acceptLoop` returns.
  int wake[2] = {-1, -1};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  // Guarded by `mu`; lets the destructor shut down connections still being served.
  std::set<int> open;  // connections being served
  base::TaskGroup serving;
  std::thread accepting;

  // Closes the listener and the pipe only; `serve` closes each connection itself.
  ~impl() {
    for (int fd : {listener, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // No timeout: only a connection, the wake pipe or an error ends the wait. Any poll error
      // other than EINTR ends the loop.
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so no new connection starts once the destructor has begun.
      if (stopping || (p[1].revents & POLLIN) != 0) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu);
        open.insert(fd);
      }
      // When the task group won't take the job, the connection is served on this thread, and
      // accepting waits until it is done.
      if (!serving.Go([this, fd] { serve(fd); })) serve(fd);
    }
  }

  void serve(int fd) {
    // Counts from accept: the head must arrive within 10 s.
    const auto deadline = std::chrono::steady_clock::now() + kHeadTime;
    std::string head;
    char buf[4096];
    // Stops at the blank line, the size cap, the deadline or a close. A head without a blank line
    // gets no answer and the socket is just closed.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMostHead) {
      if (!ready(fd, POLLIN, deadline)) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      // "GET /path HTTP/1.1"
      const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
      const size_t sp1 = line.find(' ');
      const size_t sp2 = sp1 == std::string_view::npos ? std::string_view::npos : line.find(' ', sp1 + 1);
      const std::string_view method = line.substr(0, sp1);
      // For "GET /ab.png HTTP/1.1": sp1 = 3 and sp2 = 11, so the path is "/ab.png". Without a
      // second space the path is empty and the request gets a 404.
      const std::string path(sp2 == std::string_view::npos ? std::string_view() : line.substr(sp1 + 1, sp2 - sp1 - 1));
      const auto f = method == "GET" ? files.find(path) : files.end();
      std::string answer;
      if (f == files.end()) {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // The 404 must be sent by 20 s after accept.
        sendAll(fd, answer, deadline + kHeadTime);
      } else {
        answer = "HTTP/1.1 200 OK\r\nContent-Type: " + f->second.kind +
                 "\r\nContent-Length: " + std::to_string(f->second.data.size()) + "\r\nConnection: close\r\n\r\n";
        // The body is sent only if the head went out, and must finish by 70 s after accept.
        if (sendAll(fd, answer, deadline + kHeadTime)) sendAll(fd, f->second.data, deadline + 6 * kHeadTime);
      }
    }
    // Removed from `open` under the lock before closing, so the destructor never shuts down a
    // number that has been closed and reused.
    std::lock_guard lock(mu);
    open.erase(fd);
    ::close(fd);
  }
};

base::Result<std::unique_ptr<imageServer>> imageServer::Serve(std::vector<image> images) {
  auto i = std::make_unique<impl>();
  std::vector<std::string> paths;
  for (image& im : images) {
    std::string path = "/" + rnd::Hex(16) + "." + im.extension;
    // Any extension other than "png" is served as image/jpeg.
    std::string kind = im.extension == "png" ? "image/png" : "image/jpeg";
    paths.push_back(path);
    i->files.emplace(std::move(path), impl::file{std::move(im.data), std::move(kind)});
  }
  i->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; `getsockname` below reads back the chosen port.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (i->listener < 0 || ::bind(i->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(i->listener, 16) != 0 || ::getsockname(i->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(i->wake, O_CLOEXEC) != 0) {
    // Returning drops `i`, whose destructor closes whatever descriptors were opened.
    return base::Fail(inputError("image_serve_failed"));
  }
  i->port = ntohs(addr.sin_port);
  for (const std::string& p : paths) i->links.push_back("http://127.0.0.1:" + std::to_string(i->port) + p);
  impl* self = i.get();
  // `std::thread` throws when it can't start a thread; the server then fails like a bind failure.
  try {
    i->accepting = std::thread([self] { self->acceptLoop(); });
  } catch (const std::exception&) {
    return base::Fail(inputError("image_serve_failed"));
  }
  return std::unique_ptr<imageServer>(new imageServer(std::move(i)));
}

imageServer::imageServer(std::unique_ptr<impl> i) : i_(std::move(i)) {}

imageServer::~imageServer() {
  // Set before the wake byte, so the loop returns even if a connection and the byte arrive in the
  // same poll.
  i_->stopping = true;
  const char one = 1;
  (void)!::write(i_->wake[1], &one, 1);
  if (i_->accepting.joinable()) i_->accepting.join();
  {
    // Connections still being served end now.
    std::lock_guard lock(i_->mu);
    // Shutting a socket down wakes `serve` out of its poll, so it closes the socket and its task
    // can end before `Wait`.
    for (int fd : i_->open) ::shutdown(fd, SHUT_RDWR);
  }
  i_->serving.Wait();
}

const std::vector<std::string>& imageServer::Links() const { return i_->links; }
int imageServer::Port() const { return i_->port; }

}  // namespace corvantis::controller
