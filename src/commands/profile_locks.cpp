/*
 * Hands out one mutex per profile id as move-only Held objects. lock() counts the caller into the
 * id's entry and then waits on its mutex; the Held's destructor calls release(), which undoes
 * both.
 */
#include "commands/profile_locks.hpp"

#include <algorithm>

namespace ostrel::commands {

ProfileLocks::Held::Held(Held&& other) noexcept
    : owner_(other.owner_), id_(other.id_), entry_(other.entry_) {
  other.entry_ = nullptr;
}

ProfileLocks::Held::~Held() {
  if (entry_ != nullptr) owner_->release(id_, entry_);
}

ProfileLocks::Held ProfileLocks::lock(const Uuid& id) {
  Entry* entry = nullptr;
  {
    std::lock_guard guard(m_);
    auto& slot = entries_[id];
    if (!slot) slot = std::make_unique<Entry>();
    // Counted before waiting, so the current holder's release() cannot erase an entry that a
    // waiter is about to lock.
    ++slot->users;
    entry = slot.get();
  }
  // Waited for without m_, so that one busy profile does not hold up the others.
  entry->m.lock();
  return Held(this, id, entry);
}

std::vector<ProfileLocks::Held> ProfileLocks::lock_all(std::vector<Uuid> ids) {
  std::sort(ids.begin(), ids.end());
  // A repeated id would make the call wait on itself: {B, A, B} becomes {A, B}.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Held> held;
  held.reserve(ids.size());
  for (const auto& id : ids) held.push_back(lock(id));
  return held;
}

std::size_t ProfileLocks::users(const Uuid& id) const {
  std::lock_guard guard(m_);
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second->users;
}

void ProfileLocks::release(const Uuid& id, Entry* entry) {
  // Unlocked while still counted, so the entry outlives its own unlock.
  entry->m.unlock();
  std::lock_guard guard(m_);
  if (--entry->users == 0) entries_.erase(id);
}

}  // namespace ostrel::commands
