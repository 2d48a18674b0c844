// Import of AWS CLI profiles as connections that reference the AWS CLI profile by name (kinds
// aws-cli-profile and sso). No key is copied and nothing is written to the keyring.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "credentials/store.hpp"
#include "profiles/aws_cli.hpp"
#include "profiles/input.hpp"
#include "model/profile_records.hpp"

namespace ostrel::storage {
class Database;
}  // namespace ostrel::storage

namespace ostrel::profiles {

using model::Profile;

using core::Result;

struct CliImportItem {
  std::string name;                         // the AWS CLI profile name as discovered
  std::optional<std::string> display_name;  // the new connection's name
};

// The input built for one item: its name ("AWS · {profile}" unless a non-blank display name is
// given), the discovered endpoint when it starts with "https://" or "http://" (path style, and
// insecure HTTP allowed for http), auth sso for kind "sso" and aws-cli-profile otherwise.
ProfileInput cli_import_input(const CliImportItem& item, const CliProfileInfo& discovered);

// Creates one profile per item, in order, from a fresh discovery: all or none. Every item is
// looked up and its input checked before anything is stored; the first item that is not found
// (not_found) or whose input is refused ends the import with its error and nothing is created.
Result<std::vector<Profile>> import_cli_profiles(storage::Database& db,
                                                 const CliDiscovery& discovery,
                                                 const std::vector<CliImportItem>& items);

}  // namespace ostrel::profiles

namespace ostrel {

template <>
struct JsonCodec<profiles::CliImportItem> {
  static std::expected<profiles::CliImportItem, std::string> read(const Json& v);
};
template <>
struct JsonShape<profiles::CliImportItem> {
  static Json shape() {
    return shape::record("CliImportItem", {{"name", "string"}, {"displayName", shape::optional(shape::nullable("string"))}});
  }
};
template <>
struct JsonCodec<std::vector<profiles::CliImportItem>> {
  static std::expected<std::vector<profiles::CliImportItem>, std::string> read(const Json& v);
};

}  // namespace ostrel
