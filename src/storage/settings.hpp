// The user's settings: one record stored whole as compact JSON under the key "app" of table
// `settings`.
//
// Reading is lenient about shape and strict about values: undeclared keys are skipped and
// missing members take their defaults, but one value of the wrong type, a null where none is
// allowed, a number outside 0..4294967295 or an unknown enumeration value makes the whole
// document unreadable. Reading and writing check no ranges; normalise_settings clamps.
//
// Every record has a JsonCodec: read takes a parsed value (command arguments, export files),
// write produces the value whose compact text is the stored document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/base/uuid.hpp"

namespace ostrel::storage {

using core::Result;
using core::Status;

class Connection;

enum class ThemePreference : std::uint8_t { System, Light, Dark };
enum class StartupAction : std::uint8_t { RestoreLastLocation, OpenDefaultProfile, ShowWelcome };
enum class LocalConflictPolicy : std::uint8_t { Ask, Rename, Overwrite, Skip };
enum class RemoteConflictPolicy : std::uint8_t { Ask, Overwrite, Skip };
enum class ViewMode : std::uint8_t { List, Grid };
enum class UpdateChannel : std::uint8_t { Stable };

// JSON string of each value ("system", "restore-last-location", "ask", ...).
std::string_view to_string(ThemePreference v) noexcept;
std::string_view to_string(StartupAction v) noexcept;
std::string_view to_string(LocalConflictPolicy v) noexcept;
std::string_view to_string(RemoteConflictPolicy v) noexcept;
std::string_view to_string(ViewMode v) noexcept;
std::string_view to_string(UpdateChannel v) noexcept;

struct TransferSettings {
  std::uint32_t concurrency = 3;
  std::uint32_t multipart_threshold_mib = 32;
  std::uint32_t part_size_mib = 16;
  std::uint32_t part_concurrency = 4;
  std::uint32_t max_retries = 3;
  LocalConflictPolicy local_conflict = LocalConflictPolicy::Ask;
  RemoteConflictPolicy remote_conflict = RemoteConflictPolicy::Ask;
  bool ignore_system_files = true;
  bool operator==(const TransferSettings&) const = default;
};

struct SecuritySettings {
  std::uint32_t clipboard_clear_secs = 60;
  std::uint32_t presign_default_secs = 3600;
  bool operator==(const SecuritySettings&) const = default;
};

struct UpdateSettings {
  bool auto_check = true;
  UpdateChannel channel = UpdateChannel::Stable;
  bool operator==(const UpdateSettings&) const = default;
};

struct UiSettings {
  ViewMode view_mode = ViewMode::List;
  bool transfer_panel_open = true;
  bool show_storage_class = true;
  bool show_checkboxes = false;
  std::uint32_t sidebar_width = 248;
  bool operator==(const UiSettings&) const = default;
};

// A place in a bucket. profileId and bucket are required when read; prefix defaults to "".
struct Location {
  Uuid profile_id;
  std::string bucket;
  std::string prefix;
  bool operator==(const Location&) const = default;
};

struct AppSettings {
  ThemePreference theme = ThemePreference::System;
  std::string language = "en";
  StartupAction startup = StartupAction::RestoreLastLocation;
  std::uint32_t recent_limit = 20;
  std::optional<std::string> download_dir;
  std::optional<Uuid> default_profile_id;
  TransferSettings transfers;
  SecuritySettings security;
  UpdateSettings updates;
  UiSettings ui;
  std::optional<Location> last_location;
  bool operator==(const AppSettings&) const = default;
};

}  // namespace ostrel::storage

