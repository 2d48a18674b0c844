// AckGate: at most one pushed event unacknowledged at a time.
//
// The protocol: every event that goes out carries the next sequence number (sent() answers it),
// and the receiver acknowledges an event by echoing that number. While an event is
// unacknowledged no other goes out (the sender merges what it makes meanwhile into the next),
// until the acknowledgement of that very number comes or the backstop has passed since it was
// sent (an acknowledgement lost with a receiver that went away). An acknowledgement of any other
// number (repeated, or late after the backstop let the next event go) changes nothing, so one
// acknowledgement lets at most one more event go. A receiver that starts afresh knows no number:
// reset() stops waiting for what went out before. Not thread-safe: the owner's lock guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ostrel {

class AckGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AckGate(Clock::duration backstop) : backstop_(backstop) {}

  // True when an event may go out at `now`.
  bool open(Clock::time_point now) const { return !awaited_ || now - sent_at_ >= backstop_; }
  // When the gate opens without an acknowledgement; none while it is open.
  std::optional<Clock::time_point> opens_at() const {
    if (!awaited_) return std::nullopt;
    return sent_at_ + backstop_;
  }
  // An event goes out at `now`: answers the number it carries.
  std::uint64_t sent(Clock::time_point now) {
    awaited_ = true;
    sent_at_ = now;
    return ++last_;
  }
  // The receiver took event `seq` in. True when that opened the gate.
  bool ack(std::uint64_t seq) {
    if (!awaited_ || seq != last_) return false;
    awaited_ = false;
    return true;
  }
  void reset() { awaited_ = false; }

 private:
  Clock::duration backstop_;
  std::uint64_t last_ = 0;
  bool awaited_ = false;
  Clock::time_point sent_at_{};
};

}  // namespace ostrel
