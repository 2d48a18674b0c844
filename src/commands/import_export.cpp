/*
 * Writes connection profiles to a plain JSON file or a password-sealed backup, and brings them
 * back in steps: pick a file, preview it, then apply or cancel. The steps share the
 * pending_imports table, where a random token made at the pick names the file's bytes and, once
 * readable, its parsed document. The table's mutex is held for short lookups and changes and is
 * released during dialogs, password work and database access. A locked backup must go through a
 * preview with its password before it can be applied. The codecs and shapes at the top read the
 * arguments and describe them for the schema, and the registration at the end ties the bodies to
 * their command names.
 */
#include "commands/import_export.hpp"

#include <ctime>
#include <unordered_set>

#include "aws/client.hpp"
#include "platform/base/ascii.hpp"
#include "commands/dialogs.hpp"
#include "core/record_json.hpp"
#include "commands/settings.hpp"
#include "commands/shell_services.hpp"
#include "credentials/store.hpp"
#include "platform/base/utf8.hpp"
#include "platform/runtime/pool.hpp"
#include "profiles/backup_container.hpp"
#include "profiles/import_apply.hpp"
#include "profiles/validation.hpp"
#include "security/grants.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/fsutil.hpp"
#include "storage/repo_favorites.hpp"
#include "storage/repo_profiles.hpp"
#include "transfers/control.hpp"

namespace ostrel::commands {

using profiles::apply_import_document;
using profiles::build_backup_task;
using profiles::build_portable_document;
using profiles::connection_identity;
using profiles::ExportSelection;
using profiles::ImportSummary;
using profiles::is_backup_container;
using profiles::kProfilesFormat;
using profiles::ParsedImport;
using profiles::portable_credential_from_secret;
using profiles::PortableCredential;
using profiles::PortableDocument;
using profiles::PortableProfile;
using profiles::read_import_file;
using profiles::read_import_path;
using profiles::validate_backup_password;
using profiles::write_pretty_document;

using storage::AppSettings;
using storage::Connection;
using storage::Database;
using storage::DbLock;
using storage::list_favorites;
using storage::load_groups;
using storage::load_profiles;
using storage::load_settings;
using storage::PortableFavorite;
using storage::PortablePreferences;
using storage::write_file_atomically;

using model::AssumeRoleSource;
using model::AuthConfig;
using model::Profile;
using model::SecretMaterial;
using model::takes_stored_keys;
using model::wipe_secret_material;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::json_invalid_type;
using core::new_app_error;
using core::Result;

using security::path_text;

// A password argument, read straight into a zeroing buffer.
struct PasswordText {
  SecretString value;
};

}  // namespace ostrel::commands

namespace ostrel {

using core::json_invalid_type;
using commands::ExportArgs;
using commands::PasswordText;

template <>
struct JsonCodec<PasswordText> {
  // get_ref reads the text in place, so no plain std::string copy is made on the way into the
  // SecretString. The text inside the request's arguments stays there until the dispatcher wipes
  // them after the answer.
  static std::expected<PasswordText, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
    return PasswordText{SecretString(v.get_ref<const std::string&>())};
  }
};

template <>
struct JsonShape<PasswordText> {
  static Json shape() { return "string"; }
};

namespace {

// Shared by ExportArgs and BackupArgs, since a backup request carries the selection fields flat
// beside its own rather than in a nested object.
Json export_selection_fields_shape() {
  return Json{{"profileIds", shape::optional(shape::nullable(shape::array("uuid")))},
              {"includePreferences", shape::optional("boolean")},
              {"includeFavorites", shape::optional("boolean")}};
}

}  // namespace

template <>
struct JsonShape<ExportArgs> {
  static Json shape() {
    Json r = shape::record("ExportArgs", {});
    // hoist_records keeps a record's members under "fields", so filling that key completes the
    // record begun empty above.
    r["fields"] = export_selection_fields_shape();
    return r;
  }
};

template <>
struct JsonCodec<ExportArgs> {
  // Unknown keys are skipped, not refused. JsonCodec<BackupArgs> relies on this, because it hands
  // over its whole object, password keys included. Absent keys keep the defaults of ExportArgs.
  static std::expected<ExportArgs, std::string> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(json_invalid_type(v, "struct ExportArgs"));
    ExportArgs a;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "profileIds") {
        // Having no list and having an empty list differ later: gather_export_data exports every
        // stored profile without a list, but refuses an empty one because nothing is left to
        // export.
        auto r = json_read<std::optional<std::vector<Uuid>>>(it.value());
        if (!r) return std::unexpected(r.error());
        a.profile_ids = std::move(*r);
      } else if (k == "includePreferences" || k == "includeFavorites") {
        auto r = json_read<bool>(it.value());
        if (!r) return std::unexpected(r.error());
        (k == "includePreferences" ? a.include_preferences : a.include_favorites) = *r;
      }
    }
    return a;
  }
};

}  // namespace ostrel

