#include "commands/transfer_downloads.hpp"

#include "commands/dialogs.hpp"
#include "commands/transfer_queue.hpp"
#include "security/grants.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "transfers/manager.hpp"

namespace ostrel::commands {

using transfers::LocalConflictAction;
using transfers::prepare_download_batch;
using transfers::RemoteItem;
using transfers::transfers_unavailable_error;

using storage::AppSettings;
using storage::DbLock;
using storage::load_settings;
using storage::save_settings;

using core::fail;
using core::Result;

using security::path_text;

Result<Uuid> enqueue_downloads(AppState& state, const Uuid& profile_id, const std::string& bucket,
                               const std::vector<RemoteItem>& items, const std::string& dest_dir,
                               LocalConflictAction conflict) {
  auto manager = TRY(transfer_manager_of(state));
  if (!state.grants) return fail(transfers_unavailable_error());
  const std::filesystem::path dest = TRY(state.grants->check_download_path(std::filesystem::path(dest_dir)));
  return prepare_download_batch(manager, profile_id, bucket, items, dest, conflict);
}

Result<std::optional<std::string>> pick_download_folder(AppState& state, bool make_default) {
  if (!state.dialogs) return fail(dialog_closed_error());
  auto chosen = TRY(state.dialogs->pick_folders("Choose a download folder", false));
  if (chosen.empty()) return std::optional<std::string>{};
  if (!state.grants) return fail(transfers_unavailable_error());
  const std::filesystem::path folder = TRY(state.grants->grant_download_folder(chosen.front()));
  const std::string text = path_text(folder);
  if (make_default) {
    if (!state.db) return fail(database_not_open_error());
    DbLock lock = state.db->lock();
    AppSettings settings = TRY(load_settings(lock.conn()));
    settings.download_dir = text;
    TRY_VOID(save_settings(lock.conn(), settings));
  }
  return text;
}

void register_transfer_download_commands(CommandTable& table) {
  table.add("enqueue_downloads", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid profile_id = TRY(args.required<Uuid>("profileId"));
    const std::string bucket = TRY(args.required<std::string>("bucket"));
    const auto items = TRY(args.required<std::vector<RemoteItem>>("items"));
    const std::string dest_dir = TRY(args.required<std::string>("destDir"));
    const LocalConflictAction conflict = TRY(args.required<LocalConflictAction>("conflict"));
    const Uuid batch = TRY(enqueue_downloads(state, profile_id, bucket, items, dest_dir, conflict));
    return json_answer(Json(batch.to_string()));
  });
  table.add("pick_download_folder", [](AppState& state, const Args& args) -> CommandOutcome {
    const bool make_default = TRY(args.required<bool>("makeDefault"));
    const auto folder = TRY(pick_download_folder(state, make_default));
    return json_answer(json_write(folder));
  });
}

}  // namespace ostrel::commands
