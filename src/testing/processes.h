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

// The state, parent and process group of a process from /proc/<pid>/stat; false when gone.
inline bool StatOf(int pid, char& state, int& ppid, int& group) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // pid (comm) state ppid pgrp ...; the name may hold blanks and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  return static_cast<bool>(rest >> state >> ppid >> group);
}

// The processes of group `pgid` that still run (zombies left out), from /proc.
inline std::vector<int> GroupMembers(int pgid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    char state = 0;
    int ppid = 0, group = 0;
    if (pid <= 0 || !StatOf(pid, state, ppid, group)) continue;
    if (group == pgid && state != 'Z' && state != 'X') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Whether `ancestor` is `pid` or one of its parents, grandparents and so on.
inline bool DescendsFrom(int pid, int ancestor) {
  for (int p = pid; p > 1;) {
    if (p == ancestor) return true;
    char state = 0;
    int group = 0;
    if (!StatOf(p, state, p, group)) return false;
  }
  return false;
}

}  // namespace corvantis::testing
