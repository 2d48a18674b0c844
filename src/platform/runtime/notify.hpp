// Notify with a permit: wakes one waiter, or leaves one permit for the next wait.
//
// notify_one() with nobody waiting stores a single permit (several calls still store one);
// the next wait() takes it and returns at once. notify_waiters() wakes everyone waiting now and
// stores nothing. Waits with a token wake at once when it is cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/runtime/cancel.hpp"

namespace ostrel {

class Notify {
 public:
  void notify_one();
  void notify_waiters();

  void wait();
  // True when notified; false when cancelled or, with a timeout, when it passed.
  bool wait(const CancelToken& cancel,
            std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  bool permit_ = false;
  std::size_t waiters_ = 0;
  std::size_t wakeups_ = 0;        // notify_one calls handed to waiters, not yet taken
  std::uint64_t generation_ = 0;   // bumped by notify_waiters
};

}  // namespace ostrel
