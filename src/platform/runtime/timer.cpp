/*
 * Keeps delayed tasks sorted by deadline and passes each to the task pool when it falls due. The
 * first add() starts the serving thread, which sleeps until the earliest deadline and looks at the
 * queue afresh after every wake.
 */
#include "platform/runtime/timer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

class TimerQueue {
 public:
  void add(Clock::time_point when, Task task) {
    std::lock_guard lock(m_);
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    // A multimap keeps equal deadlines in insertion order.
    auto it = due_.emplace(when, std::move(task));
    // Only a new earliest deadline shortens the sleep: with one task due in 5 s, a task for 3 s
    // wakes serve(), one for 8 s does not.
    if (it == due_.begin()) cv_.notify_one();
  }
  std::size_t size() {
    std::lock_guard lock(m_);
    return due_.size();
  }

 private:
  void serve() {
    std::unique_lock lock(m_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      Task task = std::move(first->second);
      due_.erase(first);
      // Unlocked so that add() and size() need not wait while the pool takes the task.
      lock.unlock();
      spawn(std::move(task));
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Task> due_;
  std::thread thread_;
};

TimerQueue& timers() {
  static TimerQueue* queue = new TimerQueue();  // lives until the process ends, like the pools
  return *queue;
}

}  // namespace

void run_at(Clock::time_point when, Task task) { timers().add(when, std::move(task)); }

std::size_t pending_timers() { return timers().size(); }

}  // namespace ostrel
