/*
 * Reads, updates and applies the application settings, and clears the record of recent activity.
 * Changes are loaded, merged and saved under one database lock; the transfer engine, the shell and
 * the file system are dealt with after it is released. The register function at the end exposes
 * these bodies as commands.
 */
#include "commands/settings.hpp"

#include <filesystem>
#include <system_error>

#include "commands/shell_services.hpp"
#include "platform/runtime/pool.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/recents.hpp"
#include "transfers/control.hpp"

namespace ostrel::commands {

using storage::AppSettings;
using storage::clear_recents;
using storage::Connection;
using storage::DbLock;
using storage::load_settings;
using storage::normalise_settings;
using storage::save_settings;

using core::Result;
using core::Status;

Json settings_to_value(const AppSettings& settings) { return json_write(settings); }

Result<AppSettings> get_settings(AppState& state) {
  DbLock lock = state.db->lock();
  return load_settings(lock.conn());
}

Result<AppSettings> update_settings(AppState& state, AppSettings given) {
  {
    DbLock lock = state.db->lock();
    // Loaded under the same lock as the save, so a default profile or last location set by another
    // command meanwhile is not overwritten with an older value.
    AppSettings stored = TRY(load_settings(lock.conn()));
    // Set by their own commands only; what the page sent for them is dropped.
    given.download_dir = std::move(stored.download_dir);
    given.default_profile_id = stored.default_profile_id;
    given.last_location = std::move(stored.last_location);
    // Normalised before saving, so the values stored, applied and returned are the same.
    normalise_settings(given);
    TRY_VOID(save_settings(lock.conn(), given));
  }
  put_settings_into_effect(state, given);  // outside the database lock
  return given;
}

// Either service may be absent from the state; its part is then skipped and the settings stay
// saved.
void put_settings_into_effect(AppState& state, const AppSettings& settings) {
  if (state.transfers) state.transfers->apply_transfer_settings(settings.transfers);
  if (state.shell) state.shell->apply_theme(to_string(settings.theme));
}

// The database part comes first: if it fails, finished transfers and opened files are left alone.
Status clear_recent_activity(AppState& state) {
  {
    DbLock lock = state.db->lock();
    Connection& conn = lock.conn();
    TRY_VOID(clear_recents(conn));
    AppSettings s = TRY(load_settings(conn));
    s.last_location.reset();
    TRY_VOID(save_settings(conn, s));
  }
  if (state.transfers) state.transfers->clear_finished(true);
  // An empty cache_dir would turn the path into a plain relative "opened", and the removal would
  // hit a folder of that name in the working directory.
  if (!state.cache_dir.empty()) {
    std::filesystem::path opened = state.cache_dir / "opened";
    // Absence and every failure of the removal are ignored.
    (void)run_blocking([opened] {
      std::error_code ec;
      // The error_code overloads report file system failures through `ec` instead of throwing
      // them.
      if (std::filesystem::exists(opened, ec)) std::filesystem::remove_all(opened, ec);
    });
  }
  return {};
}

namespace {

struct UpdateSettingsArgs {
  AppSettings settings;
  template <class F>
  void fields(F& f) {
    f("settings", settings);
  }
};

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.add("get_settings", json_shape<AppSettings>(), [](AppState& state) -> CommandOutcome {
    auto s = get_settings(state);
    if (!s) return std::unexpected(std::move(s).error());
    return json_answer(settings_to_value(*s));
  });
  table.add<UpdateSettingsArgs>("update_settings", json_shape<AppSettings>(),
                                [](AppState& state, UpdateSettingsArgs& a) -> CommandOutcome {
    auto s = update_settings(state, std::move(a.settings));
    if (!s) return std::unexpected(std::move(s).error());
    // Answers with the merged and normalised settings, which can differ from what the page sent.
    return json_answer(settings_to_value(*s));
  });
  table.add("clear_recent_activity", "null", [](AppState& state) -> CommandOutcome {
    auto r = clear_recent_activity(state);
    if (!r) return std::unexpected(std::move(r).error());
    return null_answer();
  });
}

}  // namespace ostrel::commands
