/*
 * Builds profiles from checked input and stores them. Both insert functions validate first and
 * reach the database only with finished profiles, whose position is worked out under the same lock
 * that covers the insert. A single profile may bring keys, which go to the credential store before
 * its row is written; a batch carries none and shares one transaction.
 */
#include "profiles/create.hpp"

#include <limits>

#include "profiles/validation.hpp"
#include "storage/db.hpp"
#include "storage/repo_profiles.hpp"

namespace ostrel::profiles {

using storage::Database;
using storage::DbLock;
using storage::insert_profile_row;
using storage::load_profiles;

using model::Profile;
using model::SecretMaterial;
using model::takes_stored_keys;

using core::fail;
using core::Result;

using credentials::CredentialStore;

namespace {

// The largest sortOrder of the stored profiles; none when there are none.
std::optional<std::int64_t> largest_sort_order(const std::vector<Profile>& stored) {
  // Starting empty rather than at 0 lets negative orders count: a lone -5 gives -5, and the next
  // profile gets -4.
  std::optional<std::int64_t> largest;
  for (const auto& s : stored)
    if (!largest || s.sort_order > *largest) largest = s.sort_order;
  return largest;
}

}  // namespace

Profile new_profile(ProfileInput checked, SysTime now) {
  Profile p;
  p.id = Uuid::new_v4();
  p.created_at = now;
  apply_profile_input(p, std::move(checked), now);
  return p;
}

std::int64_t next_sort_order(std::optional<std::int64_t> largest) noexcept {
  if (!largest) return 0;
  // Adding 1 here would overflow a signed integer, which is undefined; at the maximum, further
  // profiles share that order instead.
  if (*largest == std::numeric_limits<std::int64_t>::max()) return *largest;
  return *largest + 1;
}

std::int64_t next_sort_order(const std::vector<Profile>& stored) noexcept {
  return next_sort_order(largest_sort_order(stored));
}

void apply_profile_input(Profile& p, ProfileInput in, SysTime now) {
  // The cast limits the assignment to the ProfileInput part of the profile, which is why the
  // fields outside it survive an edit.
  static_cast<ProfileInput&>(p) = std::move(in);
  p.updated_at = now;
}

Result<Profile> store_new_profile(Database& db, CredentialStore& store, Profile p, const SecretMaterial* keys) {
  const std::string id = p.id.to_string();
  bool wrote = false;
  if (keys != nullptr && takes_stored_keys(p.auth)) {
    TRY_VOID(store.write(id, *keys));
    p.credential_hint = credential_hint_for(*keys);
    wrote = true;
  }

  // Held from the read of the stored orders to the insert, so no other holder of the lock can take
  // the same position in between.
  DbLock lock = db.lock();
  auto stored = load_profiles(lock.conn());
  if (!stored) {
    // Only keys this call wrote are removed. The removal's own result is dropped, because the
    // caller needs the database error.
    if (wrote) (void)store.remove(id);
    return fail(std::move(stored.error()));
  }
  p.sort_order = next_sort_order(*stored);
  if (auto r = insert_profile_row(lock.conn(), p); !r) {
    if (wrote) (void)store.remove(id);
    return fail(std::move(r.error()));
  }
  return p;
}

Result<Profile> insert_new_profile(Database& db, CredentialStore& store, ProfileInput input,
                                   std::optional<SecretMaterial> keys) {
  auto checked = validate_profile_input(std::move(input));
  if (!checked) return fail(std::move(checked.error()));  // keys wiped on return

  Profile p = new_profile(std::move(*checked), now_utc());

  std::optional<SecretMaterial> trimmed;
  if (keys) {
    trimmed = trim_secret_material(*keys);
    // Drops the untrimmed keys as soon as the trimmed copy exists, so they do not live on through
    // the check and the store.
    keys.reset();
  }
  TRY_VOID(check_required_keys(p, trimmed ? &*trimmed : nullptr));
  return store_new_profile(db, store, std::move(p), trimmed ? &*trimmed : nullptr);
}

Result<std::vector<Profile>> insert_new_keyless_profiles(Database& db, std::vector<ProfileInput> inputs) {
  std::vector<Profile> made;
  made.reserve(inputs.size());
  const SysTime now = now_utc();
  for (auto& input : inputs) {
    Profile p = new_profile(TRY(validate_profile_input(std::move(input))), now);
    TRY_VOID(check_required_keys(p, nullptr));
    made.push_back(std::move(p));
  }
  if (made.empty()) return made;

  DbLock lock = db.lock();
  auto tx = TRY(storage::Transaction::begin(lock.conn()));
  // Read once inside the transaction, then counted on in memory: with 7 as the largest stored
  // order, three inputs get 8, 9 and 10.
  std::int64_t next = next_sort_order(TRY(load_profiles(lock.conn())));
  for (auto& p : made) {
    p.sort_order = next;
    next = next_sort_order(next);
    TRY_VOID(insert_profile_row(lock.conn(), p));
  }
  TRY_VOID(tx.commit());
  return made;
}

}  // namespace ostrel::profiles
