// Delayed tasks without a sleeping thread each.
//
// run_at(t, task) hands `task` to the task pool (pool.hpp) once the monotonic clock reaches t;
// until then the task waits in one shared timer queue, served by a single thread, and holds no
// pool thread. Tasks due at the same instant start in the order they were scheduled. Tasks still
// waiting when the process ends are released without running. Never blocks; any thread.
#pragma once

#include <chrono>

#include "platform/runtime/pool.hpp"

namespace ostrel {

void run_at(std::chrono::steady_clock::time_point when, Task task);

// How many tasks wait in the timer queue now.
std::size_t pending_timers();

}  // namespace ostrel
