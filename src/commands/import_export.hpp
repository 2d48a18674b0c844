// The import, export and backup commands:
//   export_profiles   plain profiles file (pretty JSON, no keys) through the save dialog
//   export_backup     password-sealed backup, with the chosen profiles' keys from the keyring
//   pick_import_file  reads a chosen file and keeps it under a new token
//   preview_import    unlocks a backup when needed; answers every incoming profile and its conflict
//   apply_import      keys first, then one database transaction; a failure puts both back
//   cancel_import     forgets a picked file
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/dispatch.hpp"
#include "profiles/import_file.hpp"

namespace ostrel::storage {
class Database;
}  // namespace ostrel::storage

namespace ostrel::commands {

using profiles::ExportSelection;
using profiles::ParsedImport;

using core::Result;

struct AppState;

inline constexpr std::chrono::seconds kPendingImportMaxAge{900};

// The unlocking of one picked backup: one key derivation at a time. A newer try (or a cancel of
// the import) raises `generation`, which ends the running derivation; the newer try waits for
// it on `running` before it starts its own.
struct BackupUnlock {
  std::mutex running;
  std::atomic<std::uint64_t> generation{0};
};

struct PendingImport {
  std::vector<std::uint8_t> file_bytes;  // a backup stays encrypted here
  std::string file_name;
  std::optional<ParsedImport> parsed;    // absent for a backup until a preview unlocks it
  std::chrono::steady_clock::time_point picked_at;
  std::shared_ptr<BackupUnlock> unlock = std::make_shared<BackupUnlock>();
};

// The table of picked files; entries leave it when applied, cancelled, or pruned by a later pick
// once 900 seconds old. Never locked together with the database.
struct PendingImports {
  std::mutex m;
  std::unordered_map<Uuid, PendingImport> entries;
};
// The caller holds `table.m`.
void prune_pending_imports(PendingImports& table, std::chrono::steady_clock::time_point now);

struct ExportArgs {
  std::optional<std::vector<Uuid>> profile_ids;  // absent: every stored profile
  bool include_preferences = false;
  bool include_favorites = false;
};

Result<ExportSelection> gather_export_data(storage::Database& db, const ExportArgs& args);
// "ostrel-profiles-YYYY-MM-DD.<extension>" with the local date.
std::string default_export_file_name(std::string_view extension);
// The path whose file name ends with `full` (".ostrel.json"); a name ending with `bare` (".json")
// has it replaced.
std::filesystem::path ensure_export_extension(std::filesystem::path path, std::string_view full, std::string_view bare);

void register_import_export_commands(CommandTable& table);

}  // namespace ostrel::commands
