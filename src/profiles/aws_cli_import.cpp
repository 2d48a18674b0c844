/*
 * Turns the user's picks of AWS CLI profiles into connection inputs and hands them to the profile
 * store as one batch. The two JSON readers at the end produce the items, import_cli_profiles
 * matches each with a discovery the caller supplies, and cli_import_input maps the pair to a
 * ProfileInput. Nothing here reads the AWS files, and errors travel back as values.
 */
#include "profiles/aws_cli_import.hpp"

#include "platform/awsconfig/ini.hpp"
#include "platform/base/utf8.hpp"
#include "profiles/create.hpp"

namespace ostrel::profiles {

using storage::Database;

using model::AuthConfig;
using model::Profile;

using core::ErrorCode;
using core::fail;
using core::json_type_phrase;
using core::new_app_error;
using core::Result;


ProfileInput cli_import_input(const CliImportItem& item, const CliProfileInfo& d) {
  ProfileInput in;
  // Trimming only decides whether the name is blank. A name such as " Prod " is stored with its
  // spaces, while "   " falls back to the generated one.
  if (item.display_name && !trim_unicode_whitespace(*item.display_name).empty())
    in.name = *item.display_name;
  else
    in.name = "AWS \xC2\xB7 " + item.name;
  // The prefix match is case-sensitive. Any other endpoint text is dropped without an error, and
  // the input keeps its default endpoint and path style.
  if (d.endpoint_url && (d.endpoint_url->starts_with("https://") || d.endpoint_url->starts_with("http://"))) {
    in.endpoint = *d.endpoint_url;
    in.path_style = true;
    in.options.allow_insecure_http = d.endpoint_url->starts_with("http://");
  }
  // Both kinds store only the AWS CLI profile name, so a display name never changes which profile
  // is referenced.
  if (d.kind == CliProfileKind::Sso)
    in.auth.kind = AuthConfig::Sso{item.name};
  else
    in.auth.kind = AuthConfig::AwsCliProfile{item.name};
  return in;
}

Result<std::vector<Profile>> import_cli_profiles(Database& db,
                                                 const CliDiscovery& discovery,
                                                 const std::vector<CliImportItem>& items) {
  // Inputs are collected first, so a name missing at the third item returns before the database is
  // touched for the first two.
  std::vector<ProfileInput> inputs;
  inputs.reserve(items.size());
  for (const auto& item : items) {
    // Points into the caller's discovery, so no entry is copied; null after the loop means no
    // exact, case-sensitive match.
    const CliProfileInfo* found = nullptr;
    for (const auto& p : discovery.profiles)
      if (p.name == item.name) {
        found = &p;
        break;
      }
    if (found == nullptr)
      return fail(new_app_error(ErrorCode::NotFound, "AWS CLI profile \"" + item.name + "\" was not found."));
    inputs.push_back(cli_import_input(item, *found));
  }
  return insert_new_keyless_profiles(db, std::move(inputs));
}

}  // namespace ostrel::profiles

namespace ostrel {

using core::json_type_phrase;
using profiles::CliImportItem;

std::expected<CliImportItem, std::string> JsonCodec<CliImportItem>::read(const Json& v) {
  if (!v.is_object())
    return std::unexpected("invalid type: " + std::string(json_type_phrase(v)) + ", expected struct CliImportItem");
  CliImportItem item;
  // Set before the value is examined, so a repeated key is refused even when its first value was
  // null. Keys other than the two known ones are ignored.
  bool has_name = false, has_display = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "name") {
      if (has_name) return std::unexpected("duplicate field `name`");
      has_name = true;
      if (!it->is_string())
        return std::unexpected("invalid type: " + std::string(json_type_phrase(*it)) + ", expected a string");
      item.name = it->get<std::string>();
    } else if (it.key() == "displayName") {
      if (has_display) return std::unexpected("duplicate field `displayName`");
      has_display = true;
      // An explicit null means the same as a missing key: display_name stays empty and the
      // generated name applies.
      if (it->is_null()) continue;
      if (!it->is_string())
        return std::unexpected("invalid type: " + std::string(json_type_phrase(*it)) + ", expected a string");
      item.display_name = it->get<std::string>();
    }
  }
  if (!has_name) return std::unexpected("missing field `name`");
  return item;
}

std::expected<std::vector<CliImportItem>, std::string> JsonCodec<std::vector<CliImportItem>>::read(const Json& v) {
  if (!v.is_array())
    return std::unexpected("invalid type: " + std::string(json_type_phrase(v)) + ", expected a sequence");
  std::vector<CliImportItem> out;
  for (const auto& e : v) {
    auto item = JsonCodec<CliImportItem>::read(e);
    // The first bad element ends the read with its own message, without its index. An empty array
    // gives an empty list.
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace ostrel
