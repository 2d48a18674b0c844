/*
 * Smooths a job's byte counts into a speed and derives the time left from it.
 */
#include "transfers/speed.hpp"

namespace ostrel::transfers {

double advance_speed(SpeedSample& sample, std::uint64_t done, bool unconfirmed,
                     std::chrono::steady_clock::time_point now) {
  if (unconfirmed && sample.speed == 0) return 0;
  const double elapsed = now > sample.at ? std::chrono::duration<double>(now - sample.at).count() : 0.0;
  if (elapsed < 0.2) return sample.speed;
  // A count that fell back, as after a rewound upload, gives rate 0 instead of wrapping around.
  const double rate = done > sample.bytes ? static_cast<double>(done - sample.bytes) / elapsed : 0.0;
  // From 100 and a rate of 200 this gives 130.
  sample.speed = sample.speed == 0 ? rate : 0.7 * sample.speed + 0.3 * rate;
  sample.bytes = done;
  sample.at = now;
  return sample.speed;
}

std::optional<double> seconds_left(std::uint64_t done, std::uint64_t total, double speed) {
  // The negated comparison also rejects NaN.
  if (done >= total || !(speed > 1.0)) return std::nullopt;
  return static_cast<double>(total - done) / speed;
}

}  // namespace ostrel::transfers
