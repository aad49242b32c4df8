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
#include <optional>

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

// One pass over /proc: the directory, and what every process read in it shares.
class ProcPass {
 public:
  ProcPass()
      : proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        dir(proc >= 0 ? ::fdopendir(proc) : nullptr),
        me(::geteuid()),
        hz(::sysconf(_SC_CLK_TCK)),
        // Wall time = boot time + ticks since boot; the boot time read once for the whole
        // pass (CLOCK_BOOTTIME counts suspended time too, as the ticks of /proc do).
        bootedAt(clockNow(CLOCK_REALTIME) - clockNow(CLOCK_BOOTTIME)) {
    if (dir == nullptr && proc >= 0) ::close(proc);
  }
  ~ProcPass() {
    if (dir != nullptr) ::closedir(dir);
  }
  ProcPass(const ProcPass&) = delete;
  ProcPass& operator=(const ProcPass&) = delete;

  // The next process folder: its id, name and inode number; false at the end.
  bool Next(uint32_t& pid, const char*& name, uint64_t& ino) {
    if (dir == nullptr) return false;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const char* end = e->d_name + std::strlen(e->d_name);
      if (auto [last, ec] = std::from_chars(e->d_name, end, pid); ec != std::errc() || last != end) continue;
      name = e->d_name;
      ino = e->d_ino;
      return true;
    }
    return false;
  }

  // The executable a process runs, without a " (deleted)" mark; empty when unreadable.
  std::string_view Image(const char* name) {
    char path[32];
    const size_t len = std::strlen(name);
    if (len + 5 > sizeof path) return {};
    std::memcpy(path, name, len);
    std::memcpy(path + len, "/exe", 5);
    const ssize_t n = ::readlinkat(proc, path, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return {};
    std::string_view image(link, static_cast<size_t>(n));
    if (image.ends_with(" (deleted)")) image.remove_suffix(10);
    return image;
  }

  // The whole entry of a process running `image`: nothing when it is another user's, or
  // it ends while read.
  std::optional<Running> Read(const char* name, uint32_t pid, std::string_view image) {
    struct stat st{};
    if (::fstatat(proc, name, &st, 0) != 0 || st.st_uid != me) return std::nullopt;
    const int fd = ::openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    uint64_t ticks = 0;
    const bool ok = readAt(fd, "stat", stat) && startTicks(stat, ticks) && readAt(fd, "cmdline", cmdline);
    ::close(fd);
    if (!ok || cmdline.empty()) return std::nullopt;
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
    return r;
  }

 private:
  const int proc;
  DIR* const dir;
  const uid_t me;
  const long hz;
  const std::chrono::nanoseconds bootedAt;
  std::string stat, cmdline;
  char link[4096];
};

bool named(std::string_view image, std::string_view exe) {
  return !image.empty() && (exe.empty() || base::EqualFoldASCII(baseName(image), exe));
}

}  // namespace

std::vector<Running> ListProcesses(std::string_view exe) {
  std::vector<Running> out;
  ProcPass pass;
  uint32_t pid = 0;
  const char* name = nullptr;
  uint64_t ino = 0;
  while (pass.Next(pid, name, ino)) {
    // Most processes have another name: for them the link to the executable is all that
    // is read. The owner, the start and the command line only for the ones named `exe`.
    const std::string_view image = pass.Image(name);
    if (!named(image, exe)) continue;
    if (auto r = pass.Read(name, pid, image)) out.push_back(std::move(*r));
  }
  return out;
}

ProcessNames::ProcessNames(Clock c)
    : clock(c ? std::move(c) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::vector<Running> ProcessNames::List(std::string_view exe) {
  std::lock_guard lock(mu);
  std::vector<Running> out;
  const auto now = clock();
  const uint64_t current = ++passes;
  ProcPass pass;
  uint32_t pid = 0;
  const char* name = nullptr;
  uint64_t ino = 0;
  while (pass.Next(pid, name, ino)) {
    // The folder of a process id that was reused has another inode number than the one
    // seen before, as the folder of a new process is made afresh.
    auto [it, fresh] = seen.try_emplace(pid);
    Seen& s = it->second;
    // What the first listing finds ran before it: its age is unknown, and taking it as young
    // would read every executable again for a while. Only the processes found later count as
    // young.
    if (fresh || s.ino != ino) {
      s = Seen{.ino = ino, .first = current == 1 ? now - kProcessYoung : now, .read = {}, .image = {}, .pass = 0};
    }
    const bool young = now - s.first < kProcessYoung;
    if (s.pass == 0 || young || now - s.read >= kProcessTrust) {
      s.image.assign(pass.Image(name));
      s.read = now;
    }
    s.pass = current;
    if (!named(s.image, exe)) continue;
    if (auto r = pass.Read(name, pid, s.image)) out.push_back(std::move(*r));
  }
  std::erase_if(seen, [&](const auto& e) { return e.second.pass != current; });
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
