/*
 * Runs tasks on worker threads that are started on demand and leave after an idle spell. One mutex
 * guards the queue, the idle count and both thread collections. A leaving worker moves its own
 * std::thread from threads_ to finished_, since it cannot join itself; the next spawn() or the
 * destructor joins it.
 */
#include "platform/runtime/pool.hpp"

namespace ostrel {

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(m_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_.empty(); });
  std::vector<std::thread> finished = std::move(finished_);
  lock.unlock();
  for (auto& t : finished) t.join();
}

void TaskPool::reap(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> finished = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (auto& t : finished) t.join();
  lock.lock();
}

void TaskPool::spawn(Task task) {
  std::unique_lock lock(m_);
  reap(lock);
  queue_.push_back(std::move(task));
  // A notified worker stays counted in idle_ until it wakes, so the queue length is compared, not
  // just idle_ > 0. With one idle worker, a second quick spawn sees 2 > 1 and starts a thread.
  if (queue_.size() <= idle_) {
    cv_.notify_one();
    return;
  }
  if (threads_.size() < max_threads_) {
    // The new worker blocks on m_, still held here, so its entry is in threads_ before it can look
    // itself up.
    std::thread t([this] { worker(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  }
  // At the bound: the task waits in the queue for the next free worker.
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(m_);
  return threads_.size();
}

void TaskPool::worker() {
  std::unique_lock lock(m_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
      }
      task = nullptr;  // captured state is released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    // The predicate is checked again on timeout, so a task that arrives at that moment is still
    // run.
    bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle too long: retire
  }
  auto it = threads_.find(std::this_thread::get_id());
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  done_cv_.notify_all();
}

TaskPool& task_pool() {
  static TaskPool* pool = new TaskPool(512);  // lives until the process ends
  return *pool;
}

TaskPool& blocking_pool() {
  static TaskPool* pool = new TaskPool(512);
  return *pool;
}

}  // namespace ostrel
