// Timers and sleeps that wake at once on cancellation.
#pragma once

#include <chrono>
#include <stop_token>

#include "platform/runtime/cancel.hpp"

namespace ostrel {

// Sleeps for d. True when the whole time passed; false when cancelled (at once).
bool sleep_for(std::chrono::steady_clock::duration d, const CancelToken& cancel);
bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop);
// Sleeps until t; as sleep_for.
bool sleep_until(std::chrono::steady_clock::time_point t, const CancelToken& cancel);

}  // namespace ostrel