namespace ostrel {

template <>
struct JsonCodec<storage::ThemePreference> {
  static std::expected<storage::ThemePreference, std::string> read(const Json& v);
  static Json write(storage::ThemePreference v);
};
template <>
struct JsonCodec<storage::StartupAction> {
  static std::expected<storage::StartupAction, std::string> read(const Json& v);
  static Json write(storage::StartupAction v);
};
template <>
struct JsonCodec<storage::LocalConflictPolicy> {
  static std::expected<storage::LocalConflictPolicy, std::string> read(const Json& v);
  static Json write(storage::LocalConflictPolicy v);
};
template <>
struct JsonCodec<storage::RemoteConflictPolicy> {
  static std::expected<storage::RemoteConflictPolicy, std::string> read(const Json& v);
  static Json write(storage::RemoteConflictPolicy v);
};
template <>
struct JsonCodec<storage::ViewMode> {
  static std::expected<storage::ViewMode, std::string> read(const Json& v);
  static Json write(storage::ViewMode v);
};
template <>
struct JsonCodec<storage::UpdateChannel> {
  static std::expected<storage::UpdateChannel, std::string> read(const Json& v);
  static Json write(storage::UpdateChannel v);
};
template <>
struct JsonCodec<storage::TransferSettings> {
  static std::expected<storage::TransferSettings, std::string> read(const Json& v);
  static Json write(const storage::TransferSettings& v);  // the eight members in declared order
};
template <>
struct JsonCodec<storage::SecuritySettings> {
  static std::expected<storage::SecuritySettings, std::string> read(const Json& v);
  static Json write(const storage::SecuritySettings& v);
};
template <>
struct JsonCodec<storage::UpdateSettings> {
  static std::expected<storage::UpdateSettings, std::string> read(const Json& v);
  static Json write(const storage::UpdateSettings& v);
};
template <>
struct JsonCodec<storage::UiSettings> {
  static std::expected<storage::UiSettings, std::string> read(const Json& v);
  static Json write(const storage::UiSettings& v);  // the five members in declared order
};
template <>
struct JsonCodec<storage::Location> {
  // {profileId, bucket, prefix}; the `location` argument of record_visit and add_favorite.
  static std::expected<storage::Location, std::string> read(const Json& v);
  static Json write(const storage::Location& v);
};
template <>
struct JsonCodec<storage::AppSettings> {
  // The `settings` argument of update_settings; every key written, absent optionals as null.
  static std::expected<storage::AppSettings, std::string> read(const Json& v);
  static Json write(const storage::AppSettings& v);
};
// As written: every member present.
template <>
struct JsonShape<storage::ThemePreference> {
  static Json shape();
};
template <>
struct JsonShape<storage::StartupAction> {
  static Json shape();
};
template <>
struct JsonShape<storage::LocalConflictPolicy> {
  static Json shape();
};
template <>
struct JsonShape<storage::RemoteConflictPolicy> {
  static Json shape();
};
template <>
struct JsonShape<storage::ViewMode> {
  static Json shape();
};
template <>
struct JsonShape<storage::UpdateChannel> {
  static Json shape();
};
template <>
struct JsonShape<storage::TransferSettings> {
  static Json shape();
};
template <>
struct JsonShape<storage::SecuritySettings> {
  static Json shape();
};
template <>
struct JsonShape<storage::UpdateSettings> {
  static Json shape();
};
template <>
struct JsonShape<storage::UiSettings> {
  static Json shape();
};
template <>
struct JsonShape<storage::Location> {
  static Json shape();
};
template <>
struct JsonShape<storage::AppSettings> {
  static Json shape();
};

}  // namespace ostrel

namespace ostrel::storage {

// Reads a stored document (text): one JSON value, no repeated key, nothing after it.
std::expected<AppSettings, std::string> read_settings_text(std::string_view text);

// The compact JSON text of the record: the stored document and the answer of get_settings.
Result<std::string> settings_to_json(const AppSettings& settings);

// Clamps what update_settings and the import of preferences clamp: language ("en" unless 1 to
// 16 bytes), recentLimit, the transfer numbers, the security numbers and sidebarWidth.
void normalise_settings(AppSettings& settings);

// Repository (the caller holds the database lock).
// No row: the defaults, silently. An unreadable document: the defaults and the warning
// "settings unreadable; using defaults". A database failure (a blob value included): database.
Result<AppSettings> load_settings(Connection& conn);
// Stores the record exactly as given (no normalisation), replacing the row.
Status save_settings(Connection& conn, const AppSettings& settings);

}  // namespace ostrel::storage
