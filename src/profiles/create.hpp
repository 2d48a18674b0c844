// Making a new profile (the one way a new profile comes into being: creating, duplicating,
// testing an unsaved connection and importing all start from new_profile) and applying an edited
// input to a stored profile.
#pragma once

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "credentials/store.hpp"
#include "profiles/input.hpp"
#include "model/profile_records.hpp"

namespace ostrel::storage {
class Database;
}  // namespace ostrel::storage

namespace ostrel::profiles {

using model::Profile;
using model::SecretMaterial;

using core::Result;

// A profile from checked input: a fresh id, created and updated at `now`, sortOrder 0 and no
// credential hint.
Profile new_profile(ProfileInput checked, SysTime now);

// Stores a profile made by new_profile: the keys (already checked; kinds that take stored keys
// only) are written and the hint set before the database is touched, then under the database
// lock the profile is placed after every stored one and its row inserted. Keys written are
// removed again when the row is not stored.
Result<Profile> store_new_profile(storage::Database& db, credentials::CredentialStore& store, Profile profile,
                                  const SecretMaterial* keys);

// Validates the input, trims and checks the keys, then stores the new profile as
// store_new_profile does. Every copy of the keys is wiped on release.
Result<Profile> insert_new_profile(storage::Database& db, credentials::CredentialStore& store, ProfileInput input,
                                   std::optional<SecretMaterial> keys);

// Creates profiles of kinds that take no stored keys, all or none: every input is checked (a
// kind that needs keys is refused as it would be without them) before the database is touched,
// then one transaction inserts them in order after every stored profile. The first refusal or
// failure is answered and nothing is stored.
Result<std::vector<Profile>> insert_new_keyless_profiles(storage::Database& db, std::vector<ProfileInput> inputs);

// Replaces the ten editable settings and sets updatedAt; id, sortOrder, credentialHint and
// createdAt stay.
void apply_profile_input(Profile& profile, ProfileInput input, SysTime now);

// The sortOrder after the largest of the given ones: 0 for none, saturating at the maximum.
std::int64_t next_sort_order(std::optional<std::int64_t> largest) noexcept;
// The sortOrder after every one of the stored profiles.
std::int64_t next_sort_order(const std::vector<Profile>& stored) noexcept;

}  // namespace ostrel::profiles
