/*
 * Turns the application settings into one JSON text, kept under the key "app" of the settings
 * table, and back. Loading runs from the row through the text parser to the AppSettings codec,
 * which hands nested records and enums to their own codecs; saving runs the same way in reverse.
 * Reading starts from the defaults and replaces what the text holds, so shorter texts still load.
 * Neither loading nor saving limits the numbers: a caller that needs them in range calls
 * normalise_settings itself.
 */
#include "storage/settings.hpp"

#include <algorithm>
#include <array>

#include "core/logging.hpp"
#include "storage/db.hpp"
#include "core/record_json.hpp"

namespace ostrel::storage {

using core::fail;
using core::invalid_data_error;
using core::log_warn;
using core::Result;
using core::Status;

namespace {

using namespace core::record_json;

// The name tables serve both directions, so each position must equal the value of its enumerator:
// "dark" at index 2 belongs to the enumerator with value 2. Reordering a table alone changes what
// a stored name means.
constexpr std::array<std::string_view, 3> kThemes = {"system", "light", "dark"};
constexpr std::array<std::string_view, 3> kStartups = {"restore-last-location",
                                                       "open-default-profile", "show-welcome"};
// The local and remote tables number the same names differently, because only the local one has
// "rename": "overwrite" is 2 here and 1 below. A policy of one kind must not be cast to the other.
constexpr std::array<std::string_view, 4> kLocalConflicts = {"ask", "rename", "overwrite", "skip"};
constexpr std::array<std::string_view, 3> kRemoteConflicts = {"ask", "overwrite", "skip"};
constexpr std::array<std::string_view, 2> kViewModes = {"list", "grid"};
constexpr std::array<std::string_view, 1> kChannels = {"stable"};

// Takes all three as uint32 so that plain int literals convert; std::clamp alone needs one common
// type. lo must not exceed hi.
std::uint32_t clamp_u32(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  return std::clamp(v, lo, hi);
}

}  // namespace

// The value indexes the table with no range check, so it must be a declared enumerator. The views
// point at string literals and stay valid for the whole run.
std::string_view to_string(ThemePreference v) noexcept { return kThemes[static_cast<int>(v)]; }
std::string_view to_string(StartupAction v) noexcept { return kStartups[static_cast<int>(v)]; }
std::string_view to_string(LocalConflictPolicy v) noexcept {
  return kLocalConflicts[static_cast<int>(v)];
}
std::string_view to_string(RemoteConflictPolicy v) noexcept {
  return kRemoteConflicts[static_cast<int>(v)];
}
std::string_view to_string(ViewMode v) noexcept { return kViewModes[static_cast<int>(v)]; }
std::string_view to_string(UpdateChannel v) noexcept { return kChannels[static_cast<int>(v)]; }

}  // namespace ostrel::storage

namespace ostrel {

using core::record_json::expect_object;
using core::record_json::missing_field;
using core::record_json::read_enum;
using core::record_json::read_into;
using core::record_json::write_enum;
using storage::kChannels;
using storage::kLocalConflicts;
using storage::kRemoteConflicts;
using storage::kStartups;
using storage::kThemes;
using storage::kViewModes;
using storage::LocalConflictPolicy;
using storage::RemoteConflictPolicy;
using storage::StartupAction;
using storage::ThemePreference;
using storage::UpdateChannel;
using storage::ViewMode;

// One table feeds the reader, the writer and the shape of an enum, which keeps the three in step.
// A new enum needs its name table, the using lines above and one use of this macro.
#define OSTREL_ENUM_CODEC(Type, names)                                              \
  std::expected<Type, std::string> JsonCodec<Type>::read(const Json& v) {           \
    return read_enum<Type>(v, names);                                               \
  }                                                                                 \
  Json JsonCodec<Type>::write(Type v) { return write_enum(v, names); }            \
  Json JsonShape<Type>::shape() { return shape::enumeration(names); }

OSTREL_ENUM_CODEC(ThemePreference, kThemes)
OSTREL_ENUM_CODEC(StartupAction, kStartups)
OSTREL_ENUM_CODEC(LocalConflictPolicy, kLocalConflicts)
OSTREL_ENUM_CODEC(RemoteConflictPolicy, kRemoteConflicts)
OSTREL_ENUM_CODEC(ViewMode, kViewModes)
OSTREL_ENUM_CODEC(UpdateChannel, kChannels)

#undef OSTREL_ENUM_CODEC

// ---- TransferSettings ----

using storage::AppSettings;
using storage::Location;
using storage::SecuritySettings;
using storage::TransferSettings;
using storage::UiSettings;
using storage::UpdateSettings;

// Keys may come in any order and unknown ones are ignored. The first value that does not convert
// ends the read, so no half-filled record is returned.
std::expected<TransferSettings, std::string> JsonCodec<TransferSettings>::read(const Json& v) {
  TRY_VOID(expect_object(v, "TransferSettings"));
  // Absent keys keep the member defaults. Numbers are taken as they are: a partSizeMib of 1 stays
  // 1 until normalise_settings raises it to 5.
  TransferSettings out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& x = it.value();
    if (k == "concurrency") TRY_VOID(read_into(k, x, out.concurrency));
    else if (k == "multipartThresholdMib") TRY_VOID(read_into(k, x, out.multipart_threshold_mib));
    else if (k == "partSizeMib") TRY_VOID(read_into(k, x, out.part_size_mib));
    else if (k == "partConcurrency") TRY_VOID(read_into(k, x, out.part_concurrency));
    else if (k == "maxRetries") TRY_VOID(read_into(k, x, out.max_retries));
    else if (k == "localConflict") TRY_VOID(read_into(k, x, out.local_conflict));
    else if (k == "remoteConflict") TRY_VOID(read_into(k, x, out.remote_conflict));
    else if (k == "ignoreSystemFiles") TRY_VOID(read_into(k, x, out.ignore_system_files));
  }
  return out;
}

