#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/signal.h"

extern char** environ;

namespace corvantis::base {

struct Process::Impl {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  int pidfd = -1;        // readable once the child has exited; -1 on kernels without pidfd
  bool guarded = false;  // the child is a tree guard
  std::mutex mu;
  bool reaped = false;
  int status = 0;
  // When the reader of standard output first saw the child gone (used by that reader only).
  std::optional<std::chrono::steady_clock::time_point> exitSeen;

  ~Impl() {
    for (int fd : {in, out, err, pidfd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

namespace {

// Where a tree guard finds its starter's report pipe.
constexpr int kGuardReportFd = 3;

Error sysError(std::string_view what, int err) { return Error("process_error", std::string(what) + ": " + std::strerror(err)); }

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<size_t> readFd(int fd, char* buf, size_t n) {
  if (fd < 0) return size_t{0};
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(sysError("read", errno));
  }
}

// Runs `fn` on one thread that is never ended, and waits for it.
void spawnOnLongLivedThread(const std::function<void()>& fn) {
  struct Spawner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<const std::function<void()>*, Signal*>> jobs;
  };
  // Never destroyed: its thread must outlive static destruction.
  static Spawner* const spawner = [] {
    auto* s = new Spawner();
    std::thread([s] {
      for (;;) {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return !s->jobs.empty(); });
        auto [job, done] = s->jobs.front();
        s->jobs.pop_front();
        lock.unlock();
        (*job)();
        done->Fire();
      }
    }).detach();
    return s;
  }();
  Signal done;
  {
    std::lock_guard lock(spawner->mu);
    spawner->jobs.emplace_back(&fn, &done);
  }
  spawner->cv.notify_one();
  done.Wait();
}

}  // namespace

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::Start(const ProcessOptions& opts) {
  if (opts.argv.empty()) return Fail("process_error", "no program given");
  // A child that goes away must show up as a write error, not end this process.
  static const bool sigpipeIgnored = [] {
    struct sigaction sa {};
    if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipeIgnored;
  int inp[2] = {-1, -1}, outp[2] = {-1, -1}, errp[2] = {-1, -1}, report[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inp, outp, errp, report}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((opts.in == Stdio::Pipe && ::pipe2(inp, O_CLOEXEC) != 0) ||
      (opts.out == Stdio::Pipe && ::pipe2(outp, O_CLOEXEC) != 0) ||
      (opts.err == Stdio::Pipe && ::pipe2(errp, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return Fail(sysError("pipe", e));
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool changed = false;
    for (const auto& [k, v] : opts.env) changed = changed || k == name;
    if (!changed) envStore.emplace_back(kv);
  }
  // The last change of a variable is the one that holds.
  for (size_t i = 0; i < opts.env.size(); ++i) {
    const auto& [k, v] = opts.env[i];
    bool later = false;
    for (size_t j = i + 1; j < opts.env.size() && !later; ++j) later = opts.env[j].first == k;
    if (v && !later) envStore.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Resolve programs through PATH before forking.
  auto resolve = [](const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = GetEnv("PATH");
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string cand = path.substr(start, end - start);
      cand = (cand.empty() ? std::string(".") : cand) + "/" + name;
      if (::access(cand.c_str(), X_OK) == 0) return cand;
      start = end + 1;
    }
    return name;
  };
  const bool guarded = !opts.tree_guard.empty();
  const bool dieWithParent = opts.die_with_parent || guarded;
  std::string program = resolve(opts.argv[0]);
  std::vector<std::string> argStore = opts.argv;
  if (guarded) {
    // The guard is given the program's resolved path, then its arguments.
    argStore = opts.tree_guard;
    argStore.push_back(program);
    argStore.insert(argStore.end(), opts.argv.begin() + 1, opts.argv.end());
    program = resolve(opts.tree_guard[0]);
  }
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = -1;
  int forkErr = 0;
  auto forkChild = [&] {
    pid = ::fork();
    if (pid < 0) {
      forkErr = errno;
      return;
    }
    if (pid != 0) return;
    auto die = [&](int e) {
      [[maybe_unused]] ssize_t w = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (dieWithParent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
      if (::getppid() != parent) ::_exit(127);
    }
    if (opts.new_process_group) ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    auto setup = [&](Stdio mode, int pipeEnd, int target, int flags) {
      if (mode == Stdio::Pipe) {
        if (::dup2(pipeEnd, target) < 0) die(errno);
      } else if (mode == Stdio::Null) {
        int fd = ::open("/dev/null", flags);
        if (fd < 0 || ::dup2(fd, target) < 0) die(errno);
        ::close(fd);
      }
    };
    setup(opts.in, inp[0], 0, O_RDONLY);
    setup(opts.out, outp[1], 1, O_WRONLY);
    setup(opts.err, errp[1], 2, O_WRONLY);
    if (guarded) {
      // The guard reports whether the program started through descriptor 3.
      if (report[1] == kGuardReportFd) {
        if (::fcntl(kGuardReportFd, F_SETFD, 0) != 0) die(errno);
      } else if (::dup2(report[1], kGuardReportFd) < 0) {
        die(errno);
      }
    }
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) die(errno);
    ::execve(program.c_str(), argv.data(), envp.data());
    die(errno);
  };
  // The parent-death signal follows the thread that forked, not the process: a child that
  // must die with this process is forked by a thread that lives as long as the process.
  if (dieWithParent) {
    spawnOnLongLivedThread(forkChild);
  } else {
    forkChild();
  }
  if (pid < 0) {
    closeAll();
    return Fail(sysError("fork", forkErr));
  }

  closeFd(report[1]);
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  closeFd(report[0]);
  if (got == sizeof childErr) {
    int st;
    ::waitpid(pid, &st, 0);
    closeAll();
    // A negative report comes from the guard: it could not start the program.
    if (guarded && childErr > 0) return Fail(sysError("cannot start " + opts.tree_guard[0], childErr));
    return Fail(sysError("cannot start " + opts.argv[0], childErr < 0 ? -childErr : childErr));
  }

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->guarded = guarded;
  // Opened before anyone can reap the child, so it always names this child.
  impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  impl->in = inp[1];
  inp[1] = -1;
  impl->out = outp[0];
  outp[0] = -1;
  impl->err = errp[0];
  errp[0] = -1;
  closeAll();
  return Process(std::move(impl));
}

int Process::Pid() const { return impl_->pid; }

Status Process::Write(std::string_view data) {
  if (impl_->in < 0) return Fail("process_error", "standard input is closed");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(impl_->in, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

void Process::CloseStdin() { closeFd(impl_->in); }
void Process::CloseStdout() { closeFd(impl_->out); }

Result<size_t> Process::ReadStdout(char* buf, size_t n) { return readFd(impl_->out, buf, n); }
Result<size_t> Process::ReadStderr(char* buf, size_t n) { return readFd(impl_->err, buf, n); }

Result<size_t> Process::ReadStdoutUntilExit(char* buf, size_t n, std::chrono::milliseconds grace) {
  Impl& p = *impl_;
  if (p.out < 0 || p.pidfd < 0) return readFd(p.out, buf, n);
  for (;;) {
    int timeout = -1;
    if (p.exitSeen) {
      const auto left = *p.exitSeen + grace - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return size_t{0};
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{p.out, POLLIN, 0}, {p.exitSeen ? -1 : p.pidfd, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("poll", errno));
    }
    if (fds[0].revents != 0) return readFd(p.out, buf, n);
    if (fds[1].revents != 0) p.exitSeen = std::chrono::steady_clock::now();
  }
}

int Process::Wait() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return exitCode(impl_->status);
  }
  // Wait for the end without the lock, so that Kill from another thread is not held up,
  // and without reaping, so that Kill never signals a reused process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) {
    int st = 0;
    while (::waitpid(impl_->pid, &st, 0) < 0 && errno == EINTR) {
    }
    impl_->status = st;
    impl_->reaped = true;
  }
  return exitCode(impl_->status);
}

std::optional<int> Process::WaitFor(std::chrono::milliseconds d) {
  // A pidfd lets us wait without a loop; poll on it when the kernel has it.
  if (impl_->pidfd >= 0) {
    pollfd p{impl_->pidfd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(d.count(), INT_MAX)));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    return Wait();
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return exitCode(impl_->status);
  }
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      int st = 0;
      pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
      if (r == impl_->pid) {
        impl_->status = st;
        impl_->reaped = true;
        return exitCode(st);
      }
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // only on kernels without pidfd
  }
}

void Process::Kill() {
  std::lock_guard lock(impl_->mu);
  // A guard asked to end kills its child's whole group, then leaves.
  if (!impl_->reaped) ::kill(impl_->pid, impl_->guarded ? SIGTERM : SIGKILL);
}

void Process::Terminate() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, SIGTERM);
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args, Detach /*how*/) {
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(sysError("pipe", errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(sysError("fork", e));
  }
  if (pid == 0) {
    // The middle child starts a new session and leaves at once, so the program is
    // adopted by init and never becomes our zombie.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // Nothing of our own signal set-up carries over: a blocked or ignored signal would keep
    // the program from being asked to close.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::execv(program.c_str(), argv.data());
    int e = errno;
    [[maybe_unused]] ssize_t w = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int st;
  ::waitpid(pid, &st, 0);
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof childErr) return Fail(sysError("cannot start " + program, childErr));
  return Ok();
}

int RunTreeGuard(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    std::fputs("usage: corvantis --tree-guard PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  int report = ::fcntl(kGuardReportFd, F_GETFD) >= 0 ? kGuardReportFd : -1;
  if (report >= 0) ::fcntl(report, F_SETFD, FD_CLOEXEC);
  auto tell = [&](int value) {
    if (report < 0) return;
    [[maybe_unused]] ssize_t w = ::write(report, &value, sizeof value);
  };

  // Every event the guard acts on is taken from the blocked set, one at a time. They are
  // set to their defaults first: an ignored signal would never reach the set.
  const int kEvents[] = {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  sigset_t events;
  sigemptyset(&events);
  for (int sig : kEvents) {
    ::signal(sig, SIG_DFL);
    sigaddset(&events, sig);
  }
  ::sigprocmask(SIG_BLOCK, &events, nullptr);
  // The starter killed us outright should it end before this line; from here its end is
  // an event like any other.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) {
    tell(-errno);
    return 127;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    tell(-errno);
    return 127;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    int e = errno;
    [[maybe_unused]] ssize_t w = ::write(started[1], &e, sizeof e);
    ::_exit(127);
  }
  // Also from this side, so that the group exists before anything below kills it.
  ::setpgid(child, child);
  ::close(started[1]);
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(started[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(started[0]);
  if (got == sizeof childErr) {
    int st;
    ::waitpid(child, &st, 0);
    tell(-childErr);
    return 127;
  }
  if (report >= 0) ::close(report);
  // The program's standard input and output are its own now: the guard keeps no copy that
  // would hold them open.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close(null);
  }

  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&events, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) break;  // told to end, or the starter is gone
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == child) {
      break;
    }
  }
  // The group goes before its leader is reaped: until then no other process can take its id.
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  int st = 0;
  while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  return exitCode(st);
}

int CurrentProcessID() { return static_cast<int>(::getpid()); }

bool ProcessRuns(int64_t pid) {
  // 0 and negative ids name process groups to kill(); they are no writer's id.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it runs, as another account
}

std::string SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace corvantis::base
