// TaskGroup: tasks (std::jthread) started as needed that can all be waited for.
// Finished tasks are joined as new ones start, so a long-lived group does not grow.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace corvantis::base {

class TaskGroup {
 public:
  TaskGroup() : s_(std::make_shared<Shared>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    Wait();
    // Only the calling task can be left (a group dropped by one of its own tasks): let it
    // finish on its own; it keeps the shared part alive.
    std::lock_guard lock(s_->mu);
    for (auto& t : s_->tasks) {
      if (t.thread.joinable()) t.thread.detach();
    }
  }

  // Starts `fn` as a task; false when the system could not start a thread.
  bool Go(std::function<void()> fn) {
    std::list<Task> finished;
    {
      std::lock_guard lock(s_->mu);
      for (auto it = s_->tasks.begin(); it != s_->tasks.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), s_->tasks, it);
        it = next;
      }
      s_->tasks.emplace_back();
      auto self = std::prev(s_->tasks.end());
      try {
        // Started under the lock, so the task cannot mark itself done before it is filed.
        self->thread = std::jthread([s = s_, self, fn = std::move(fn)] {
          fn();
          std::lock_guard l(s->mu);
          self->done = true;
        });
      } catch (const std::exception&) {
        s_->tasks.erase(self);
        return false;
      }
    }
    return true;  // `finished` is joined here, outside the lock
  }

  // Waits until every task has ended, except the calling one when it belongs to the group.
  void Wait() {
    const auto me = std::this_thread::get_id();
    for (;;) {
      std::list<Task> others;
      {
        std::lock_guard lock(s_->mu);
        for (auto it = s_->tasks.begin(); it != s_->tasks.end();) {
          auto next = std::next(it);
          if (it->thread.get_id() != me) others.splice(others.end(), s_->tasks, it);
          it = next;
        }
      }
      if (others.empty()) return;
      others.clear();  // joins
    }
  }

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  struct Shared {
    std::mutex mu;
    std::list<Task> tasks;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace corvantis::base
