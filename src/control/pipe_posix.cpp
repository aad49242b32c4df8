// The pipe on Linux: a Unix domain socket <runtime>/<name>.sock, where <runtime> is
// $XDG_RUNTIME_DIR, else <local data>/Corvantis/run (owner-only), the socket is 0600, a lock file
// beside it makes the listener the only one of its name, and Dial checks the listener's
// uid with SO_PEERCRED.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "control/pipe.h"
#include "paths/paths.h"

namespace corvantis::control::pipe {
namespace {

constexpr std::string_view kPrefix = R"(\\.\pipe\)";

base::Error sysError(std::string_view what, const std::string& path, int err) {
  return base::Error("io_error", fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// The part of the pipe name after \\.\pipe\, which must be usable as one file name, in
// lower case: pipe names ignore case (user names that differ only in case name one pipe).
base::Result<std::string> baseName(const std::string& name) {
  std::string_view n = name;
  if (n.starts_with(kPrefix)) n.remove_prefix(kPrefix.size());
  if (n.empty() || n == "." || n == ".." || n.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return base::Fail("io_error", fmt::format("the pipe name {} cannot be used", name));
  }
  std::string out(n);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The longest folder that still leaves room for a socket's file name in its address.
constexpr size_t kMaxRuntimeDir = sizeof(sockaddr_un::sun_path) - 1 - 40;

// $XDG_RUNTIME_DIR when set to an absolute path; else a folder of our own under the
// user's local data folder (where no other account can take the name first), when that
// is absolute and short enough for a socket's address; else /tmp/corvantis-<uid>.
std::string runtimeDir() {
  std::string xdg = base::GetEnv("XDG_RUNTIME_DIR");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string local = base::JoinPath(base::JoinPath(paths::LocalAppDataDir(), "Corvantis"), "run");
  if (local.front() == '/' && local.size() <= kMaxRuntimeDir) return local;
  return fmt::format("/tmp/corvantis-{}", ::geteuid());
}

// Creates the runtime folder (and its parents) when missing (0700) and refuses one that is
// not a real folder of this account closed to everyone else.
base::Status privateRuntimeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return base::Fail(sysError("cannot create", dir, errno));
    if (auto made = base::MakeDirsOwnerOnly(dir); !made) return made;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(sysError("cannot inspect", dir, errno));
  if (S_ISLNK(st.st_mode) && dir == base::GetEnv("XDG_RUNTIME_DIR")) {
    // The session's own runtime folder may be a link; judge what it points to.
    if (::stat(dir.c_str(), &st) != 0) return base::Fail(sysError("cannot inspect", dir, errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail("io_error", fmt::format("the pipe folder {} is not private to this account", dir));
  }
  return base::Ok();
}

// The socket's path without its ".sock": <dir>/<base>, or, when that would not fit in a
// socket address, the start of <base> and a digest of all of it (the same for Listen and Dial).
std::string socketStem(const std::string& dir, const std::string& file) {
  constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;
  constexpr size_t kSuffix = 5;  // ".sock"; ".lock" is as long
  const std::string plain = dir + "/" + file;
  if (plain.size() + kSuffix <= kMaxPath) return plain;
  const std::string digest = base::HexLower(base::DigestBytes(base::Sha256(file))).substr(0, 16);
  const size_t room = kMaxPath > dir.size() + 1 + kSuffix + 17 ? kMaxPath - dir.size() - 1 - kSuffix - 17 : 0;
  return dir + "/" + file.substr(0, room) + "-" + digest;
}

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail("io_error", fmt::format("the pipe path {} is too long", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// ---- connection ----

class SocketConn final : public Conn {
 public:
  SocketConn(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~SocketConn() override {
    ::close(fd_);
    ::close(wake_);
  }
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (isClosed()) return base::Fail(kConnClosed);
      ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(sysError("cannot read", "the pipe", errno));
      if (auto st = wait(POLLIN, read_); !st) return base::Fail(st.error());
    }
  }

  base::Status Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (isClosed()) return base::Fail(kConnClosed);
      ssize_t put = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put >= 0) {
        done += static_cast<size_t>(put);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(sysError("cannot write", "the pipe", errno));
      if (auto st = wait(POLLOUT, write_); !st) return st;
    }
    return base::Ok();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    wakeWaiters(2);
  }

  void SetReadDeadline(Deadline d) override { setDeadline(read_, d); }
  void SetWriteDeadline(Deadline d) override { setDeadline(write_, d); }

 private:
  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Waits until the socket may be ready for `events`, the deadline passes (kTimeout), the
  // connection is closed, or a deadline is moved earlier. The caller tries again after it.
  base::Status wait(short events, const Deadline& deadline) {
    Deadline d;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(kConnClosed);
      d = deadline;
      if (d && base::Clock::now() >= *d) return base::Fail(kTimeout);
      ++waiters_;
    }
    int timeout = -1;
    if (d) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - base::Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout);
    int err = errno;
    {
      std::lock_guard lock(mu_);
      --waiters_;
    }
    if (rc > 0 && (fds[1].revents & POLLIN)) {
      uint64_t token = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_, &token, sizeof token);  // takes one wake-up
    }
    if (rc < 0 && err != EINTR) return base::Fail(sysError("cannot wait on", "the pipe", err));
    return base::Ok();
  }

  void setDeadline(Deadline& slot, Deadline d) {
    int waiting = 0;
    {
      std::lock_guard lock(mu_);
      const bool earlier = d && (!slot || *d < *slot);
      slot = d;
      if (earlier) waiting = waiters_;
    }
    // Waits already under way must notice a nearer limit; later ones read it themselves.
    if (waiting > 0) wakeWaiters(waiting);
  }

  void wakeWaiters(int n) {
    uint64_t v = static_cast<uint64_t>(n);
    [[maybe_unused]] ssize_t w = ::write(wake_, &v, sizeof v);
  }

  const int fd_;
  const int wake_;  // eventfd in semaphore mode: one token per waiter to wake
  std::mutex mu_;
  bool closed_ = false;
  int waiters_ = 0;
  Deadline read_;
  Deadline write_;
};

base::Result<std::unique_ptr<Conn>> newConn(int fd) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(sysError("cannot create", "an event", err));
  }
  return std::unique_ptr<Conn>(std::make_unique<SocketConn>(fd, wake));
}

