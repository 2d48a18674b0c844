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

// A new profile from checked input: a fresh id, created and updated at `now`.
Profile new_profile(ProfileInput checked, SysTime now) {
  Profile p;
  p.id = Uuid::new_v4();
  p.created_at = now;
  apply_profile_input(p, std::move(checked), now);
  return p;
}

// The largest sortOrder of the stored profiles; none when there are none.
std::optional<std::int64_t> largest_sort_order(const std::vector<Profile>& stored) {
  std::optional<std::int64_t> largest;
  for (const auto& s : stored)
    if (!largest || s.sort_order > *largest) largest = s.sort_order;
  return largest;
}

}  // namespace

std::int64_t next_sort_order(std::optional<std::int64_t> largest) noexcept {
  if (!largest) return 0;
  if (*largest == std::numeric_limits<std::int64_t>::max()) return *largest;
  return *largest + 1;
}

void apply_profile_input(Profile& p, ProfileInput in, SysTime now) {
  p.name = std::move(in.name);
  p.region = std::move(in.region);
  p.endpoint = std::move(in.endpoint);
  p.auth = std::move(in.auth);
  p.default_bucket = std::move(in.default_bucket);
  p.default_prefix = std::move(in.default_prefix);
  p.path_style = in.path_style;
  p.group_id = in.group_id;
  p.color = std::move(in.color);
  p.options = in.options;
  p.updated_at = now;
}

Result<Profile> insert_new_profile(Database& db, CredentialStore& store, ProfileInput input,
                                   std::optional<SecretMaterial> keys) {
  auto checked = validate_profile_input(std::move(input));
  if (!checked) return fail(std::move(checked.error()));  // keys wiped on return

  Profile p = new_profile(std::move(*checked), now_utc());

  std::optional<SecretMaterial> trimmed;
  if (keys) {
    trimmed = trim_secret_material(*keys);
    keys.reset();
  }
  TRY_VOID(check_required_keys(p, trimmed ? &*trimmed : nullptr));

  const std::string id = p.id.to_string();
  bool wrote = false;
  if (trimmed && takes_stored_keys(p.auth)) {
    TRY_VOID(store.write(id, *trimmed));
    p.credential_hint = credential_hint_for(*trimmed);
    wrote = true;
  }
  trimmed.reset();

  DbLock lock = db.lock();
  auto stored = load_profiles(lock.conn());
  if (!stored) {
    if (wrote) (void)store.remove(id);
    return fail(std::move(stored.error()));
  }
  p.sort_order = next_sort_order(largest_sort_order(*stored));
  if (auto r = insert_profile_row(lock.conn(), p); !r) {
    if (wrote) (void)store.remove(id);
    return fail(std::move(r.error()));
  }
  return p;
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
  std::optional<std::int64_t> largest = largest_sort_order(TRY(load_profiles(lock.conn())));
  for (auto& p : made) {
    p.sort_order = next_sort_order(largest);
    largest = p.sort_order;
    TRY_VOID(insert_profile_row(lock.conn(), p));
  }
  TRY_VOID(tx.commit());
  return made;
}

}  // namespace ostrel::profiles
