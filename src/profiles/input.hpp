// The records the page sends for editing profiles and groups:
//   ProfileInput      the ten editable settings of a profile, model::ProfileSettings
//                     (create_profile, update_profile, the connection test, imports)
//   CredentialUpdate  the `credentials` argument of update_profile: keep, replace or clear
//   GroupInput        the argument of save_group
// Readers check the JSON shape only: keys match exactly, undeclared keys are skipped, a repeated
// key in the text fails when the text is parsed; nothing is trimmed or range-checked.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"
#include "model/secret_material.hpp"
#include "model/profile_records.hpp"

namespace ostrel::profiles {

using model::AuthConfig;
using model::ConnectionOptions;
using model::Profile;
using model::SecretMaterial;

using ProfileInput = model::ProfileSettings;

struct CredentialUpdate {
  struct Keep {};
  struct Replace {
    SecretMaterial credentials;
  };
  struct Clear {};
  std::variant<Keep, Replace, Clear> action;
};

struct GroupInput {
  std::optional<Uuid> id;
  std::string name;
  bool collapsed = false;
};

// The editable members of a stored profile as an input.
inline ProfileInput profile_to_input(const Profile& p) { return static_cast<const ProfileInput&>(p); }

}  // namespace ostrel::profiles

namespace ostrel {

template <>
struct JsonCodec<profiles::CredentialUpdate> {
  static std::expected<profiles::CredentialUpdate, std::string> read(const Json& v);
};
template <>
struct JsonCodec<profiles::GroupInput> {
  static std::expected<profiles::GroupInput, std::string> read(const Json& v);
};
// As read: name and auth required, the others may be left out.
template <>
struct JsonShape<model::ProfileSettings> {
  static Json shape();
};
template <>
struct JsonShape<profiles::CredentialUpdate> {
  static Json shape();
};
template <>
struct JsonShape<profiles::GroupInput> {
  static Json shape();
};

}  // namespace ostrel
