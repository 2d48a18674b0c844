// The profile and group commands: list_profiles, create_profile, update_profile, delete_profile,
// duplicate_profile, reorder_profiles, set_default_profile, save_group, delete_group and
// reveal_credentials. Each body is also callable directly (tests, other commands).
#pragma once

#include <optional>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "profiles/input.hpp"
#include "model/profile_records.hpp"

namespace ostrel::storage {
class Connection;
}  // namespace ostrel::storage

namespace ostrel::commands {

using profiles::CredentialUpdate;
using profiles::GroupInput;
using profiles::ProfileInput;

using model::Group;
using model::Profile;
using model::SecretMaterial;

using core::Result;
using core::Status;

struct AppState;

inline constexpr std::string_view kProfilesLogTarget = "ostrel_lib::commands::profiles";

Result<Json> list_profiles(AppState& state);
Result<Profile> create_profile(AppState& state, ProfileInput input,
                               std::optional<SecretMaterial> keys);
Result<Profile> update_profile(AppState& state, const Uuid& id, ProfileInput input,
                               CredentialUpdate credentials);
Status delete_profile(AppState& state, const Uuid& id);
Result<Profile> duplicate_profile(AppState& state, const Uuid& id);
Status reorder_profiles(AppState& state, const std::vector<Uuid>& ids);
Status set_default_profile(AppState& state, const std::optional<Uuid>& id);
Result<Group> save_group(AppState& state, GroupInput group);
Status delete_group(AppState& state, const Uuid& id);
// The stored keys after the user confirmed; none when nothing is stored.
Result<std::optional<SecretMaterial>> reveal_credentials(AppState& state, const Uuid& id);

// Gives every stored profile its position in the requested order (listed ids first, the rest in
// their previous order) as sortOrder, writing only the rows that change. Runs under a held lock.
Status renumber_profiles(storage::Connection& conn, const std::vector<Uuid>& ids);

// "{name} copy" cut to 120 characters.
std::string duplicate_name(std::string_view name);

void register_profile_commands(CommandTable& table);

}  // namespace ostrel::commands
