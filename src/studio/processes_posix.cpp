// This user's processes from /proc, and closing one of them through a pidfd.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/text.h"
#include "studio/launch.h"

namespace corvantis::studio {

namespace {

// Reads the whole of a /proc file into `out`; false when it cannot be opened or read.
bool readAt(int dir, const char* name, std::string& out) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// The start of a process in clock ticks since boot: field 22 of `stat`, counted after the
// last ')' (the name before it may hold blanks and parentheses).
bool startTicks(std::string_view stat, uint64_t& ticks) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  size_t i = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (i < stat.size() && stat[i] == ' ') ++i;
    const size_t start = i;
    while (i < stat.size() && stat[i] != ' ') ++i;
    if (start == i) return false;
    if (field == 22) {
      auto [end, ec] = std::from_chars(stat.data() + start, stat.data() + i, ticks);
      return ec == std::errc() && end == stat.data() + i;
    }
  }
  return false;
}

std::chrono::nanoseconds clockNow(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<Running> ListProcesses(std::string_view exe) {
  std::vector<Running> out;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return out;
  DIR* d = ::fdopendir(proc);
  if (d == nullptr) {
    ::close(proc);
    return out;
  }
  const uid_t me = ::geteuid();
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Wall time = boot time + ticks since boot; the boot time read once for the whole pass
  // (CLOCK_BOOTTIME counts suspended time too, as the ticks of /proc do).
  const std::chrono::nanoseconds bootedAt = clockNow(CLOCK_REALTIME) - clockNow(CLOCK_BOOTTIME);
  std::string stat, cmdline;
  char link[4096];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    uint32_t pid = 0;
    const char* nameEnd = e->d_name + std::strlen(e->d_name);
    if (auto [end, ec] = std::from_chars(e->d_name, nameEnd, pid); ec != std::errc() || end != nameEnd) continue;
    // Most processes have another name: for them the link to the executable is all that
    // is read. The owner, the start and the command line only for the ones named `exe`.
    char path[32];
    std::memcpy(path, e->d_name, static_cast<size_t>(nameEnd - e->d_name));
    std::memcpy(path + (nameEnd - e->d_name), "/exe", 5);
    const ssize_t n = ::readlinkat(proc, path, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
    std::string_view image(link, static_cast<size_t>(n));
    if (image.ends_with(" (deleted)")) image.remove_suffix(10);
    if (!exe.empty() && !base::EqualFoldASCII(baseName(image), exe)) continue;
    struct stat st{};
    if (::fstatat(proc, e->d_name, &st, 0) != 0 || st.st_uid != me) continue;
    const int dir = ::openat(proc, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    uint64_t ticks = 0;
    const bool ok = readAt(dir, "stat", stat) && startTicks(stat, ticks) && readAt(dir, "cmdline", cmdline);
    ::close(dir);
    if (!ok || cmdline.empty()) continue;
    std::vector<std::string> args;
    size_t from = 0;
    while (from < cmdline.size()) {
      size_t nul = cmdline.find('\0', from);
      if (nul == std::string::npos) nul = cmdline.size();
      args.emplace_back(cmdline, from, nul - from);
      from = nul + 1;
    }
    Running r;
    r.pid = pid;
    r.startTicks = ticks;
    const auto sinceBoot = std::chrono::nanoseconds(static_cast<int64_t>(ticks) * (1'000'000'000 / hz));
    r.startedAt = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(bootedAt + sinceBoot));
    r.command = JoinCommandLine(args);
    r.image.assign(image);
    out.push_back(std::move(r));
  }
  ::closedir(d);
  return out;
}

namespace detail {

bool CloseProcess(const Running& p, std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(p.pid), 0));
  if (fd < 0) return false;
  // With the pidfd held the id cannot move on to another process: check that it still names
  // the one listed.
  std::string stat;
  uint64_t ticks = 0;
  const int proc = ::open(("/proc/" + std::to_string(p.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool same = proc >= 0 && readAt(proc, "stat", stat) && startTicks(stat, ticks) && ticks == p.startTicks;
  if (proc >= 0) ::close(proc);
  bool ended = false;
  if (same && ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLIN, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (r > 0) {
        ended = true;
        break;
      }
      if (r == 0 || errno != EINTR) break;
    }
  }
  ::close(fd);
  return ended;
}

}  // namespace detail

}  // namespace corvantis::studio
