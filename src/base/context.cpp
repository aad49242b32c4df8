#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace corvantis::base {

struct Context::Registration::Impl {};

namespace {

// One thread, started on first use, ends contexts whose deadline passes so that
// callbacks registered with OnDone also fire on deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: lives until exit
    return *timer;
  }

  // Watches one deadline; the id, with `when`, names it to Remove.
  uint64_t Add(Clock::time_point when, std::weak_ptr<Context::Registration::Impl> state,
               std::function<void(const std::shared_ptr<Context::Registration::Impl>&)> fire) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++lastID_;
      queue_.emplace(when, Entry{id, std::move(state), std::move(fire)});
      if (!thread_.joinable()) {
        // A process short of threads (a flood of work) may give none now: the deadline
        // still counts wherever a context is checked, and a later deadline tries again.
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
        }
      }
    }
    cv_.notify_one();
    return id;
  }

  // Stops watching a deadline whose context is gone, so that short requests with long
  // deadlines do not pile up here until their deadlines pass.
  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    auto [first, last] = queue_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      if (it->second.id == id) {
        queue_.erase(it);
        return;
      }
    }
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<Context::Registration::Impl> state;
    std::function<void(const std::shared_ptr<Context::Registration::Impl>&)> fire;
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      Entry e = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      if (auto s = e.state.lock()) e.fire(s);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> queue_;
  uint64_t lastID_ = 0;
  std::thread thread_;
};

}  // namespace

struct Context::State : Context::Registration::Impl, std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running = 0;                  // the callback being run by cancel, if any
  std::thread::id runner;
  std::shared_ptr<State> parent;        // keeps the parent alive while registered
  Registration parent_registration;     // our callback on the parent
  // The deadline the timer watches for this state, if any: when and its id there.
  std::optional<std::pair<Clock::time_point, uint64_t>> watched;

  ~State() {
    parent_registration.Reset();
    if (watched) DeadlineTimer::Get().Remove(watched->first, watched->second);
  }

  void cancel(const Error& cause) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = cause;
    }
    cv.notify_all();
    // Each callback leaves the map in the same step that marks it running, so an
    // unregister either removes it before it runs or waits for it to finish.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running = first->first;
        runner = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      fn = nullptr;
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      cv.notify_all();
    }
  }

  // Cancels for the deadline when it has passed; true when the state is done.
  bool check() {
    {
      std::lock_guard lock(mu);
      if (done) return true;
      if (!deadline || Clock::now() < *deadline) return false;
    }
    cancel(Error(kDeadlineExceeded));
    return true;
  }

  // Removes a callback; when it is running on another thread, waits for it to finish,
  // so that whatever it touches may be destroyed right after.
  void unregister(uint64_t id) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    cv.wait(lock, [&] { return running != id || runner == std::this_thread::get_id(); });
  }
};


Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) static_cast<State*>(s.get())->unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  {
    std::lock_guard lock(s_->mu);
    child->deadline = s_->deadline;
  }
  std::weak_ptr<State> weak = child;
  child->parent_registration = OnDone([weak, parent = std::weak_ptr<State>(s_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c && p) {
      std::optional<Error> cause;
      {
        std::lock_guard lock(p->mu);
        cause = p->err;
      }
      c->cancel(cause.value_or(Error(kCanceled)));
    }
  });
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  bool later;
  {
    std::lock_guard lock(c.s_->mu);
    later = c.s_->deadline && *c.s_->deadline <= deadline;
    if (!later) c.s_->deadline = deadline;
  }
  if (!later) {
    const uint64_t id = DeadlineTimer::Get().Add(deadline, c.s_, [](const std::shared_ptr<Registration::Impl>& s) {
      static_cast<State*>(s.get())->check();
    });
    c.s_->watched.emplace(deadline, id);
  }
  return c;
}

void Context::Cancel(const Error& cause) const { s_->cancel(cause); }

bool Context::Done() const { return s_->check(); }

std::optional<Error> Context::Err() const {
  s_->check();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

void Context::Wait() const {
  for (;;) {
    if (s_->check()) return;
    std::unique_lock lock(s_->mu);
    if (s_->deadline) {
      s_->cv.wait_until(lock, *s_->deadline, [&] { return s_->done; });
    } else {
      s_->cv.wait(lock, [&] { return s_->done; });
    }
  }
}

bool Context::WaitUntil(Clock::time_point t) const {
  for (;;) {
    if (s_->check()) return true;
    std::unique_lock lock(s_->mu);
    auto until = t;
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    if (s_->cv.wait_until(lock, until, [&] { return s_->done; })) return true;
    lock.unlock();
    if (Clock::now() >= t) return s_->check();
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  s_->check();
  Registration r;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      r.id_ = s_->next_id++;
      r.state_ = std::static_pointer_cast<Registration::Impl>(s_);
      s_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

size_t detail::PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

}  // namespace corvantis::base