namespace ostrel::commands {

namespace {

// The selection stays a separate member so that gather_export_data serves both kinds of export,
// though in the JSON its fields lie beside the passwords.
struct BackupArgs {
  ExportArgs selection;
  SecretString password;
  SecretString confirmation;
  std::vector<Uuid> include_credentials_for;
};

}  // namespace

}  // namespace ostrel::commands

namespace ostrel {

using core::json_invalid_type;
using commands::BackupArgs;
using commands::ExportArgs;
using profiles::ImportAction;
using profiles::ImportDecision;
using profiles::ImportOptions;
using commands::PasswordText;

template <>
struct JsonCodec<BackupArgs> {
  static std::expected<BackupArgs, std::string> read(const Json& v) {
    BackupArgs a;
    // Reading the selection first also proves that v is an object, which the loop over its members
    // below depends on. A non-object is therefore refused with the text for ExportArgs.
    auto sel = json_read<ExportArgs>(v);
    if (!sel) return std::unexpected(sel.error());
    a.selection = std::move(*sel);
    // Presence is tracked apart from the values, so an empty password counts as given and goes on
    // to the checks in export_backup instead of being reported as a missing field.
    bool have_password = false, have_confirmation = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "password" || k == "passwordConfirmation") {
        auto r = json_read<PasswordText>(it.value());
        if (!r) return std::unexpected(r.error());
        if (k == "password") {
          a.password = std::move(r->value);
          have_password = true;
        } else {
          a.confirmation = std::move(r->value);
          have_confirmation = true;
        }
      } else if (k == "includeCredentialsFor") {
        auto r = json_read<std::vector<Uuid>>(it.value());
        if (!r) return std::unexpected(r.error());
        a.include_credentials_for = std::move(*r);
      }
    }
    if (!have_password) return std::unexpected(std::string("missing field `password`"));
    if (!have_confirmation) return std::unexpected(std::string("missing field `passwordConfirmation`"));
    return a;
  }
};

// The selection of ExportArgs and these.
template <>
struct JsonShape<BackupArgs> {
  // Starts from the shared selection fields and adds the backup's own. The two passwords are
  // required and includeCredentialsFor may be left out, just as the reader has it.
  static Json shape() {
    Json r = shape::record("BackupArgs", {});
    r["fields"] = export_selection_fields_shape();
    r["fields"]["password"] = "string";
    r["fields"]["passwordConfirmation"] = "string";
    r["fields"]["includeCredentialsFor"] = shape::optional(shape::array("uuid"));
    return r;
  }
};

template <>
struct JsonShape<ImportDecision> {
  // newName is read for a rename, targetId for a replace or a merge.
  static Json shape() {
    return shape::record("ImportDecision",
                         {{"incomingId", "uuid"},
                          {"action", shape::enumeration({"import", "skip", "rename", "replace", "merge"})},
                          {"newName", shape::optional(shape::nullable("string"))},
                          {"targetId", shape::optional(shape::nullable("uuid"))}});
  }
};

template <>
struct JsonShape<ImportOptions> {
  static Json shape() {
    return shape::record("ImportOptions",
                         {{"importPreferences", shape::optional("boolean")}, {"importFavorites", shape::optional("boolean")}});
  }
};

template <>
struct JsonCodec<ImportDecision> {
  static std::expected<ImportDecision, std::string> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(json_invalid_type(v, "struct ImportDecision"));
    // These are the same five texts that JsonShape<ImportDecision> lists. A text added in one
    // place alone would make the schema and the reader disagree.
    static constexpr std::array<std::string_view, 5> kActions = {"import", "skip", "rename", "replace", "merge"};
    ImportDecision d;
    bool have_id = false, have_action = false, have_name = false, have_target = false;
    // The action first: it decides whether newName and targetId are read at all.
    if (auto it = v.find("action"); it != v.end()) {
      d.action = TRY(core::record_json::read_enum<ImportAction>(*it, kActions, "an import action"));
      have_action = true;
    }
    // Fields the action does not use are skipped unread, so a skip that carries a malformed
    // targetId is still accepted. For an action that needs the field, null is passed over like an
    // absent key and ends in the missing field error below.
    const bool wants_name = have_action && d.action == ImportAction::Rename;
    const bool wants_target =
        have_action && (d.action == ImportAction::Replace || d.action == ImportAction::Merge);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "incomingId") {
        auto r = json_read<Uuid>(it.value());
        if (!r) return std::unexpected(r.error());
        d.incoming_id = *r;
        have_id = true;
      } else if (k == "newName" && wants_name && !it.value().is_null()) {
        auto r = json_read<std::string>(it.value());
        if (!r) return std::unexpected(r.error());
        d.new_name = std::move(*r);
        have_name = true;
      } else if (k == "targetId" && wants_target && !it.value().is_null()) {
        auto r = json_read<Uuid>(it.value());
        if (!r) return std::unexpected(r.error());
        d.target_id = *r;
        have_target = true;
      }
    }
    // The checks run in a fixed order, so an empty object is reported as lacking incomingId even
    // though action is missing too.
    if (!have_id) return std::unexpected(std::string("missing field `incomingId`"));
    if (!have_action) return std::unexpected(std::string("missing field `action`"));
    if (d.action == ImportAction::Rename && !have_name) return std::unexpected(std::string("missing field `newName`"));
    if ((d.action == ImportAction::Replace || d.action == ImportAction::Merge) && !have_target)
      return std::unexpected(std::string("missing field `targetId`"));
    return d;
  }
};

