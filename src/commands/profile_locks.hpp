// ProfileLocks: one lock per profile id, ordering the commands that change a profile's keys and
// row. Those commands call the keyring outside the database lock (a keyring call may wait on the
// user); this lock keeps two of them on one profile from interleaving. An id's entry lives while
// some command holds or awaits it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/uuid.hpp"

namespace ostrel::commands {

class ProfileLocks {
  struct Entry {
    std::mutex m;
    std::size_t users = 0;  // holding or awaiting
  };

 public:
  // Releases the lock when it goes out of scope.
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

   private:
    friend class ProfileLocks;
    Held(ProfileLocks* owner, const Uuid& id, Entry* entry) : owner_(owner), id_(id), entry_(entry) {}
    ProfileLocks* owner_;
    Uuid id_;
    Entry* entry_;
  };

  // Waits until no other command holds the profile's lock.
  [[nodiscard]] Held lock(const Uuid& id);
  // Several profiles' locks, taken in id order (so two such calls cannot wait on each other).
  [[nodiscard]] std::vector<Held> lock_all(std::vector<Uuid> ids);
  // Commands holding or awaiting the profile's lock.
  std::size_t users(const Uuid& id) const;

 private:
  void release(const Uuid& id, Entry* entry);

  mutable std::mutex m_;
  std::unordered_map<Uuid, std::unique_ptr<Entry>> entries_;
};

}  // namespace ostrel::commands
