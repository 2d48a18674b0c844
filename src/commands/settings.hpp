// The settings commands: get_settings, update_settings, clear_recent_activity.
#pragma once

#include "commands/dispatch.hpp"
#include "core/json.hpp"
#include "storage/settings.hpp"

namespace ostrel::commands {

using storage::AppSettings;

using core::Result;
using core::Status;

void register_settings_commands(CommandTable& table);

// The command answer of a settings record: the same JSON the store holds.
Json settings_to_value(const AppSettings& settings);

// Bodies, callable without the dispatcher.
Result<AppSettings> get_settings(AppState& state);
// Saves the given record normalised, keeping the stored downloadDir, defaultProfileId and
// lastLocation; then pushes the transfer settings to the transfer manager and applies the theme.
Result<AppSettings> update_settings(AppState& state, AppSettings given);
// Pushes the transfer settings to the transfer manager and applies the theme (without the
// database lock held): what update_settings and an import of preferences do after saving.
void put_settings_into_effect(AppState& state, const AppSettings& settings);
// Deletes every recent visit and the last location, clears finished transfers (failed included)
// and removes the cache's "opened" folder.
Status clear_recent_activity(AppState& state);

}  // namespace ostrel::commands
