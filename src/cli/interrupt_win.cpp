/*
 * Routes console Ctrl+C, Ctrl+Break and close events to the callback of the one living Interrupts
 * object, through a global pointer guarded by a mutex.
 */
#include <windows.h>

#include <mutex>
#include <thread>

#include "cli/interrupt.h"

namespace corvantis::cli {
namespace {

std::mutex gMu;
std::function<void()>* gCallback = nullptr;

// Other control events return FALSE so the next handler gets them; the lock keeps the destructor
// from clearing the pointer in the middle of a call.
BOOL WINAPI onCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard lock(gMu);
  if (gCallback && *gCallback) (*gCallback)();
  return TRUE;
}

}  // namespace

struct Interrupts::Impl {
  std::function<void()> fn;
};

Interrupts::Interrupts(std::function<void()> onInterrupt) : impl_(std::make_unique<Impl>()) {
  impl_->fn = std::move(onInterrupt);
  {
    std::lock_guard lock(gMu);
    gCallback = &impl_->fn;
  }
  ::SetConsoleCtrlHandler(onCtrl, TRUE);
}

Interrupts::~Interrupts() {
  ::SetConsoleCtrlHandler(onCtrl, FALSE);
  std::lock_guard lock(gMu);
  gCallback = nullptr;
}

}  // namespace corvantis::cli
