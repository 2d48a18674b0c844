// The portable document inside both export files, and its records.
//
//   PortableDocument    envelope: format, schemaVersion, exportedAt, app, profiles, groups,
//                       favorites, preferences, credentials (written in this order)
//   PortableProfile     a stored Profile without sortOrder, credentialHint and updatedAt: the
//                       settings with id and createdAt
//   PortableCredential  the keys of one exported profile (backups only); its texts are
//                       SecretStrings, so every copy is zeroed when released
//   AppStamp, PortableGroup; PortableFavorite and PortablePreferences live in storage/repo_import
//
// Writing: the pretty form (two-space indent, one line feed at the end) is the plain profiles
// file; the compact form is the plaintext a backup seals. Absent `app` and `preferences` and
// empty `groups`, `favorites` and `credentials` are left out.
// Reading: from the ImportJson tree of an import file, by the rules of portable_json.hpp; the
// answer is the whole document or the first failure's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/secret_material.hpp"
#include "platform/base/secret.hpp"
#include "profiles/input.hpp"
#include "profiles/portable_json.hpp"
#include "model/profile_records.hpp"
#include "storage/repo_import.hpp"
#include "storage/settings.hpp"

namespace ostrel::profiles {

using storage::PortableFavorite;
using storage::PortablePreferences;

using model::AuthConfig;
using model::ConnectionOptions;
using model::Group;
using model::Profile;
using model::SecretMaterial;

inline constexpr std::string_view kProfilesFormat = "ostrel-profiles";
inline constexpr std::string_view kBackupFormat = "ostrel-backup";
inline constexpr std::string_view kAppName = "Ostrel";
inline constexpr std::string_view kAppVersion = "0.2.0";

struct AppStamp {
  std::string name;
  std::string version;
  bool operator==(const AppStamp&) const = default;
};

struct PortableGroup {
  Uuid id;
  std::string name;
  std::int64_t sort_order = 0;
  bool operator==(const PortableGroup&) const = default;
};

// An exported profile: its settings, id and creation time.
struct PortableProfile : model::ProfileSettings {
  Uuid id;
  std::optional<SysTime> created_at;
  bool operator==(const PortableProfile&) const = default;
};

struct PortableCredential {
  Uuid profile_id;
  SecretString access_key_id;
  SecretString secret_access_key;
  std::optional<SecretString> session_token;
  bool operator==(const PortableCredential&) const = default;
};

struct PortableDocument {
  std::string format;
  std::uint32_t schema_version = 1;
  SysTime exported_at{};
  std::optional<AppStamp> app;
  std::vector<PortableProfile> profiles;
  std::vector<PortableGroup> groups;
  std::vector<PortableFavorite> favorites;
  std::optional<PortablePreferences> preferences;
  std::vector<PortableCredential> credentials;
};

// What one export gathers (see gather_export_data).
struct ExportSelection {
  std::vector<Profile> profiles;               // chosen, in stored order
  std::vector<Group> groups;                   // every stored group, in load order
  std::vector<PortableFavorite> favorites;     // of the chosen profiles, oldest first
  std::optional<PortablePreferences> preferences;
};

PortableProfile portable_profile_from_profile(const Profile& p);
PortableCredential portable_credential_from_secret(const Uuid& profile_id, const SecretMaterial& keys);
// The settings; id and createdAt stay with the record.
inline ProfileInput portable_profile_to_input(const PortableProfile& p) { return static_cast<const ProfileInput&>(p); }
// A copy of the keys as a SecretMaterial.
SecretMaterial portable_credential_keys(const PortableCredential& c);

// The current time, the AppStamp, the chosen profiles and the groups they use.
PortableDocument build_portable_document(std::string_view format, const ExportSelection& selection);

// The plain profiles file: pretty JSON with one line feed at the end.
std::string write_pretty_document(const PortableDocument& doc);
// The sealed plaintext: compact JSON, credentials included; the buffer is wiped on release.
SecretString write_compact_document(const PortableDocument& doc);

// The document from an import file's root object (format and schemaVersion already accepted).
std::expected<PortableDocument, std::string> read_portable_document(const ImportJson& root);

}  // namespace ostrel::profiles
