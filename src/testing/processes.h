// Test support (Linux): watches processes that are not our children until they end, and
// lists what is left of a process group.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvantis::testing {

// One process, held by a pidfd so that its id can never name another process. A process
// still running when the watch ends is killed, so that a failing test leaves nothing behind.
class Watched {
 public:
  explicit Watched(int pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    if (fd_ < 0) std::abort();
  }
  ~Watched() {
    if (!Ended(std::chrono::milliseconds(0))) ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    ::close(fd_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  int pid() const { return pid_; }

  // Waits at most `bound` for the process to end (a zombie has ended).
  bool Ended(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(bound.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

 private:
  int pid_;
  int fd_;
};

// The processes of group `pgid` that still run (zombies left out), from /proc.
inline std::vector<int> GroupMembers(int pgid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid pgrp ...; the name may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0, group = 0;
    if (!(rest >> state >> ppid >> group)) continue;
    if (group == pgid && state != 'Z' && state != 'X') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace corvantis::testing
