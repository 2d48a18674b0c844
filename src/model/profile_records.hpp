// The stored connection-profile records and their JSON forms.
//
//   ProfileSettings    the ten editable settings of a connection: what the page sends to create
//                      or edit one (profiles::ProfileInput) and what a profile and an exported
//                      profile hold
//   Profile            one connection profile; stored as compact JSON in profiles.data and
//                      answered by the profile commands in the same form
//   ConnectionOptions  per-profile client options (all members optional on read)
//   CredentialHint     display hint, present exactly when keys are kept in the keyring
//   AuthConfig         how the profile authenticates: seven kinds tagged by "type"
//   AssumeRoleSource   where assume-role takes its credentials: four kinds tagged by "type"
//   Group              a profile group (one row of profile_groups)
//
// Reading (JsonCodec<T>::read, parse_profile_json): keys match exactly, undeclared keys are
// skipped with their value, a repeated key fails (text readers), a missing required member, a
// wrong JSON type, an integer out of range or an unknown enumeration value fails. Null is
// accepted for optional members only. A tagged object may hold "type" anywhere. Nothing is
// trimmed or range-checked here (validation does that).
//
// Writing (JsonCodec<T>::write, write_profile): every declared key, always, in declared order;
// an absent optional member as null; "type" first in tagged objects; UUIDs hyphenated lower
// case; time stamps in UTC ending in "Z" with only the fraction digits they need.
//
// No record here holds a secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"

namespace ostrel::model {

enum class ChecksumMode : std::uint8_t { Auto, WhenSupported, WhenRequired };
std::string_view to_string(ChecksumMode m) noexcept;  // "auto", "when-supported", "when-required"

struct ConnectionOptions {
  bool allow_insecure_http = false;
  ChecksumMode checksum_mode = ChecksumMode::Auto;
  std::uint32_t connect_timeout_secs = 10;
  std::uint32_t max_attempts = 3;
  bool fixed_region = false;
  bool operator==(const ConnectionOptions&) const = default;
};

struct CredentialHint {
  std::string access_key_id_hint;  // first four characters, "…", last four
  bool has_session_token = false;
  bool operator==(const CredentialHint&) const = default;
};

struct AssumeRoleSource {
  struct DefaultChain {
    bool operator==(const DefaultChain&) const = default;
  };
  struct Environment {
    bool operator==(const Environment&) const = default;
  };
  struct AwsCliProfile {
    std::string profile_name;
    bool operator==(const AwsCliProfile&) const = default;
  };
  struct Static {
    bool operator==(const Static&) const = default;
  };
  using Kind = std::variant<DefaultChain, Environment, AwsCliProfile, Static>;

  Kind kind;

  // "default-chain", "environment", "aws-cli-profile", "static"
  std::string_view tag() const noexcept;
  bool operator==(const AssumeRoleSource&) const = default;
};

struct AuthConfig {
  struct Static {
    bool operator==(const Static&) const = default;
  };
  struct Temporary {
    std::optional<SysTime> expires_at;
    bool operator==(const Temporary&) const = default;
  };
  struct AwsCliProfile {
    std::string profile_name;
    bool operator==(const AwsCliProfile&) const = default;
  };
  struct Sso {
    std::string profile_name;
    bool operator==(const Sso&) const = default;
  };
  struct Environment {
    bool operator==(const Environment&) const = default;
  };
  struct AssumeRole {
    std::string role_arn;
    std::optional<std::string> external_id;
    std::optional<std::string> session_name;
    std::optional<std::uint32_t> duration_seconds;
    AssumeRoleSource source;
    bool operator==(const AssumeRole&) const = default;
  };
  struct DefaultChain {
    bool operator==(const DefaultChain&) const = default;
  };
  using Kind = std::variant<Static, Temporary, AwsCliProfile, Sso, Environment, AssumeRole,
                            DefaultChain>;

  Kind kind;

