/*
 * Keeps a mutex-guarded table from id to token. Cancelling an entry also takes it out, whereas
 * insert and remove_if_same leave the tokens they displace uncancelled.
 */
#include "platform/runtime/cancel_registry.hpp"

namespace ostrel {

std::optional<CancelToken> CancelRegistry::insert(const std::string& id, CancelToken token) {
  std::lock_guard lock(m_);
  // Passes a copy, because the token is still needed below when the id is taken.
  auto [it, inserted] = entries_.try_emplace(id, token);
  if (inserted) return std::nullopt;
  std::optional<CancelToken> old(std::move(it->second));
  it->second = std::move(token);
  return old;
}

// Stop callbacks run on this thread inside cancel() with m_ held, so a callback that calls the
// registry again would deadlock.
void CancelRegistry::cancel_entries_locked() {
  for (auto& [k, t] : entries_) t.cancel();
  entries_.clear();
}

void CancelRegistry::cancel_all_and_insert(const std::string& id, CancelToken token) {
  std::lock_guard lock(m_);
  cancel_entries_locked();
  entries_.emplace(id, std::move(token));
}

void CancelRegistry::cancel_all() {
  std::lock_guard lock(m_);
  cancel_entries_locked();
}

bool CancelRegistry::cancel(std::string_view id) {
  std::lock_guard lock(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.cancel();
  entries_.erase(it);
  return true;
}

bool CancelRegistry::remove_if_same(std::string_view id, const CancelToken& token) {
  std::lock_guard lock(m_);
  auto it = entries_.find(id);
  // Guards a reused id: an operation that ends after its entry was replaced must not remove its
  // successor.
  if (it == entries_.end() || !(it->second == token)) return false;
  entries_.erase(it);
  return true;
}

std::optional<CancelToken> CancelRegistry::get(std::string_view id) const {
  std::lock_guard lock(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t CancelRegistry::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

}  // namespace ostrel
