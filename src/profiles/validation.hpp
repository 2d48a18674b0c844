// Checks and normalisation of what the user typed for a profile and its keys. Every refusal is
// invalid_input with a fixed sentence, no detail, not retryable; the first failing check decides.
// White space means the Unicode White_Space property; lengths are UTF-8 bytes unless "characters".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "model/secret_material.hpp"
#include "profiles/input.hpp"
#include "model/profile_records.hpp"

namespace ostrel::profiles {

using model::CredentialHint;
using model::Profile;
using model::SecretMaterial;

using core::Result;
using core::Status;

inline constexpr std::size_t kMaxProfileNameChars = 120;

// Trims the texts (the default prefix only loses an empty value), removes trailing "/" of the
// endpoint, then checks name, region, endpoint, default bucket, auth, timeout and attempts.
Result<ProfileInput> validate_profile_input(ProfileInput input);
// Non-empty, at most 120 characters, no control character (the caller trims).
Status validate_profile_name(std::string_view name);
// 1 to 128 bytes, no white space, no control character, no "[" or "]".
Status validate_cli_profile_name(std::string_view name);
// Why validate_cli_profile_name refuses the name, as the user reads it; none when it passes.
std::optional<std::string_view> cli_profile_name_problem(std::string_view name);
// True when a character is not an ASCII letter, digit or one of "+=,.@-_".
bool session_name_has_invalid_chars(std::string_view name);

// A trimmed copy; an empty session token becomes none.
SecretMaterial trim_secret_material(const SecretMaterial& keys);
// Key id 3-256 bytes, secret 1-1024 bytes, both without white space (after trimming); a
// non-empty token when required.
Status validate_static_credentials(const SecretMaterial& keys, bool session_token_required);
// For kinds that take stored keys: given keys are checked (token required for temporary);
// without keys the profile must already have a credential hint.
Status check_required_keys(const Profile& profile, const SecretMaterial* keys);
// "…" for ids of 8 characters or fewer; else first 4, "…", last 4 characters.
std::string access_key_hint(std::string_view access_key_id);
// The hint of stored keys.
CredentialHint credential_hint_for(const SecretMaterial& trimmed_keys);

}  // namespace ostrel::profiles
