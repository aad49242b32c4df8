/*
 * Turns SIGINT and SIGTERM into calls of the callback through a self-pipe: the handler only writes
 * a byte, and a reader thread calls the callback for each byte it reads. The destructor restores
 * the old handlers and stops the reader with a 'q' byte.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

#include "cli/interrupt.h"

namespace corvantis::cli {
namespace {

// The write end of the self-pipe, read by the signal handler.
volatile sig_atomic_t gWriteFD = -1;

// Keeps errno as it was for the interrupted code; with a full pipe the write fails and that
// interrupt is dropped.
extern "C" void onSignal(int) {
  int saved = errno;
  int fd = gWriteFD;
  if (fd >= 0) {
    char b = 'i';
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};

}  // namespace

struct Interrupts::Impl {
  int fds[2] = {-1, -1};
  std::array<struct sigaction, 2> previous{};
  std::jthread reader;
};

Interrupts::Interrupts(std::function<void()> onInterrupt) : impl_(std::make_unique<Impl>()) {
  if (::pipe(impl_->fds) != 0) return;
  for (int fd : impl_->fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(impl_->fds[1], F_SETFL, O_NONBLOCK);
  gWriteFD = impl_->fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &impl_->previous[i]);
  int readFD = impl_->fds[0];
  impl_->reader = std::jthread([readFD, fn = std::move(onInterrupt)] {
    for (;;) {
      char b = 0;
      ssize_t n = ::read(readFD, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      // End of file, a read error or the 'q' byte ends the reader.
      if (n <= 0 || b == 'q') return;
      if (fn) fn();
    }
  });
}

Interrupts::~Interrupts() {
  if (impl_->fds[0] < 0) return;
  for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
  gWriteFD = -1;
  char q = 'q';
  [[maybe_unused]] ssize_t n = ::write(impl_->fds[1], &q, 1);
  // The reader is joined before the pipe closes, so it never reads from a closed descriptor.
  if (impl_->reader.joinable()) impl_->reader.join();
  ::close(impl_->fds[0]);
  ::close(impl_->fds[1]);
}

}  // namespace corvantis::cli
