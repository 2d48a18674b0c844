// What the transfer manager's source files share beyond its header; nothing else includes it.
#pragma once

#include <chrono>

namespace ostrel::transfers::manager_internal {

using SteadyClock = std::chrono::steady_clock;

// A uniform draw in [0, 1) from the calling thread's generator: the default backoff jitter.
double uniform_draw();

}  // namespace ostrel::transfers::manager_internal
