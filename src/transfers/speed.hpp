// The speed and time left of one active job, from the bytes it has done at each tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ostrel::transfers {

// The last speed sample of a job: bytes done, the smoothed speed in bytes per second (0: no
// reading yet) and when it was taken.
struct SpeedSample {
  std::uint64_t bytes = 0;
  double speed = 0;
  std::chrono::steady_clock::time_point at{};

  // Measures from `t` with no reading: the next one is the plain rate since then.
  void restart(std::chrono::steady_clock::time_point t) { *this = SpeedSample{0, 0, t}; }
};

// One tick of a job that has `done` bytes at `now`; answers the speed to show. At least 0.2 s
// after the sample, the rate since it is taken (the first reading as it is, later ones smoothed as
// 0.7 x previous + 0.3 x rate) and the sample moves to now; nearer, the previous speed stands.
// While `unconfirmed` (the bytes were handed to the transport but the service has confirmed none
// of them, so many may still wait in the socket's buffers) no first reading is taken and the
// sample stays: the first reading then spans the whole time up to the first confirmation.
double advance_speed(SpeedSample& sample, std::uint64_t done, bool unconfirmed,
                     std::chrono::steady_clock::time_point now);

// Seconds left for `done` of `total` bytes at `speed`; none when nothing is left or the speed is
// 1 byte per second or less.
std::optional<double> seconds_left(std::uint64_t done, std::uint64_t total, double speed);

}  // namespace ostrel::transfers
