// The download commands: enqueue_downloads (objects queued at once, folders planned page by page
// in the background) and pick_download_folder (grants a download root, optionally the default).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/error.hpp"
#include "platform/base/uuid.hpp"
#include "transfers/job.hpp"
#include "transfers/planning.hpp"

namespace ostrel::commands {

using transfers::LocalConflictAction;
using transfers::RemoteItem;

using core::Result;

// Admits dest_dir through the download roots and hands the selection to the planner; answers the
// batch id before any folder is listed.
Result<Uuid> enqueue_downloads(AppState& state, const Uuid& profile_id, const std::string& bucket,
                               const std::vector<RemoteItem>& items, const std::string& dest_dir,
                               LocalConflictAction conflict);

// The chosen folder resolved and granted as a download root (and stored as the default download
// folder when make_default); none when the chooser was cancelled.
Result<std::optional<std::string>> pick_download_folder(AppState& state, bool make_default);

void register_transfer_download_commands(CommandTable& table);

}  // namespace ostrel::commands
