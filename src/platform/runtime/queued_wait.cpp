/*
 * Holds one wait per thread: the constructor sets it, the first take returns and zeroes it, and
 * the destructor clears whatever was left.
 */
#include "platform/runtime/queued_wait.hpp"

namespace ostrel {

namespace {
thread_local std::chrono::steady_clock::duration t_waited{};
}  // namespace

QueuedWait::QueuedWait(std::chrono::steady_clock::duration waited) noexcept { t_waited = waited; }

QueuedWait::~QueuedWait() { t_waited = {}; }

std::chrono::steady_clock::duration take_queued_wait() noexcept {
  const auto waited = t_waited;
  t_waited = {};
  return waited;
}

}  // namespace ostrel
