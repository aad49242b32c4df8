// `host pair`: asks the running host to pair this PC, shows the code, opens the approval
// page and waits for the outcome, an end of the host, or an interrupt.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "api/client.h"
#include "base/context.h"
#include "base/process.h"
#include "cli/commands.h"
#include "cli/host_clients.h"
#include "cli/interrupt.h"
#include "control/client.h"
#include "paths/paths.h"
#include "summary/wording.h"
#include "win/shell.h"

namespace corvantis::cli {
namespace {

// The three things `host pair` waits for. Statuses queue up to 16; one that finds the
// queue full is dropped, so the control client's reader never waits for us.
class Events {
 public:
  static constexpr size_t kQueue = 16;
  enum class Kind { Status, Closed, Interrupted };
  struct Event {
    Kind kind = Kind::Status;
    control::Status status;
  };

  void Put(const control::Status& s) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kQueue) return;
    queue_.push_back(s);
    cv_.notify_all();
  }
  void Close() { end(Kind::Closed); }
  void Interrupt() { end(Kind::Interrupted); }

  // Statuses already queued describe the host as it was; they are left out.
  void Forget() {
    std::lock_guard lock(mu_);
    queue_.clear();
  }

  // The first of: a queued status, the connection's end, an interrupt.
  Event Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return Event{*ended_, {}};
    Event e{Kind::Status, std::move(queue_.front())};
    queue_.pop_front();
    return e;
  }

 private:
  void end(Kind k) {
    std::lock_guard lock(mu_);
    if (!ended_) ended_ = k;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<control::Status> queue_;
  std::optional<Kind> ended_;
};

summary::StatusWording wordingOf(const control::Status& s) {
  return summary::Of(std::chrono::system_clock::now(), summary::View{summary::View::Running, s});
}

}  // namespace

int HostPair(const paths::Paths& p, IO io) {
  // A mistyped address is told as such, before the host is asked.
  const std::string server = paths::Server();
  if (auto checked = api::CheckServer(server); !checked) {
    io.err << summary::Sentence(checked.error().message()) << "\n";
    if (const auto set = base::GetEnv("CORVANTIS_SERVER"); !set.empty()) {
      io.err << "CORVANTIS_SERVER is \"" << set << "\".\n";
    }
    return kExitFailure;
  }
  auto dialed = DialHost(p);
  if (!dialed) {
    io.err << DialFailureText(dialed.error()) << "\n";
    return kExitFailure;
  }
  control::Client& c = **dialed;
  const auto bg = base::Context::Background();

  Events events;
  Interrupts interrupts([&events] { events.Interrupt(); });
  // The connection's end is one of the events; the watcher leaves when the wait is over.
  const base::Context waiting = bg.WithCancel();
  std::jthread closed([&c, &events, waiting] {
    if (c.Closed().Wait(waiting)) events.Close();
  });
  struct Done {
    const base::Context& waiting;
    control::Client& c;
    ~Done() {
      waiting.Cancel();
      c.Close();
    }
  } done{waiting, c};

  if (auto w = c.Watch(bg, [&events](const control::Status& s) { events.Put(s); }); !w) {
    io.err << summary::Sentence(w.error().message()) << "\n";
    return kExitFailure;
  }
  // The watch's first status (and any change since) is from before the pairing.
  events.Forget();
  if (auto r = c.Pair(bg, control::PairArgs{server, ""}); !r) {
    io.err << summary::Sentence(r.error().message()) << "\n";
    return kExitFailure;
  }

  bool shown = false;
  for (;;) {
    auto e = events.Next();
    if (e.kind == Events::Kind::Closed) {
      io.err << "The host stopped.\n";
      return kExitFailure;
    }
    if (e.kind == Events::Kind::Interrupted) {
      (void)c.CancelPair(bg);
      io.out << "Cancelled.\n";
      return kExitFailure;
    }
    const state::State& st = e.status.State;
    if (st.Kind == state::kPairing && st.Code && !shown) {
      shown = true;
      io.out << "Approve this PC in your browser. Code: " << summary::DisplayCode(st.Code->UserCode) << "\n"
             << st.Code->VerificationURL << "\n";
      io.out.flush();
      (void)win::OpenLink(st.Code->VerificationURL);
    } else if (st.Kind == state::kPaired) {
      io.out << "Connected.\n";
      return kExitOK;
    } else if (st.Kind == state::kUnpaired) {
      // An event written just before the pairing began can still arrive after it; the
      // host's answer now tells whether this pairing really ended.
      auto now = c.Status(bg);
      if (!now && now.error().Is(control::kErrHostGone)) {
        io.err << "The host stopped.\n";
        return kExitFailure;
      }
      if (now && now->State.Kind != state::kUnpaired) continue;
      const auto w = wordingOf(now ? *now : e.status);
      if (!w.Body.empty()) io.err << w.Body << "\n";
      return kExitFailure;
    }
  }
}

}  // namespace corvantis::cli