// Writes every key, defaults too, so a later change of a default does not alter settings already
// stored.
Json JsonCodec<TransferSettings>::write(const TransferSettings& v) {
  Json o = Json::object();
  o["concurrency"] = v.concurrency;
  o["multipartThresholdMib"] = v.multipart_threshold_mib;
  o["partSizeMib"] = v.part_size_mib;
  o["partConcurrency"] = v.part_concurrency;
  o["maxRetries"] = v.max_retries;
  o["localConflict"] = json_write(v.local_conflict);
  o["remoteConflict"] = json_write(v.remote_conflict);
  o["ignoreSystemFiles"] = v.ignore_system_files;
  return o;
}

// ---- SecuritySettings ----

std::expected<SecuritySettings, std::string> JsonCodec<SecuritySettings>::read(const Json& v) {
  TRY_VOID(expect_object(v, "SecuritySettings"));
  SecuritySettings out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "clipboardClearSecs") TRY_VOID(read_into(k, it.value(), out.clipboard_clear_secs));
    else if (k == "presignDefaultSecs")
      TRY_VOID(read_into(k, it.value(), out.presign_default_secs));
  }
  return out;
}

Json JsonCodec<SecuritySettings>::write(const SecuritySettings& v) {
  Json o = Json::object();
  o["clipboardClearSecs"] = v.clipboard_clear_secs;
  o["presignDefaultSecs"] = v.presign_default_secs;
  return o;
}

// ---- UpdateSettings ----

std::expected<UpdateSettings, std::string> JsonCodec<UpdateSettings>::read(const Json& v) {
  TRY_VOID(expect_object(v, "UpdateSettings"));
  UpdateSettings out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "autoCheck") TRY_VOID(read_into(k, it.value(), out.auto_check));
    else if (k == "channel") TRY_VOID(read_into(k, it.value(), out.channel));
  }
  return out;
}

Json JsonCodec<UpdateSettings>::write(const UpdateSettings& v) {
  Json o = Json::object();
  o["autoCheck"] = v.auto_check;
  o["channel"] = json_write(v.channel);
  return o;
}

// ---- UiSettings ----

std::expected<UiSettings, std::string> JsonCodec<UiSettings>::read(const Json& v) {
  TRY_VOID(expect_object(v, "UiSettings"));
  UiSettings out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& x = it.value();
    if (k == "viewMode") TRY_VOID(read_into(k, x, out.view_mode));
    else if (k == "transferPanelOpen") TRY_VOID(read_into(k, x, out.transfer_panel_open));
    else if (k == "showStorageClass") TRY_VOID(read_into(k, x, out.show_storage_class));
    else if (k == "showCheckboxes") TRY_VOID(read_into(k, x, out.show_checkboxes));
    else if (k == "sidebarWidth") TRY_VOID(read_into(k, x, out.sidebar_width));
  }
  return out;
}

Json JsonCodec<UiSettings>::write(const UiSettings& v) {
  Json o = Json::object();
  o["viewMode"] = json_write(v.view_mode);
  o["transferPanelOpen"] = v.transfer_panel_open;
  o["showStorageClass"] = v.show_storage_class;
  o["showCheckboxes"] = v.show_checkboxes;
  // Written as held: the limits 180 to 480 apply only where normalise_settings was called.
  o["sidebarWidth"] = v.sidebar_width;
  return o;
}

