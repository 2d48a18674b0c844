// Keeps the page's input in the order the user gave it. The web view hands key events to the
// page one at a time, each once the page has handled the one before, and mouse events through a
// queue of their own: on a busy machine a press overtook keys still waiting for the page, and
// they landed in the control the press focused. So a press that comes while keys passed to the
// page are not yet handled is held, with everything after it, until the page has handled them
// (it acknowledges each key as its handling starts); then the held events go on in order.
//
// Counting keys and holding presses costs nothing while the page keeps up, unlike holding every
// key until the one before is handled, and the page's text fields need no part in it. A page
// that acknowledges nothing for a while (keys taken by a frame it cannot see, a page that hangs
// or never loaded) holds a press no longer than `stall`.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <utility>

namespace ostrel::shell {

enum class InputKind {
  key_press,     // a key press the page will see
  button_press,  // the first press of a click
  other,         // releases, motion, scrolling, keys the page will not see
};

// Dispatch(Event&&) hands an event on; an event held for later is first made by Keep(Event&&)
// (a copy the caller owns), and Release(Event&&) frees one never handed on.
template <class Event, class Dispatch>
class InputOrder {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InputOrder(Dispatch dispatch, Clock::duration stall = std::chrono::seconds(2))
      : dispatch_(std::move(dispatch)), stall_(stall) {}

  // An event from the user: handed on now, or held behind a press that waits.
  template <class Keep>
  void input(Event e, InputKind kind, Clock::time_point now, Keep keep) {
    if (held_.empty() && !(kind == InputKind::button_press && pending_ > 0)) {
      pass(std::move(e), kind);
      return;
    }
    if (held_.empty()) waiting_since_ = now;
    held_.emplace_back(keep(std::move(e)), kind);
  }

  // The page started handling a key.
  void key_handled(Clock::time_point now) {
    if (pending_ > 0) --pending_;
    waiting_since_ = now;
    drain(now);
  }

  // Keys go where the page does not see them (a frame of its own), or to the page again.
  void keys_elsewhere(Clock::time_point now) {
    away_ = true;
    forget_keys(now);
  }
  void keys_here() { away_ = false; }

  // No key passed so far will be acknowledged (the page was replaced): the held events go on.
  void forget_keys(Clock::time_point now) {
    pending_ = 0;
    drain(now);
  }

  // Called while holding: a page that acknowledged nothing for `stall` is not waited for.
  void tick(Clock::time_point now) {
    if (!held_.empty() && now - waiting_since_ >= stall_) forget_keys(now);
  }

  bool holding() const { return !held_.empty(); }
  std::size_t keys_pending() const { return pending_; }

  // The held events, without handing them on (the window went away).
  template <class Release>
  void drop(Release release) {
    while (!held_.empty()) {
      release(std::move(held_.front().first));
      held_.pop_front();
    }
    pending_ = 0;
  }

 private:
  void pass(Event e, InputKind kind) {
    if (kind == InputKind::key_press && !away_) ++pending_;
    dispatch_(std::move(e));
  }

  void drain(Clock::time_point now) {
    while (!held_.empty()) {
      if (held_.front().second == InputKind::button_press && pending_ > 0) {
        waiting_since_ = now;
        return;
      }
      auto [e, kind] = std::move(held_.front());
      held_.pop_front();
      pass(std::move(e), kind);
    }
  }

  Dispatch dispatch_;
  Clock::duration stall_;
  std::deque<std::pair<Event, InputKind>> held_;
  std::size_t pending_ = 0;
  bool away_ = false;
  Clock::time_point waiting_since_{};
};

}  // namespace ostrel::shell