template <>
struct JsonCodec<ImportOptions> {
  // Both switches may be left out, and an empty object gives the defaults of ImportOptions. A null
  // is handed to the bool reader like any other value, not taken as absent.
  static std::expected<ImportOptions, std::string> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(json_invalid_type(v, "struct ImportOptions"));
    ImportOptions o;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "importPreferences" || k == "importFavorites") {
        auto r = json_read<bool>(it.value());
        if (!r) return std::unexpected(r.error());
        (k == "importPreferences" ? o.import_preferences : o.import_favorites) = *r;
      }
    }
    return o;
  }
};

}  // namespace ostrel

namespace ostrel::commands {

namespace {

namespace fs = std::filesystem;

// Answers a token that is not in the table, whatever the cause: it was pruned, cancelled or
// already applied, an apply is using it at this moment, or it was never issued.
AppError expired_error() { return new_app_error(ErrorCode::NotFound, "The import expired. Choose the file again."); }

Json export_result(const fs::path& path, std::size_t profiles, std::size_t credentials) {
  Json o = Json::object();
  o["path"] = path_text(path);
  o["profiles"] = profiles;
  o["credentials"] = credentials;
  return o;
}

// The save dialog, the extension rule, and a confirmation before a file is replaced at a path the
// user did not choose. None: cancelled.
Result<std::optional<fs::path>> choose_export_path(AppState& state, const std::string& title, std::string_view extension,
                                                   const DialogFilter& filter, std::string_view full,
                                                   std::string_view bare) {
  // Callers prepare the full file contents before coming here, so a selection or password error
  // shows up before the user is asked for a place to save.
  if (!state.dialogs) return fail(dialog_closed_error());
  auto chosen = TRY(state.dialogs->save_file(title, default_export_file_name(extension), filter));
  if (!chosen) return std::optional<fs::path>{};
  fs::path target = ensure_export_extension(*chosen, full, bare);
  // The dialog dealt with the chosen path alone. If "work.json" was chosen and the rule makes it
  // "work.ostrel.json", an existing file of the second name has not been asked about yet.
  if (target != *chosen) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as an
    // existing file and brings up the question.
    if (fs::exists(fs::symlink_status(target, ec))) {
      std::string name = utf8_lossy(target.filename().native());
      if (!state.dialogs->confirm("Replace file?", "A file named \"" + name + "\" already exists. Replace it?",
                                  "Replace", "Cancel"))
        return std::optional<fs::path>{};
    }
  }
  return std::optional<fs::path>(std::move(target));
}

// Collects and serialises the profiles first, then asks for the target and writes. The database
// lock lives only inside gather_export_data, so it is not held while the dialog is open. Stored
// keys are not read here, which is why the credential count in the answer is 0.
Result<Json> export_profiles(AppState& state, const ExportArgs& args) {
  ExportSelection selection = TRY(gather_export_data(*state.db, args));
  std::string bytes;
  // Taken now because the selection is emptied before the answer is built.
  std::size_t count = selection.profiles.size();
  {
    PortableDocument doc = build_portable_document(kProfilesFormat, selection);
    bytes = write_pretty_document(doc);
  }
  // The dialog may stay open for a long time; from here on just the finished text is needed, so
  // the selection is released first.
  selection = {};
  auto target = TRY(choose_export_path(state, "Export Ostrel profiles", "ostrel.json",
                                       DialogFilter{"Ostrel profiles", {"json"}}, ".ostrel.json", ".json"));
  // A cancelled dialog is a success with the answer null, not an error.
  if (!target) return Json(nullptr);
  TRY_VOID(write_file_atomically(*target, bytes));
  return export_result(*target, count, 0);
}

// Checks the passwords, gathers the profiles and the wanted keys, seals them in a blocking task,
// and only then asks where to save. The arguments come by value so that the password can be moved
// into that task instead of copied.
Result<Json> export_backup(AppState& state, BackupArgs args) {
  if (args.password.view() != args.confirmation.view())
    return fail(new_app_error(ErrorCode::InvalidInput, "The passwords do not match."));
  TRY_VOID(validate_backup_password(args.password.view()));
  ExportSelection selection = TRY(gather_export_data(*state.db, args.selection));
  std::vector<PortableCredential> entries;
  std::unordered_set<Uuid> wanted(args.include_credentials_for.begin(), args.include_credentials_for.end());
  if (!wanted.empty()) {
    for (const auto& p : selection.profiles) {
      // An id in include_credentials_for adds keys only if its profile is also part of the
      // selection and its kind of sign-in uses stored keys. Other ids are passed over without an
      // error.
      if (!wanted.contains(p.id) || !takes_stored_keys(p.auth)) continue;
      // Checked inside the loop so that a backup needing no stored keys works even when there is
      // no credential store.
      if (!state.credentials)
        return fail(new_app_error(ErrorCode::CredentialStore, "The system credential store is unavailable."));
      auto keys = TRY(state.credentials->read(p.id.to_string()));
      // A profile without saved keys is still exported, just without a credential entry. With
      // three profiles selected, keys wanted for two and saved for one, the answer reports 3
      // profiles and 1 credential.
      if (!keys) continue;
      entries.push_back(portable_credential_from_secret(p.id, *keys));
      // The entry now holds what the backup needs, so the copy read from the store is wiped at
      // once rather than at the end of the export.
      wipe_secret_material(*keys);
    }
  }
  // Both counts must be taken before the next statement moves the selection and the entries into
  // the task.
  const std::size_t profiles = selection.profiles.size();
  const std::size_t credentials = entries.size();
  auto sealed = run_blocking([password = std::move(args.password), selection = std::move(selection),
                              entries = std::move(entries)]() mutable {
    return build_backup_task(std::move(password), std::move(selection), std::move(entries));
  });
  // There are two layers of failure: this one means the task itself did not finish, while the TRY
  // below passes on an error that build_backup_task returned.
  if (!sealed) return fail(new_app_error(ErrorCode::Internal, "The backup task failed: " + sealed.error()));
  std::vector<std::uint8_t> bytes = TRY(std::move(*sealed));
  // The password went into the task, and the confirmation is the same text still held here. It is
  // cleared before the dialog starts waiting for the user.
  args.confirmation.clear();
  auto target = TRY(choose_export_path(state, "Save encrypted Ostrel backup", "ostrel.enc",
                                       DialogFilter{"Ostrel encrypted backup", {"enc"}}, ".ostrel.enc", ".enc"));
  if (!target) return Json(nullptr);
  TRY_VOID(write_file_atomically(*target, std::span<const std::uint8_t>(bytes)));
  return export_result(*target, profiles, credentials);
}

// Reads the chosen file and files it in the table under a new token, which the later steps use
// instead of a path. They work from the bytes kept here, so a change to the file on disk after the
// pick has no effect on them.
Result<Json> pick_import_file(AppState& state) {
  auto& table = *state.pending_imports;
  {
    // Old entries are dropped before the dialog opens, in a scope of its own so that the mutex is
    // free while the user chooses.
    std::lock_guard lock(table.m);
    prune_pending_imports(table, std::chrono::steady_clock::now());
  }
  if (!state.dialogs) return fail(dialog_closed_error());
  auto paths = TRY(state.dialogs->pick_paths("Import Ostrel profiles or backup",
                                             {DialogFilter{"Ostrel files", {"json", "enc"}}}));
  if (paths.empty()) return Json(nullptr);
  // The dialog allows several files, but one import handles one file, so the first is taken and
  // the rest are ignored.
  const fs::path& path = paths.front();
  PendingImport entry;
  entry.file_bytes = TRY(read_import_path(path));
  bool encrypted = is_backup_container(entry.file_bytes);
  Uuid token = Uuid::new_v4();
  entry.file_name = path.has_filename() ? utf8_lossy(path.filename().native()) : std::string();
  // A plain file is parsed right away, so a malformed one fails here and never gets an entry. A
  // backup leaves parsed empty, and the later steps take that as the sign that it is still locked.
  if (!encrypted) entry.parsed = TRY(read_import_file(entry.file_bytes, std::nullopt));
  Json out = Json::object();
  out["token"] = token.to_string();
  out["fileName"] = entry.file_name;
  out["encrypted"] = encrypted;
  out["slowToOpen"] = encrypted && profiles::backup_opens_slowly(entry.file_bytes);
  {
    std::lock_guard lock(table.m);
    // The age starts when the entry is stored, so time spent in the dialog or on reading the file
    // does not count against it.
    entry.picked_at = std::chrono::steady_clock::now();
    table.entries.insert_or_assign(token, std::move(entry));
  }
  return out;
}

// The two existing fields are left out entirely, not set to null, when there is no stored profile
// to point at; the declared shape has them as optional.
Json conflict_value(std::string_view type, const Profile* existing) {
  Json c = Json::object();
  c["type"] = std::string(type);
  if (existing) {
    c["existingId"] = existing->id.to_string();
    c["existingName"] = existing->name;
  }
  return c;
}

// Each rule gets its own pass over the stored profiles so that the stronger match wins whatever
// their order. If the first stored profile shares only the name and the second shares the id, the
// answer is "same-id" with the second one.
Json classify_conflict(const PortableProfile& in, const std::vector<Profile>& stored) {
  for (const auto& s : stored)
    if (s.id == in.id) return conflict_value("same-id", &s);
  std::string identity = connection_identity(in.endpoint, in.region, in.auth, in.default_bucket);
  for (const auto& s : stored)
    if (connection_identity(s.endpoint, s.region, s.auth, s.default_bucket) == identity)
      return conflict_value("equivalent", &s);
  // The weakest match ignores the case of ASCII letters, so an incoming "work" clashes with a
  // stored "Work".
  for (const auto& s : stored)
    if (ascii_iequals(s.name, in.name)) return conflict_value("same-name", &s);
  return conflict_value("none", nullptr);
}

// Describes the document for the page without revealing keys: credentials appear only as the two
// flags for each profile. Conflicts are judged against stored profiles alone, so two incoming
// profiles that clash with each other are not marked.
Json build_preview(const Uuid& token, const ParsedImport& parsed, const std::vector<Profile>& stored) {
  const PortableDocument& doc = parsed.document;
  std::unordered_set<Uuid> with_keys;
  for (const auto& c : doc.credentials) with_keys.insert(c.profile_id);
  std::unordered_map<Uuid, std::string> group_names;
  for (const auto& g : doc.groups) group_names[g.id] = g.name;
  Json profiles = Json::array();
  for (const auto& p : doc.profiles) {
    Json x = Json::object();
    x["id"] = p.id.to_string();
    x["name"] = p.name;
    x["region"] = json_write(p.region);
    x["endpoint"] = json_write(p.endpoint);
    x["authType"] = std::string(p.auth.tag());
    // The name comes from whichever sign-in kind carries one: a CLI profile, SSO, or an assumed
    // role whose source is a CLI profile. For other kinds it stays null.
    Json cli = nullptr;
    if (const auto* a = std::get_if<AuthConfig::AwsCliProfile>(&p.auth.kind)) cli = a->profile_name;
    else if (const auto* s = std::get_if<AuthConfig::Sso>(&p.auth.kind)) cli = s->profile_name;
    else if (const auto* r = std::get_if<AuthConfig::AssumeRole>(&p.auth.kind))
      if (const auto* src = std::get_if<AssumeRoleSource::AwsCliProfile>(&r->source.kind)) cli = src->profile_name;
    x["cliProfileName"] = std::move(cli);
    bool has = with_keys.contains(p.id);
    x["hasCredentials"] = has;
    // True only when the profile uses stored keys and the document brings none, so a profile that
    // signs in through SSO has both flags false if no credential came with it.
    x["needsCredentials"] = takes_stored_keys(p.auth) && !has;
    Json group = nullptr;
    // A group id that the document does not define gives a null name instead of failing the
    // preview.
    if (p.group_id)
      if (auto it = group_names.find(*p.group_id); it != group_names.end()) group = it->second;
    x["groupName"] = std::move(group);
    x["conflict"] = classify_conflict(p, stored);
    profiles.push_back(std::move(x));
  }
  Json out = Json::object();
  out["token"] = token.to_string();
  out["kind"] = parsed.encrypted ? "backup" : "profiles";
  out["schemaVersion"] = doc.schema_version;
  out["exportedAt"] = json_write(doc.exported_at);
  out["appVersion"] = doc.app ? Json(doc.app->version) : Json(nullptr);
  out["profiles"] = std::move(profiles);
  out["groupCount"] = doc.groups.size();
  out["favoriteCount"] = doc.favorites.size();
  out["hasPreferences"] = doc.preferences.has_value();
  Json warnings = Json::array();
  for (const auto& w : parsed.warnings) warnings.push_back(w);
  out["warnings"] = std::move(warnings);
  return out;
}

// Unlocks the backup if that has not happened yet, then compares its document with the stored
// profiles. The parsed result is kept in the entry, so a later preview of the same token needs no
// password.
Result<Json> preview_import(AppState& state, const Uuid& token, std::optional<SecretString> password) {
  auto& table = *state.pending_imports;
  std::optional<std::vector<std::uint8_t>> locked_bytes;
  std::shared_ptr<BackupUnlock> unlock;
  {
    std::lock_guard lock(table.m);
    auto it = table.entries.find(token);
    if (it == table.entries.end()) return fail(expired_error());
    if (!it->second.parsed) {
      // The bytes are copied, not moved, so the entry stays whole for another try after a wrong
      // password. The shared unlock state keeps living for this try even if the entry is removed
      // meanwhile.
      locked_bytes = it->second.file_bytes;
      unlock = it->second.unlock;
    }
  }
  if (locked_bytes) {
    if (!password) return fail(new_app_error(ErrorCode::WrongPassword, "Enter the backup password."));
    // This try replaces one still running for the file: that one ends, then this one starts.
    const std::uint64_t mine = ++unlock->generation;
    // With mine = 1 for the first try, a second one raises the generation to 2. The first then
    // sees 2 != 1 through the callback and is told to stop, while the second waits on the running
    // mutex until it has.
    auto job = run_blocking([bytes = std::move(*locked_bytes), password = std::move(password), unlock, mine]() mutable {
      std::lock_guard running(unlock->running);
      auto r = read_import_file(bytes, password, [&] { return unlock->generation.load() != mine; });
      password.reset();
      return r;
    });
    if (!job) return fail(new_app_error(ErrorCode::Internal, "The import task failed: " + job.error()));
    // On failure the entry is left as it was, still locked, so the same token can be tried again
    // with another password.
    ParsedImport parsed = TRY(std::move(*job));
    std::lock_guard lock(table.m);
    // The entry may have been cancelled or pruned during the unlocking. The result is then
    // dropped, and the lookup further down answers with the expired error.
    if (auto it = table.entries.find(token); it != table.entries.end()) it->second.parsed = std::move(parsed);
  }
  password.reset();
  std::vector<Profile> stored;
  {
    // The database lock ends with this block, before the table's mutex is taken again, so the two
    // are not held together.
    DbLock lock = state.db->lock();
    stored = TRY(load_profiles(lock.conn()));
  }
  std::lock_guard lock(table.m);
  // Looked up afresh because the mutex was released in between and an earlier iterator may no
  // longer be valid. It stays held while the preview is built, since that reads the document
  // inside the entry.
  auto it = table.entries.find(token);
  if (it == table.entries.end() || !it->second.parsed) return fail(expired_error());
  return build_preview(token, *it->second.parsed, stored);
}

Json summary_value(const ImportSummary& s) {
  Json ids = Json::array();
  for (const auto& id : s.touched) ids.push_back(id.to_string());
  Json o = Json::object();
  o["imported"] = s.imported;
  o["replaced"] = s.replaced;
  o["merged"] = s.merged;
  o["skipped"] = s.skipped;
  o["credentialsStored"] = s.credentials_stored;
  o["favoritesImported"] = s.favorites_imported;
  o["preferencesImported"] = s.preferences_imported;
  o["profileIds"] = std::move(ids);
  return o;
}

// Takes the entry out of the table, imports under the locks of the profiles concerned, then brings
// clients and settings in line with what was written.
Result<Json> apply_import(AppState& state, const Uuid& token, const std::vector<ImportDecision>& decisions,
                          const ImportOptions& options) {
  // Checked before the entry is taken, so without a credential store the token stays valid.
  if (!state.credentials) return fail(credential_store_unavailable_error());
  auto& table = *state.pending_imports;
  PendingImport entry;
  {
    std::lock_guard lock(table.m);
    auto it = table.entries.find(token);
    if (it == table.entries.end()) return fail(expired_error());
    // Moving the entry out claims the token: a second apply arriving at the same time finds
    // nothing and gets the expired error instead of importing the document twice.
    entry = std::move(it->second);
    table.entries.erase(it);
  }
  if (!entry.parsed) return fail(new_app_error(ErrorCode::InvalidInput, "Unlock the backup before importing."));
  // The profiles whose keys and rows the import may write: no other command of theirs runs meanwhile.
  std::vector<Uuid> profile_ids;
  // A replace or merge touches an existing profile as well, so incoming A onto stored B adds both
  // ids, whereas an import, rename or skip adds only A. An id can occur twice, as when two
  // decisions merge into one target.
  for (const auto& d : decisions) {
    profile_ids.push_back(d.incoming_id);
    if (d.action == ImportAction::Replace || d.action == ImportAction::Merge) profile_ids.push_back(d.target_id);
  }
  // The lambda bounds the lifetime of the profile locks: they cover the import itself and are
  // released before the steps below.
  auto summary = [&] {
    const auto held = state.profile_locks.lock_all(std::move(profile_ids));
    return apply_import_document(*state.db, *state.credentials, entry.parsed->document, decisions, options);
  }();
  // A failed import goes back under the same token with its document still parsed, so the user can
  // change the decisions and retry without the password. picked_at is unchanged, so its age still
  // counts from the pick.
  if (!summary) {
    std::lock_guard lock(table.m);
    table.entries.insert_or_assign(token, std::move(entry));
    return fail(std::move(summary).error());
  }
  // Clients held for these profiles may rest on the endpoint or keys from before the import, so
  // they are invalidated now that the new data is stored.
  for (const auto& id : summary->touched)
    if (state.clients) state.clients->invalidate_client(id);
  if (summary->preferences_imported) {
    std::optional<AppSettings> settings;
    {
      DbLock lock = state.db->lock();
      // The import is already done at this point, so a failure to read the settings back does not
      // turn it into an error; the settings are then just not put into effect here.
      if (auto s = load_settings(lock.conn())) settings = std::move(*s);
    }
    if (settings) put_settings_into_effect(state, *settings);
  }
  return summary_value(*summary);
}

CommandOutcome to_outcome(Result<Json> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return json_answer(std::move(*r));
}

}  // namespace