// ---- Location ----

std::expected<Location, std::string> JsonCodec<Location>::read(const Json& v) {
  TRY_VOID(expect_object(v, "Location"));
  Location out;
  // Profile and bucket have no usable default, so their presence is tracked; an absent prefix
  // simply stays as built. A Location therefore fails where the settings records above would fall
  // back.
  bool have_profile = false, have_bucket = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& x = it.value();
    if (k == "profileId") {
      TRY_VOID(read_into(k, x, out.profile_id));
      have_profile = true;
    } else if (k == "bucket") {
      TRY_VOID(read_into(k, x, out.bucket));
      have_bucket = true;
    } else if (k == "prefix") {
      TRY_VOID(read_into(k, x, out.prefix));
    }
  }
  // Checked after the loop because key order is free; with both missing, profileId is the one
  // named.
  if (!have_profile) return std::unexpected(missing_field("profileId"));
  if (!have_bucket) return std::unexpected(missing_field("bucket"));
  return out;
}

Json JsonCodec<Location>::write(const Location& v) {
  Json o = Json::object();
  o["profileId"] = json_write(v.profile_id);
  o["bucket"] = v.bucket;
  o["prefix"] = v.prefix;
  return o;
}

// ---- AppSettings ----

std::expected<AppSettings, std::string> JsonCodec<AppSettings>::read(const Json& v) {
  TRY_VOID(expect_object(v, "AppSettings"));
  // Nested records are read by their own codecs, and a failure in one fails the whole document: a
  // lastLocation without a bucket makes load_settings answer defaults for everything, theme
  // included.
  AppSettings out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& x = it.value();
    if (k == "theme") TRY_VOID(read_into(k, x, out.theme));
    else if (k == "language") TRY_VOID(read_into(k, x, out.language));
    else if (k == "startup") TRY_VOID(read_into(k, x, out.startup));
    else if (k == "recentLimit") TRY_VOID(read_into(k, x, out.recent_limit));
    else if (k == "downloadDir") TRY_VOID(read_into(k, x, out.download_dir));
    else if (k == "defaultProfileId") TRY_VOID(read_into(k, x, out.default_profile_id));
    else if (k == "transfers") TRY_VOID(read_into(k, x, out.transfers));
    else if (k == "security") TRY_VOID(read_into(k, x, out.security));
    else if (k == "updates") TRY_VOID(read_into(k, x, out.updates));
    else if (k == "ui") TRY_VOID(read_into(k, x, out.ui));
    else if (k == "lastLocation") TRY_VOID(read_into(k, x, out.last_location));
  }
  return out;
}

// The shapes repeat the key names by hand; a new field needs the struct member, read, write and
// this list changed together. The integer ranges of normalise_settings are not part of the shape.
Json JsonShape<TransferSettings>::shape() {
  return shape::record("TransferSettings", {{"concurrency", "integer"},
                                            {"multipartThresholdMib", "integer"},
                                            {"partSizeMib", "integer"},
                                            {"partConcurrency", "integer"},
                                            {"maxRetries", "integer"},
                                            {"localConflict", json_shape<LocalConflictPolicy>()},
                                            {"remoteConflict", json_shape<RemoteConflictPolicy>()},
                                            {"ignoreSystemFiles", "boolean"}});
}

Json JsonShape<SecuritySettings>::shape() {
  return shape::record("SecuritySettings", {{"clipboardClearSecs", "integer"}, {"presignDefaultSecs", "integer"}});
}

Json JsonShape<UpdateSettings>::shape() {
  return shape::record("UpdateSettings", {{"autoCheck", "boolean"}, {"channel", json_shape<UpdateChannel>()}});
}

Json JsonShape<UiSettings>::shape() {
  return shape::record("UiSettings", {{"viewMode", json_shape<ViewMode>()},
                                      {"transferPanelOpen", "boolean"},
                                      {"showStorageClass", "boolean"},
                                      {"showCheckboxes", "boolean"},
                                      {"sidebarWidth", "integer"}});
}

Json JsonShape<Location>::shape() {
  return shape::record("SavedLocation", {{"profileId", "uuid"}, {"bucket", "string"}, {"prefix", "string"}});
}

