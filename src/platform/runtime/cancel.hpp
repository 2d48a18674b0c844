// Cancellation tokens: cooperative, shared, built on std::stop_source.
//
// A CancelToken is a cheap handle to one shared cancellation state: copies share it, cancelling
// any copy cancels them all, and cancellation is permanent. A fresh token is made by
// constructing a new one (tokens are replaced, never reset). child() makes a token that is also
// cancelled when its parent is, without cancelling the parent. Every wait of the runtime takes a
// token and wakes at once when it is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace ostrel {

class CancelToken {
 public:
  CancelToken();

  void cancel() const noexcept;
  bool is_cancelled() const noexcept;
  std::stop_token stop_token() const noexcept { return source_.get_token(); }

  // A new token cancelled together with this one (and on its own).
  CancelToken child() const;

  // Two handles of one token.
  bool operator==(const CancelToken& other) const noexcept { return source_ == other.source_; }

 private:
  std::stop_source source_;
  std::shared_ptr<void> link_;  // keeps a child's callback on its parent alive
};

}  // namespace ostrel