// The caller must hold the table's mutex, as pick_import_file does. An entry whose age equals
// kPendingImportMaxAge is already removed. The preview and apply steps do not check the age
// themselves, so an old entry remains usable until a prune runs.
void prune_pending_imports(PendingImports& table, std::chrono::steady_clock::time_point now) {
  std::erase_if(table.entries, [&](const auto& kv) {
    if (now - kv.second.picked_at < kPendingImportMaxAge) return false;
    // Raising the generation tells an unlock still running for this file to stop, as its result
    // would have no entry to go to. This needs a non-null unlock in each entry.
    ++kv.second.unlock->generation;
    return true;
  });
}

// One lock covers all the reads, so the profiles, favorites, preferences and groups belong to the
// same state of the database.
Result<ExportSelection> gather_export_data(Database& db, const ExportArgs& args) {
  DbLock lock = db.lock();
  Connection& conn = lock.conn();
  ExportSelection sel;
  sel.profiles = TRY(load_profiles(conn));
  if (args.profile_ids) {
    std::unordered_set<Uuid> wanted(args.profile_ids->begin(), args.profile_ids->end());
    // Ids that are not stored are dropped silently: asking for two profiles of which one was
    // deleted exports the other. Only when none is left does the check below refuse.
    std::erase_if(sel.profiles, [&](const Profile& p) { return !wanted.contains(p.id); });
  }
  if (sel.profiles.empty())
    return fail(new_app_error(ErrorCode::InvalidInput, "Select at least one profile to export."));
  if (args.include_favorites) {
    // Built from the profiles that remain, not from the requested ids, so it also works when no
    // list was given, and a favorite cannot be exported without its profile.
    std::unordered_set<Uuid> ids;
    for (const auto& p : sel.profiles) ids.insert(p.id);
    for (auto& f : TRY(list_favorites(conn)))
      if (ids.contains(f.profile_id))
        sel.favorites.push_back(PortableFavorite{f.profile_id, std::move(f.bucket), std::move(f.prefix), std::move(f.label)});
  }
  if (args.include_preferences) {
    AppSettings s = TRY(load_settings(conn));
    // Just these three parts of the settings travel with an export.
    sel.preferences = PortablePreferences{s.theme, s.transfers, s.ui};
  }
  // The groups are not narrowed to the selection, so groups without an exported profile are
  // included too.
  sel.groups = TRY(load_groups(conn));
  return sel;
}