// Nested shapes come from json_shape, so a change in a sub-record's shape shows up here without an
// edit. The three nullable entries are the ones that can be unset.
Json JsonShape<AppSettings>::shape() {
  return shape::record("AppSettings", {{"theme", json_shape<ThemePreference>()},
                                       {"language", "string"},
                                       {"startup", json_shape<StartupAction>()},
                                       {"recentLimit", "integer"},
                                       {"downloadDir", shape::nullable("string")},
                                       {"defaultProfileId", shape::nullable("uuid")},
                                       {"transfers", json_shape<TransferSettings>()},
                                       {"security", json_shape<SecuritySettings>()},
                                       {"updates", json_shape<UpdateSettings>()},
                                       {"ui", json_shape<UiSettings>()},
                                       {"lastLocation", shape::nullable(json_shape<Location>())}});
}

Json JsonCodec<AppSettings>::write(const AppSettings& v) {
  Json o = Json::object();
  o["theme"] = json_write(v.theme);
  o["language"] = v.language;
  o["startup"] = json_write(v.startup);
  o["recentLimit"] = v.recent_limit;
  o["downloadDir"] = json_write(v.download_dir);
  o["defaultProfileId"] = json_write(v.default_profile_id);
  o["transfers"] = json_write(v.transfers);
  o["security"] = json_write(v.security);
  o["updates"] = json_write(v.updates);
  o["ui"] = json_write(v.ui);
  o["lastLocation"] = json_write(v.last_location);
  return o;
}

}  // namespace ostrel

namespace ostrel::storage {

// Parse errors and codec errors both leave as plain text, so their type does not tell a caller
// which step failed. No range is applied here.
std::expected<AppSettings, std::string> read_settings_text(std::string_view text) {
  auto v = TRY(parse_record_text(text));
  return JsonCodec<AppSettings>::read(v);
}

// Serialising can throw; the catch turns this into an error value, so callers need no try block of
// their own.
Result<std::string> settings_to_json(const AppSettings& settings) {
  try {
    return json_write(settings).dump();
  } catch (const std::exception& e) {
    return fail(invalid_data_error(e.what()));
  }
}

// Forces each limited field into its range without reporting a change; a second call changes
// nothing. Fields with only an upper bound may be 0: recent_limit, max_retries and
// clipboard_clear_secs.
void normalise_settings(AppSettings& s) {
  // size() counts bytes. A longer text is replaced, not cut: 16 bytes stay, 17 become "en".
  if (s.language.empty() || s.language.size() > 16) s.language = "en";
  s.recent_limit = std::min<std::uint32_t>(s.recent_limit, 100);
  auto& t = s.transfers;
  t.concurrency = clamp_u32(t.concurrency, 1, 16);
  // Threshold and part size are limited separately, with no tie between them: a threshold of 5
  // with a part size of 512 is left alone.
  t.multipart_threshold_mib = clamp_u32(t.multipart_threshold_mib, 5, 5120);
  t.part_size_mib = clamp_u32(t.part_size_mib, 5, 512);
  t.part_concurrency = clamp_u32(t.part_concurrency, 1, 16);
  t.max_retries = std::min<std::uint32_t>(t.max_retries, 10);
  s.security.clipboard_clear_secs = std::min<std::uint32_t>(s.security.clipboard_clear_secs, 3600);
  // 30 becomes 60 and 700000 becomes 604800, which is seven days in seconds.
  s.security.presign_default_secs = clamp_u32(s.security.presign_default_secs, 60, 604800);
  s.ui.sidebar_width = clamp_u32(s.ui.sidebar_width, 180, 480);
}

// Tells three cases apart: no row yet gives defaults, text that does not parse gives defaults and
// a warning, and a database failure is returned as an error.
Result<AppSettings> load_settings(Connection& conn) {
  auto st = TRY(Statement::prepare(conn, "SELECT value FROM settings WHERE key = ?1"));
  TRY_VOID(st.bind_text(1, "app"));
  bool row = TRY(st.step());
  if (!row) return AppSettings{};
  std::string text = TRY(st.column_text(0));
  auto r = read_settings_text(text);
  if (!r) {
    log_warn("ostrel_lib::storage::repo", "settings unreadable; using defaults", {{"error", r.error()}});
    // The stored text is left as it is; the next save_settings replaces it.
    return AppSettings{};
  }
  return std::move(*r);
}

Status save_settings(Connection& conn, const AppSettings& settings) {
  // Made before the statement is prepared, so settings that cannot be serialised leave the stored
  // row untouched.
  std::string text = TRY(settings_to_json(settings));
  // The whole record is one row, so a save replaces every setting. To change a few, load, edit and
  // save within one transaction, as apply_import_transaction does.
  auto st = TRY(Statement::prepare(
      conn,
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value"));
  TRY_VOID(st.bind_text(1, "app"));
  TRY_VOID(st.bind_text(2, text));
  return st.run();
}

}  // namespace ostrel::storage