  // "static", "temporary", "aws-cli-profile", "sso", "environment", "assume-role",
  // "default-chain"
  std::string_view tag() const noexcept;
  bool operator==(const AuthConfig&) const = default;
};

// True for Static, Temporary and AssumeRole with a Static source: the kinds whose keys are kept
// in the keyring.
bool takes_stored_keys(const AuthConfig& auth) noexcept;

// The editable settings; a new one is copied in a single assignment of this base.
struct ProfileSettings {
  std::string name;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  AuthConfig auth;
  std::optional<std::string> default_bucket;
  std::optional<std::string> default_prefix;
  bool path_style = false;
  std::optional<Uuid> group_id;
  std::optional<std::string> color;
  ConnectionOptions options;
  bool operator==(const ProfileSettings&) const = default;
};

// A stored profile: its settings and what the program keeps beside them.
struct Profile : ProfileSettings {
  Uuid id;
  std::int64_t sort_order = 0;
  std::optional<CredentialHint> credential_hint;
  SysTime created_at{};
  SysTime updated_at{};
  bool operator==(const Profile&) const = default;
};

struct Group {
  Uuid id;
  std::string name;
  std::int64_t sort_order = 0;
  bool collapsed = false;
  bool operator==(const Group&) const = default;
};

}  // namespace ostrel::model

namespace ostrel {

template <>
struct JsonCodec<model::ChecksumMode> {
  static std::expected<model::ChecksumMode, std::string> read(const Json& v);
  static Json write(model::ChecksumMode v);
};
template <>
struct JsonCodec<model::ConnectionOptions> {
  // Every member optional; the five members written in declared order.
  static std::expected<model::ConnectionOptions, std::string> read(const Json& v);
  static Json write(const model::ConnectionOptions& v);
};
template <>
struct JsonCodec<model::CredentialHint> {
  // Both members required: {accessKeyIdHint, hasSessionToken}.
  static std::expected<model::CredentialHint, std::string> read(const Json& v);
  static Json write(const model::CredentialHint& v);
};
template <>
struct JsonCodec<model::AssumeRoleSource> {
  static std::expected<model::AssumeRoleSource, std::string> read(const Json& v);
  static Json write(const model::AssumeRoleSource& v);
};
template <>
struct JsonCodec<model::AuthConfig> {
  // The reader shared by Profile, ProfileInput and the portable profiles of export files.
  static std::expected<model::AuthConfig, std::string> read(const Json& v);
  static Json write(const model::AuthConfig& v);
};
template <>
struct JsonCodec<model::ProfileSettings> {
  // The ten keys; name and auth required (checked in that order), the others keep their defaults.
  static std::expected<model::ProfileSettings, std::string> read(const Json& v);
};
template <>
struct JsonCodec<model::Profile> {
  // The fifteen keys in declared order: id, name, region, endpoint, auth, defaultBucket,
  // defaultPrefix, pathStyle, groupId, color, options, sortOrder, credentialHint, createdAt,
  // updatedAt. Required on read: id, name, auth, createdAt, updatedAt (checked in that order).
  static std::expected<model::Profile, std::string> read(const Json& v);
  static Json write(const model::Profile& v);
};
template <>
struct JsonCodec<model::Group> {
  // {id, name, sortOrder, collapsed}.
  static Json write(const model::Group& v);
};

template <>
struct JsonShape<model::ChecksumMode> {
  static Json shape();
};
template <>
struct JsonShape<model::ConnectionOptions> {
  static Json shape();
};
template <>
struct JsonShape<model::CredentialHint> {
  static Json shape();
};
template <>
struct JsonShape<model::AssumeRoleSource> {
  static Json shape();
};
template <>
struct JsonShape<model::AuthConfig> {
  // One record for every kind: `type` names it; the fields of other kinds are left out.
  static Json shape();
};
template <>
struct JsonShape<model::Profile> {
  static Json shape();
};
template <>
struct JsonShape<model::Group> {
  static Json shape();
};

}  // namespace ostrel

namespace ostrel::model {

// The eleven leading keys that a stored profile and an exported one share, in this order: id,
// then the settings: name, region, endpoint, auth, defaultBucket, defaultPrefix, pathStyle,
// groupId, color, options.
Json profile_leading_fields(const Uuid& id, const ProfileSettings& p);

// The stored text of a profile: one JSON object, white space around it only, no repeated key.
std::expected<Profile, std::string> parse_profile_json(std::string_view text);
// The compact JSON text of a profile (the stored form).
std::string write_profile(const Profile& profile);

}  // namespace ostrel::model