// Uses the local date in the form YYYY-MM-DD, ten characters and a terminator in the 16-byte
// buffer. The extension comes without its dot, so "ostrel.json" gives a name ending in
// ".ostrel.json".
std::string default_export_file_name(std::string_view extension) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return "ostrel-profiles-" + std::string(date) + "." + std::string(extension);
}

// Makes the name end in full, replacing bare if it is there. With ".ostrel.json" and ".json",
// "work" and "work.json" both become "work.ostrel.json", while "work.txt" becomes
// "work.txt.ostrel.json". The comparison is case-sensitive, so "work.JSON" keeps its ending and
// gains the full one.
fs::path ensure_export_extension(fs::path path, std::string_view full, std::string_view bare) {
  fs::path name = path.filename();
  // A path that ends in a slash, "." or ".." names a directory and has no file name to change. The
  // extension alone is then appended as the name, so "/tmp/" gives "/tmp/.ostrel.json".
  bool has_name = !name.empty() && name != "." && name != "..";
  std::string text = has_name ? utf8_lossy(name.native()) : std::string();
  // This test must come before bare is cut off, because full itself ends in bare:
  // "work.ostrel.json" would otherwise turn into "work.ostrel.ostrel.json".
  if (has_name && text.ends_with(full)) return path;
  std::string stem = text;
  if (stem.ends_with(bare)) stem.resize(stem.size() - bare.size());
  stem += full;
  if (has_name) path.replace_filename(stem);
  else path /= stem;
  return path;
}

