// The peer's loop over a GLib main context of its own.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "rtc/loop.h"
#include "rtc/nice_lib.h"

namespace corvantis::rtc {

// State shared by the Loop object and its thread. `ctx` is created in New and released in the
// destructor, after the thread has been joined.
struct Loop::impl {
  const NiceLib* g = nullptr;
  GMainContext* ctx = nullptr;
  std::thread thread;
  std::thread::id id;
  // Set by Stop and read by the thread's loop, by Post and by run; release and acquire order make
  // the flag visible across threads.
  std::atomic<bool> stopped{false};
  // Only one Stop caller at a time may join the thread.
  std::mutex joinMu;
  // Timers (loop thread only).
  uint64_t nextTimer = 0;
  // Maps each After id to its source, holding a reference so Cancel can destroy it.
  std::map<uint64_t, GSource*> timers;

  // Heap data handed to GLib with each source. `timer` is 0 for Post and holds the After id
  // otherwise.
  struct task {
    impl* self;
    std::function<void()> fn;
    uint64_t timer = 0;
  };

  // A timer first drops its map entry and reference, so a later Cancel with that id does nothing.
  // Once stopped, the function is skipped. Returning REMOVE makes every source run at most once.
  static gboolean run(gpointer data) {
    auto* t = static_cast<task*>(data);
    if (t->timer != 0) {
      auto it = t->self->timers.find(t->timer);
      if (it != t->self->timers.end()) {
        t->self->g->source_unref(it->second);
        t->self->timers.erase(it);
      }
    }
    if (!t->self->stopped.load(std::memory_order_acquire)) t->fn();
    return G_SOURCE_REMOVE;
  }
  // GLib's destroy notify; it frees the task whether the source ran or was destroyed.
  static void drop(gpointer data) { delete static_cast<task*>(data); }
};

Loop::Loop(std::unique_ptr<impl> i) : i_(std::move(i)) {}

base::Result<std::unique_ptr<Loop>> Loop::New() {
  auto lib = Nice();
  if (!lib) return base::Fail(lib.error());
  auto i = std::make_unique<impl>();
  i->g = *lib;
  i->ctx = i->g->main_context_new();
  impl* raw = i.get();
  std::atomic<bool> started{false};
  // The thread makes `ctx` its thread default so that libnice sources created on it attach there.
  // It then blocks in iterations until `stopped` is set, and destroys any timers that never ran.
  i->thread = std::thread([raw, &started] {
    raw->id = std::this_thread::get_id();
    raw->g->main_context_push_thread_default(raw->ctx);
    started.store(true, std::memory_order_release);
    started.notify_one();
    while (!raw->stopped.load(std::memory_order_acquire)) raw->g->main_context_iteration(raw->ctx, TRUE);
    // Timers not run are dropped with the context.
    for (auto& [id, source] : raw->timers) {
      raw->g->source_destroy(source);
      raw->g->source_unref(source);
    }
    raw->timers.clear();
    raw->g->main_context_pop_thread_default(raw->ctx);
  });
  // New returns only after the thread has stored its id and pushed the context, so OnLoop is right
  // from the start.
  started.wait(false, std::memory_order_acquire);
  return std::unique_ptr<Loop>(new Loop(std::move(i)));
}

Loop::~Loop() {
  Stop();
  if (i_->thread.joinable()) i_->thread.join();  // stopped from its own thread: it ends here
  i_->g->main_context_unref(i_->ctx);
}

void Loop::Post(std::function<void()> fn) {
  if (i_->stopped.load(std::memory_order_acquire)) return;
  GSource* s = i_->g->idle_source_new();
  // The source owns the task, and `drop` frees it. The local reference is released after attaching
  // because the context holds its own.
  i_->g->source_set_callback(s, &impl::run, new impl::task{i_.get(), std::move(fn)}, &impl::drop);
  i_->g->source_attach(s, i_->ctx);
  i_->g->source_unref(s);
}

uint64_t Loop::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  const uint64_t id = ++i_->nextTimer;
  // A negative delay is clamped to 0.
  GSource* s = i_->g->timeout_source_new(static_cast<guint>(std::max<int64_t>(0, delay.count())));
  i_->g->source_set_callback(s, &impl::run, new impl::task{i_.get(), std::move(fn), id}, &impl::drop);
  i_->g->source_attach(s, i_->ctx);
  // Keeps the reference from timeout_source_new; run, Cancel or the thread's exit releases it.
  i_->timers[id] = s;
  return id;
}

void Loop::Cancel(uint64_t id) {
  auto it = i_->timers.find(id);
  if (it == i_->timers.end()) return;
  i_->g->source_destroy(it->second);
  i_->g->source_unref(it->second);
  i_->timers.erase(it);
}

bool Loop::OnLoop() const { return std::this_thread::get_id() == i_->id; }

void Loop::Stop() {
  i_->stopped.store(true, std::memory_order_release);
  // The wakeup makes a blocking iteration return so the thread sees `stopped`.
  i_->g->main_context_wakeup(i_->ctx);
  // A thread cannot join itself, so on the loop thread Stop only sets the flag.
  if (OnLoop()) return;
  std::lock_guard lock(i_->joinMu);
  if (i_->thread.joinable()) i_->thread.join();
}

void* Loop::Context() const { return i_->ctx; }

}  // namespace corvantis::rtc
