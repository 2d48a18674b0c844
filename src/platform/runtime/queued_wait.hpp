// The time a call spent waiting in a queue before it started, charged to its first request.
//
// Whoever queued the call wraps its run in a QueuedWait; the first operation with a time limit of
// its own that the call runs on this thread takes the wait with take_queued_wait() and counts it
// against that limit, so a call's wait for a place and its request share one timeout. Later
// operations of the call get their whole limits. Thread-local; scopes do not nest.
#pragma once

#include <chrono>

namespace ostrel {

class QueuedWait {
 public:
  explicit QueuedWait(std::chrono::steady_clock::duration waited) noexcept;
  ~QueuedWait();
  QueuedWait(const QueuedWait&) = delete;
  QueuedWait& operator=(const QueuedWait&) = delete;
};

// The wait of the running call not yet charged (zero outside a QueuedWait), and zero from then on.
std::chrono::steady_clock::duration take_queued_wait() noexcept;

}  // namespace ostrel
