// CancelRegistry: running operations' cancellation tokens by an id the page chose.
// One mutex over the table; tokens are cancelled while it is held.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/cancel.hpp"

namespace ostrel {

class CancelRegistry {
 public:
  // Registers token under id. An entry already there is replaced and answered, not cancelled.
  std::optional<CancelToken> insert(const std::string& id, CancelToken token);
  // Cancels and removes every entry, then registers token under id.
  void cancel_all_and_insert(const std::string& id, CancelToken token);
  // Cancels and removes every entry.
  void cancel_all();
  // Removes the entry under id and cancels it. False when there was none.
  bool cancel(std::string_view id);
  // Removes the entry under id only while it still holds this token (not a later one).
  bool remove_if_same(std::string_view id, const CancelToken& token);
  std::optional<CancelToken> get(std::string_view id) const;
  std::size_t size() const;

 private:
  void cancel_entries_locked();  // m_ held

  mutable std::mutex m_;
  std::map<std::string, CancelToken, std::less<>> entries_;
};

}  // namespace ostrel
