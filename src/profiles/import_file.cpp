/*
 * Turns the bytes of an import file into a ParsedImport that holds only what can be imported.
 * read_import_path fetches the bytes; read_import_file opens a backup or takes plain JSON, checks
 * format and version, reads the document and hands it to validate_import_document. A problem with
 * a profile or with the file as a whole refuses the import, while unusable groups, favorites and
 * credentials are dropped with a warning. connection_identity stands apart from this path and
 * builds a text for comparing profiles.
 */
#include "profiles/import_file.hpp"

#include <cerrno>
#include <unordered_set>

#include "core/unicode.hpp"
#include "model/favorite_place.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/regular_file.hpp"
#include "platform/base/utf8.hpp"
#include "profiles/backup_container.hpp"
#include "profiles/validation.hpp"

namespace ostrel::profiles {

using storage::PortableFavorite;

using model::AuthConfig;
using model::check_place_texts;
using model::checked_favorite_label;
using model::SecretMaterial;
using model::takes_stored_keys;
using model::wipe_secret_material;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;
using core::trim_unicode_whitespace;

namespace {

AppError format_error(std::string_view text) { return new_app_error(ErrorCode::InvalidFormat, text); }

AppError too_large_error() { return format_error("The file is too large to be an Ostrel profile file."); }

// "{the system's reason}: {path}".
AppError path_os_error(int err, const std::filesystem::path& path) {
  return core::file_system_error(std::error_code(err, std::generic_category()),
                                 core::os_error_text(err) + ": " + utf8_lossy(path.native()));
}

}  // namespace

// Decides whether one credential entry is kept. `seen` and `dropped` belong to the caller and must
// last for a whole pass over the entries, as they carry the duplicate check and the count from one
// call to the next.
bool accept_import_credential(const std::vector<PortableProfile>& profiles, std::unordered_set<Uuid>& seen,
                              std::size_t& dropped, const PortableCredential& entry) {
  const PortableProfile* owner = nullptr;
  for (const auto& p : profiles)
    if (p.id == entry.profile_id) {
      owner = &p;
      break;
    }
  // The order of the tests matters: an id enters `seen` only when its owner exists and takes
  // stored keys. It stays there even if the keys fail the check below, so a second entry for the
  // same profile is dropped whatever the first one held.
  if (owner == nullptr || !takes_stored_keys(owner->auth) || !seen.insert(entry.profile_id).second) {
    ++dropped;
    return false;
  }
  SecretMaterial keys = portable_credential_keys(entry);
  bool ok = validate_static_credentials(keys, false).has_value();
  // Wiped before the outcome is looked at, so this copy of the keys is cleared for accepted and
  // refused entries alike.
  wipe_secret_material(keys);
  if (!ok) ++dropped;
  return ok;
}

Status validate_import_document(PortableDocument& doc, std::vector<std::string>& warnings) {
  if (doc.profiles.size() > kImportMaxProfiles) return fail(format_error("The file contains too many profiles."));
  std::unordered_set<Uuid> ids;
  for (auto& p : doc.profiles) {
    // Groups and favorites can be dropped, but a repeated profile ID refuses the file: favorites,
    // credentials and decisions refer to a profile by its ID alone and would become ambiguous. The
    // set is used again below to find favorites without a profile.
    if (!ids.insert(p.id).second)
      return fail(format_error("The file contains the profile ID " + p.id.to_string() + " more than once."));
    auto v = validate_profile_input(portable_profile_to_input(p));
    if (!v)
      return fail(format_error("Profile \"" + p.name.substr(0, utf8_prefix_bytes(p.name, 60)) + "\" is invalid: " + v.error().message));
    // The endpoint as a profile stores it: previews and conflicts compare what would be stored.
    p.endpoint = std::move(v->endpoint);
  }
  // The length is counted on the untrimmed name, so surrounding spaces count too: 120 code points
  // pass and 121 do not. Each dropped group adds its own warning.
  std::erase_if(doc.groups, [&](const PortableGroup& g) {
    bool bad = trim_unicode_whitespace(g.name).empty() || utf8_scalar_count(g.name) > 120;
    if (bad) warnings.emplace_back("A group with an invalid name was ignored.");
    return bad;
  });
  // Resolved against the groups kept: a profile of a dropped group has none.
  std::unordered_set<Uuid> group_ids;
  for (const auto& g : doc.groups) group_ids.insert(g.id);
  for (auto& p : doc.profiles)
    if (p.group_id && !group_ids.contains(*p.group_id)) p.group_id.reset();
  auto before = doc.favorites.size();
  std::erase_if(doc.favorites, [&](const PortableFavorite& f) { return !ids.contains(f.profile_id) || f.bucket.empty(); });
  if (doc.favorites.size() != before) warnings.emplace_back("Favorites referring to missing profiles were ignored.");
  // The checks of a favorite the user adds: a place or label they refuse is left out, the label
  // kept as such a favorite stores it (trimmed, none when blank).
  std::vector<PortableFavorite> usable;
  usable.reserve(doc.favorites.size());
  for (auto& f : doc.favorites) {
    auto label = checked_favorite_label(f.label);
    if (!label || !check_place_texts(f.bucket, f.prefix)) continue;
    f.label = std::move(*label);
    usable.push_back(std::move(f));
  }
  // Moving the elements out leaves the old vector's length as it was, so comparing the sizes still
  // shows whether any favorite was left out.
  if (usable.size() != doc.favorites.size())
    warnings.emplace_back("Favorites with an invalid bucket, folder or label were ignored.");
  doc.favorites = std::move(usable);
  std::unordered_set<Uuid> seen;
  std::size_t dropped = 0;
  std::vector<PortableCredential> kept;
  for (auto& c : doc.credentials)
    if (accept_import_credential(doc.profiles, seen, dropped, c)) kept.push_back(std::move(c));
  doc.credentials = std::move(kept);
  if (dropped > 0)
    warnings.push_back(std::to_string(dropped) + " credential entr" + (dropped == 1 ? "y" : "ies") +
                       " could not be matched to a profile and were ignored.");
  return {};
}

Result<std::vector<std::uint8_t>> read_import_path(const std::filesystem::path& path) {
  using Outcome = RegularFileText::Outcome;
  RegularFileText file;
  read_regular_file(path, kImportFileMaxBytes, file);
  switch (file.outcome) {
    case Outcome::read: break;
    case Outcome::missing: return fail(path_os_error(ENOENT, path));
    case Outcome::not_regular:
      // With an error number the system's own reason is reported; without one the path was simply
      // not a regular file, and the text says so.
      if (file.error != 0) return fail(path_os_error(file.error, path));
      return fail(core::file_system_error(std::make_error_code(std::errc::invalid_argument),
                                          "not a regular file: " + utf8_lossy(path.native())));
    case Outcome::too_large: return fail(too_large_error());
    case Outcome::failed: return fail(path_os_error(file.error, path));
  }
  return std::vector<std::uint8_t>(file.text.begin(), file.text.end());
}

Result<ParsedImport> read_import_file(std::span<const std::uint8_t> bytes, const std::optional<SecretString>& password,
                                      const CancelCheck& cancelled) {
  // The bytes need not come from read_import_path, so the limit is held here as well, before any
  // decryption or parsing.
  if (bytes.size() > kImportFileMaxBytes) return fail(too_large_error());
  ParsedImport out;
  ImportJson root;
  if (is_backup_container(bytes)) {
    SecretBytes plain = TRY(open_backup(bytes, password, cancelled));
    auto parsed = parse_import_json(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    // The plaintext buffer zeroes itself when it goes out of scope here.
    if (!parsed) return fail(format_error("The decrypted backup is not valid."));
    root = std::move(*parsed);
    out.encrypted = true;
  } else {
    auto parsed = parse_import_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!parsed) return fail(format_error("The file is not valid JSON (" + parsed.error() + ")."));
    root = std::move(*parsed);
  }
  // Stays empty when the root is not an object or its "format" is not a string, so such a file
  // ends in the refusal below instead of a failed lookup.
  std::string_view format;
  if (root.is_object())
    if (auto it = root.find("format"); it != root.end() && it->is_string()) format = json_string_view(*it);
  // The expected format depends on how the file arrived: kBackupFormat after decryption,
  // kProfilesFormat for plain JSON. Either one in the other's place is refused, and a plain backup
  // gets a message of its own.
  if (out.encrypted ? format != kBackupFormat : format != kProfilesFormat) {
    if (!out.encrypted && format == kBackupFormat)
      return fail(format_error("This backup is not encrypted. Ostrel backups must be encrypted."));
    return fail(format_error("This is not an Ostrel profile file (missing or unknown \"format\")."));
  }
  auto sv = root.find("schemaVersion");
  // A negative or fractional number is held as another JSON type, so it is answered like a missing
  // version.
  if (sv == root.end() || !sv->is_number_unsigned())
    return fail(format_error("The file has no schemaVersion."));
  std::uint64_t version = sv->get<std::uint64_t>();
  // Caps the number shown in the message at the 32-bit maximum: 5000000000 is reported as
  // 4294967295. It is refused as too new either way.
  if (version > 4294967295u) version = 4294967295u;
  if (version == 0) return fail(format_error("Invalid schemaVersion 0."));
  if (version > 1)
    return fail(new_app_error(ErrorCode::UnsupportedVersion,
                              "This file uses profile format version " + std::to_string(version) +
                                  ", but this version of Ostrel supports up to version 1. Update Ostrel to import it."));
  *sv = std::uint64_t{1};
  // Only version 1 gets this far, so the reader has a single layout to deal with.
  auto doc = read_portable_document(root);
  if (!doc) return fail(format_error("The profile file is not valid: " + doc.error()));
  out.document = std::move(*doc);
  // Done before the validation, so credentials of a plain file are neither checked nor counted
  // there, and the user gets this one warning about them.
  if (!out.encrypted && !out.document.credentials.empty()) {
    out.document.credentials.clear();
    out.warnings.emplace_back(
        "Credentials found in an unencrypted file were ignored. Use an encrypted backup to transfer keys.");
  }
  TRY_VOID(validate_import_document(out.document, out.warnings));
  return out;
}

std::string connection_identity(const std::optional<std::string>& endpoint, const std::optional<std::string>& region,
                                const AuthConfig& auth, const std::optional<std::string>& default_bucket) {
  // With no endpoint, region eu-west-1 and bucket logs, a kind without a detail gives
  // "aws|eu-west-1|", its tag and "||logs".
  std::string out;
  if (!endpoint) {
    out = "aws";
  } else {
    // Trailing slashes and ASCII case make no difference here, so "Storage//" and "storage" give
    // the same text. The region, the detail and the bucket go in exactly as written.
    std::string_view e = *endpoint;
    while (!e.empty() && e.back() == '/') e.remove_suffix(1);
    out = ascii_lowered(e);
  }
  out += '|';
  if (region) out += *region;
  out += '|';
  out += auth.tag();
  out += '|';
  // Kinds other than these three add no detail, but the separator still follows, so the bucket
  // stays in the fifth field.
  if (const auto* a = std::get_if<AuthConfig::AwsCliProfile>(&auth.kind)) out += a->profile_name;
  else if (const auto* s = std::get_if<AuthConfig::Sso>(&auth.kind)) out += s->profile_name;
  else if (const auto* r = std::get_if<AuthConfig::AssumeRole>(&auth.kind)) out += r->role_arn;
  out += '|';
  if (default_bucket) out += *default_bucket;
  return out;
}

}  // namespace ostrel::profiles