namespace {

// The whole request sits under one required key, so the page must send "args" even when it wants
// the defaults; an empty object is enough.
struct ExportProfilesArgs {
  ExportArgs args;
  template <class F>
  void fields(F& f) {
    f("args", args);
  }
};

struct ExportBackupArgs {
  BackupArgs args;
  template <class F>
  void fields(F& f) {
    f("args", args);
  }
};

// The password is absent for a plain file. As an optional PasswordText it goes through the codec
// above rather than Args::secret, so reading it does not wipe the request's text.
struct PreviewImportArgs {
  Uuid token;
  std::optional<PasswordText> password;
  template <class F>
  void fields(F& f) {
    f("token", token);
    f("password", password);
  }
};

struct CancelImportArgs {
  Uuid token;
  template <class F>
  void fields(F& f) {
    f("token", token);
  }
};

// Members are read in this order and the first failure is the one answered. The options object
// itself is required, although its two switches are not.
struct ApplyImportArgs {
  Uuid token;
  std::vector<ImportDecision> decisions;
  ImportOptions options;
  template <class F>
  void fields(F& f) {
    f("token", token);
    f("decisions", decisions);
    f("options", options);
  }
};

// Nullable because both exports answer null when the save dialog or the replace question is
// cancelled. The record's keys must match those that export_result writes.
Json export_result_shape() {
  return shape::nullable(
      shape::record("ExportResult", {{"path", "string"}, {"profiles", "integer"}, {"credentials", "integer"}}));
}

Json picked_import_shape() {
  return shape::nullable(shape::record(
      "PickedImport",
      {{"token", "uuid"}, {"fileName", "string"}, {"encrypted", "boolean"}, {"slowToOpen", "boolean"}}));
}

// Written by hand to mirror build_preview and conflict_value, so a key added or renamed there has
// to be changed here as well for the schema to stay true.
Json import_preview_shape() {
  const Json conflict = shape::record("ImportConflict",
                                      {{"type", shape::enumeration({"none", "same-id", "equivalent", "same-name"})},
                                       {"existingId", shape::optional("uuid")},
                                       {"existingName", shape::optional("string")}});
  const Json profile = shape::record("ProfilePreview", {{"id", "uuid"},
                                                        {"name", "string"},
                                                        {"region", shape::nullable("string")},
                                                        {"endpoint", shape::nullable("string")},
                                                        {"authType", json_shape<AuthConfig>().at("fields").at("type")},
                                                        {"cliProfileName", shape::nullable("string")},
                                                        {"hasCredentials", "boolean"},
                                                        {"needsCredentials", "boolean"},
                                                        {"groupName", shape::nullable("string")},
                                                        {"conflict", conflict}});
  return shape::record("ImportPreview", {{"token", "uuid"},
                                         {"kind", shape::enumeration({"backup", "profiles"})},
                                         {"schemaVersion", "integer"},
                                         {"exportedAt", "time"},
                                         {"appVersion", shape::nullable("string")},
                                         {"profiles", shape::array(profile)},
                                         {"groupCount", "integer"},
                                         {"favoriteCount", "integer"},
                                         {"hasPreferences", "boolean"},
                                         {"warnings", shape::array("string")}});
}

// Mirrors summary_value key by key; profileIds lists the touched profiles, the same ones whose
// clients apply_import invalidates.
Json import_summary_shape() {
  return shape::record("ImportSummary", {{"imported", "integer"},
                                         {"replaced", "integer"},
                                         {"merged", "integer"},
                                         {"skipped", "integer"},
                                         {"credentialsStored", "integer"},
                                         {"favoritesImported", "integer"},
                                         {"preferencesImported", "boolean"},
                                         {"profileIds", shape::array("uuid")}});
}

}  // namespace

