/*
 * Wakes waiters through counters under one mutex, so that the predicate, not the condition
 * variable, decides who proceeds.
 */
#include "platform/runtime/notify.hpp"

namespace ostrel {

void Notify::notify_one() {
  std::lock_guard lock(m_);
  // With two waiters, two quick calls raise wakeups_ to 2; a third finds no waiter left over and
  // stores the permit.
  if (waiters_ > wakeups_) {
    ++wakeups_;
    cv_.notify_all();
  } else {
    permit_ = true;
  }
}

void Notify::notify_waiters() {
  std::lock_guard lock(m_);
  ++generation_;
  cv_.notify_all();
}

void Notify::wait() {
  CancelToken never;
  (void)wait(never);
}

bool Notify::wait(const CancelToken& cancel, std::optional<std::chrono::steady_clock::duration> timeout) {
  std::unique_lock lock(m_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  // Only a notify_waiters call after this point counts as a wake.
  const std::uint64_t gen = generation_;
  auto woken = [&] { return wakeups_ > 0 || generation_ != gen; };
  ++waiters_;
  auto stop = cancel.stop_token();
  bool ok = timeout ? cv_.wait_until(lock, stop, std::chrono::steady_clock::now() + *timeout, woken)
                    : cv_.wait(lock, stop, woken);
  --waiters_;
  if (!ok) return false;
  if (wakeups_ > 0) --wakeups_;
  return true;
}

}  // namespace ostrel
