/*
 * Sleeps on a condition variable that nobody notifies, so only the deadline or a stop request ends
 * the wait.
 */
#include "platform/runtime/wait.hpp"

#include <condition_variable>
#include <mutex>

namespace ostrel {

bool sleep_until(std::chrono::steady_clock::time_point t, const CancelToken& cancel) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto stop = cancel.stop_token();
  // The constant false predicate sends spurious wakeups back to sleep. The token is read
  // afterwards, so a stop that coincides with the deadline counts as cancelled.
  cv.wait_until(lock, stop, t, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, std::chrono::steady_clock::now() + d, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_for(std::chrono::steady_clock::duration d, const CancelToken& cancel) {
  return sleep_for(d, cancel.stop_token());
}

}  // namespace ostrel