// ---- listener ----

class SocketListener final : public Listener {
 public:
  SocketListener(int fd, int lock, int stop, std::string sockPath)
      : fd_(fd), lock_(lock), stop_(stop), sockPath_(std::move(sockPath)) {}
  ~SocketListener() override {
    Close();
    ::close(stop_);
  }
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  base::Result<std::unique_ptr<Conn>> Accept() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(kListenerClosed);
      accepting_ = true;
    }
    int conn = -1;
    std::optional<base::Error> failure;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        failure = sysError("cannot wait on", sockPath_, errno);
        break;
      }
      if (fds[1].revents != 0) {
        failure = base::Error(kListenerClosed);
        break;
      }
      conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn >= 0) break;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      failure = sysError("cannot accept on", sockPath_, errno);
      break;
    }
    {
      std::lock_guard lock(mu_);
      accepting_ = false;
      if (closed_) {
        // Close found an Accept under way and left the listening socket to it.
        if (conn >= 0) ::close(conn);
        release();
        return base::Fail(kListenerClosed);
      }
    }
    if (failure) return base::Fail(*failure);
    return newConn(conn);
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(stop_, &one, sizeof one);  // stays signalled
    if (!accepting_) release();
  }

 private:
  // Removes the socket file, closes the socket, then gives up the name. Exactly once.
  void release() {
    if (fd_ < 0) return;
    ::unlink(sockPath_.c_str());
    ::close(fd_);
    fd_ = -1;
    ::close(lock_);
    lock_ = -1;
  }

  int fd_;
  int lock_;
  const int stop_;
  const std::string sockPath_;
  std::mutex mu_;
  bool accepting_ = false;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Listener>> Listen(const std::string& name) {
  auto file = baseName(name);
  if (!file) return base::Fail(file.error());
  const std::string dir = runtimeDir();
  if (auto st = privateRuntimeDir(dir); !st) return base::Fail(st.error());
  const std::string stem = socketStem(dir, *file);
  const std::string sockPath = stem + ".sock";
  const std::string lockPath = stem + ".lock";
  auto addr = socketAddress(sockPath);
  if (!addr) return base::Fail(addr.error());

  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return base::Fail(sysError("cannot open", lockPath, errno));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock);
    if (err == EWOULDBLOCK) return base::Fail(kInUse);
    return base::Fail(sysError("cannot lock", lockPath, err));
  }
  auto fail = [&](std::string_view what, int err, int fd) {
    if (fd >= 0) ::close(fd);
    ::close(lock);
    return base::Fail(sysError(what, sockPath, err));
  };
  // Holding the lock, any socket file left here belongs to a listener that is gone.
  if (::unlink(sockPath.c_str()) != 0 && errno != ENOENT) return fail("cannot remove", errno, -1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("cannot create", errno, -1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return fail("cannot bind", errno, fd);
  if (::chmod(sockPath.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(sockPath.c_str());
    return fail("cannot listen on", err, fd);
  }
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int err = errno;
    ::unlink(sockPath.c_str());
    return fail("cannot create an event for", err, fd);
  }
  return std::unique_ptr<Listener>(std::make_unique<SocketListener>(fd, lock, stop, sockPath));
}

base::Result<std::unique_ptr<Conn>> Dial(const std::string& name, std::chrono::milliseconds limit) {
  const auto deadline = base::Clock::now() + limit;
  auto file = baseName(name);
  if (!file) return base::Fail(file.error());
  const std::string sockPath = socketStem(runtimeDir(), *file) + ".sock";
  auto addr = socketAddress(sockPath);
  if (!addr) return base::Fail(addr.error());

  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail(sysError("cannot create a socket for", sockPath, errno));
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      // No socket file, or one left by a listener that is gone.
      if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return base::Fail(kNothingListens);
      // Every slot of the listener's queue is taken: try again until the limit.
      if (err == EAGAIN) {
        if (base::Clock::now() >= deadline) return base::Fail(kBusy);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return base::Fail(sysError("cannot connect to", sockPath, err));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != ::geteuid()) {
      ::close(fd);
      return base::Fail(kOtherAccount);
    }
    return newConn(fd);
  }
}

}  // namespace corvantis::control::pipe
