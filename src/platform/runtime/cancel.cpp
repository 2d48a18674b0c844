/*
 * Implements cancellation by requesting a stop on shared state, with a callback carrying it from
 * parent to child.
 */
#include "platform/runtime/cancel.hpp"

namespace ostrel {

CancelToken::CancelToken() : source_() {}

void CancelToken::cancel() const noexcept {
  auto s = source_;  // request_stop is not const on the handle; the state is shared
  s.request_stop();
}

bool CancelToken::is_cancelled() const noexcept { return source_.stop_requested(); }

CancelToken CancelToken::child() const {
  CancelToken c;
  struct Link {
    std::stop_callback<std::function<void()>> cb;
    Link(std::stop_token t, std::function<void()> f) : cb(std::move(t), std::move(f)) {}
  };
  std::stop_source target = c.source_;
  // When the parent is already cancelled, std::stop_callback runs the function during
  // construction, so the child comes back cancelled.
  c.link_ = std::make_shared<Link>(source_.get_token(),
                                   [target]() mutable { target.request_stop(); });
  return c;
}

}  // namespace ostrel
