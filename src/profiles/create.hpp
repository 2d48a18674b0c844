// Creating a profile (the one way a new profile comes into being) and applying an edited input to
// a stored profile.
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

// Validates the input, trims and checks the keys, writes them to the store (kinds that take stored
// keys only) before the database is touched, then under the database lock places the profile
// after every stored one (largest sortOrder plus one, saturating at the 64-bit maximum) and
// inserts the row. Keys written are removed again when the row is not stored. Every copy of the
// keys is wiped on release.
Result<Profile> insert_new_profile(storage::Database& db, credentials::CredentialStore& store, ProfileInput input,
                                   std::optional<SecretMaterial> keys);

// Creates profiles of kinds that take no stored keys, all or none: every input is checked (a
// kind that needs keys is refused as it would be without them) before the database is touched,
// then one transaction inserts them in order after every stored profile. The first refusal or
// failure is answered and nothing is stored.
Result<std::vector<Profile>> insert_new_keyless_profiles(storage::Database& db, std::vector<ProfileInput> inputs);

// Replaces the ten editable members and sets updatedAt; id, sortOrder, credentialHint and
// createdAt stay.
void apply_profile_input(Profile& profile, ProfileInput input, SysTime now);

// The sortOrder after the largest of the given ones: 0 for none, saturating at the maximum.
std::int64_t next_sort_order(std::optional<std::int64_t> largest) noexcept;

}  // namespace ostrel::profiles
