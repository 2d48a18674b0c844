// Thread pools for command bodies and blocking work.
//
// A TaskPool runs each submitted task on a worker thread. When no worker is idle it starts a
// new one, up to max_threads; so no task waits for another task's blocking call until the bound
// is reached (then tasks queue in submission order). Workers idle for longer than idle_timeout
// retire. The destructor runs every queued task, then joins all workers.
//
// task_pool() runs command bodies and background tasks; blocking_pool() runs blocking file and
// scan work. Both live for the whole process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/runtime/oneshot.hpp"

namespace ostrel {

using Task = std::move_only_function<void()>;

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 512,
                    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Never blocks. A task that throws is ended; the exception is dropped.
  void spawn(Task task);

  std::size_t thread_count() const;

 private:
  void worker();
  void reap(std::unique_lock<std::mutex>& lock);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex m_;
  std::condition_variable cv_;       // work or stop, for workers
  std::condition_variable done_cv_;  // a worker left, for the destructor
  std::deque<Task> queue_;
  std::size_t idle_ = 0;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  bool stopping_ = false;
};

TaskPool& task_pool();
TaskPool& blocking_pool();

inline void spawn(Task task) { task_pool().spawn(std::move(task)); }
inline void spawn_blocking(Task task) { blocking_pool().spawn(std::move(task)); }

// Runs f on the blocking pool and waits for its result. The error is the text of an exception
// f threw, or a text saying the task ended without a result.
template <class F>
auto run_blocking(F f) -> std::expected<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  using Out = std::expected<R, std::string>;
  auto [tx, rx] = make_oneshot<Out>();
  spawn_blocking([f = std::move(f), tx = std::move(tx)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        tx.send(Out());
      } else {
        tx.send(Out(f()));
      }
    } catch (const std::exception& e) {
      tx.send(Out(std::unexpect, e.what()));
    } catch (...) {
      tx.send(Out(std::unexpect, "the blocking task failed"));
    }
  });
  auto r = rx.recv();
  if (!r) return Out(std::unexpect, "the blocking task ended without a result");
  return std::move(*r);
}

}  // namespace ostrel
