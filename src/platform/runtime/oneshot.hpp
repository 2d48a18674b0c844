// One-shot channel: one value from a sender to a receiver.
//
//   auto [tx, rx] = make_oneshot<int>();
//   spawn([tx = std::move(tx)]() mutable { tx.send(42); });
//   std::optional<int> v = rx.recv();     // nullopt: the sender was dropped without a value
//
// The sender sends at most once; dropping it unsent closes the channel. The receiver's waits
// wake at once when the channel closes or the given token is cancelled. Both ends are movable,
// not copyable, and may live on different threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/runtime/cancel.hpp"

namespace ostrel {

enum class RecvError { Closed, Cancelled, TimedOut };

namespace detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool closed = false;         // sender gone (with or without a value)
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Sends the value and closes the channel. False when already sent or the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    std::lock_guard lock(s->m);
    bool delivered = !s->receiver_gone;
    if (delivered) s->value.emplace(std::move(value));
    s->closed = true;
    s->cv.notify_all();
    return delivered;
  }
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->m);
    return !s_->receiver_gone;
  }

 private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard lock(s->m);
    s->closed = true;
    s->cv.notify_all();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // Waits for the value; nullopt when the channel closed without one.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->closed; });
    return take(lock);
  }

  // Waits for the value, the token's cancellation or the timeout (none: no timeout).
  std::expected<T, RecvError> recv(const CancelToken& cancel,
                                   std::optional<std::chrono::steady_clock::duration> timeout = {}) {
    if (!s_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(s_->m);
    auto stop = cancel.stop_token();
    bool done;
    if (timeout) {
      done = s_->cv.wait_until(lock, stop, std::chrono::steady_clock::now() + *timeout,
                               [&] { return s_->closed; });
    } else {
      done = s_->cv.wait(lock, stop, [&] { return s_->closed; });
    }
    if (!done) return std::unexpected(stop.stop_requested() ? RecvError::Cancelled : RecvError::TimedOut);
    auto v = take(lock);
    if (!v) return std::unexpected(RecvError::Closed);
    return std::move(*v);
  }

  // The value when it is there; nothing otherwise (also while the sender still lives).
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->m);
    if (!s_->closed) return std::nullopt;
    return take(lock);
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard lock(s->m);
    s->receiver_gone = true;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace ostrel