// Adds the commands to the table; their order here does not matter, since command_schema sorts by
// name. The table reads the argument struct before a body runs, so the bodies see only arguments
// that passed their codecs.
void register_import_export_commands(CommandTable& table) {
  table.add<ExportProfilesArgs>("export_profiles", export_result_shape(),
                                [](AppState& state, const ExportProfilesArgs& a) {
    return to_outcome(export_profiles(state, a.args));
  });
  // The struct is taken by non-const reference so that the passwords are moved out of it and not
  // copied.
  table.add<ExportBackupArgs>("export_backup", export_result_shape(), [](AppState& state, ExportBackupArgs& a) {
    return to_outcome(export_backup(state, std::move(a.args)));
  });
  table.add("pick_import_file", picked_import_shape(),
            [](AppState& state) { return to_outcome(pick_import_file(state)); });
  table.add<PreviewImportArgs>("preview_import", import_preview_shape(), [](AppState& state, PreviewImportArgs& a) {
    std::optional<SecretString> pw;
    if (a.password) pw = std::move(a.password->value);
    return to_outcome(preview_import(state, a.token, std::move(pw)));
  });
  table.add<CancelImportArgs>("cancel_import", "null", [](AppState& state, const CancelImportArgs& a) {
    // Declared outside the locked block so that the file's bytes and document are destroyed after
    // the mutex is released. An unknown token is no error: the answer is null either way, so
    // cancelling twice is harmless.
    std::optional<PendingImport> removed;
    {
      std::lock_guard lock(state.pending_imports->m);
      auto it = state.pending_imports->entries.find(a.token);
      if (it != state.pending_imports->entries.end()) {
        ++it->second.unlock->generation;  // a derivation still running for the file ends
        removed = std::move(it->second);
        state.pending_imports->entries.erase(it);
      }
    }
    return null_answer();
  });
  table.add<ApplyImportArgs>("apply_import", import_summary_shape(), [](AppState& state, const ApplyImportArgs& a) {
    return to_outcome(apply_import(state, a.token, a.decisions, a.options));
  });
}

}  // namespace ostrel::commands
