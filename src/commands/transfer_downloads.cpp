/*
 * Starts downloads into a local folder and lets the user choose such a folder. The two commands
 * meet in the path grants: pick_download_folder grants the chosen folder as a download root, and
 * enqueue_downloads has its destination checked against the grants before anything is planned.
 */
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
  // The planner gets the path returned by the check, not the text sent by the page.
  const std::filesystem::path dest = TRY(state.grants->check_download_path(std::filesystem::path(dest_dir)));
  return prepare_download_batch(manager, profile_id, bucket, items, dest, conflict);
}

// The chooser runs before the database is locked, so an open dialog does not hold up other users
// of the database.
Result<std::optional<std::string>> pick_download_folder(AppState& state, bool make_default) {
  if (!state.dialogs) return fail(dialog_closed_error());
  auto chosen = TRY(state.dialogs->pick_folders("Choose a download folder", false));
  // A cancelled chooser ends here as a success without a value; nothing is granted or saved.
  if (chosen.empty()) return std::optional<std::string>{};
  if (!state.grants) return fail(transfers_unavailable_error());
  const std::filesystem::path folder = TRY(state.grants->grant_download_folder(chosen.front()));
  // Taken from the granted folder, so the saved default and the answer name the same path as the
  // grant.
  const std::string text = path_text(folder);
  if (make_default) {
    if (!state.db) return fail(database_not_open_error());
    // The lock is held from load to save, so no other holder can change the settings in between.
    // The whole record is loaded first because save_settings takes a whole record, and the other
    // settings must keep their values.
    DbLock lock = state.db->lock();
    AppSettings settings = TRY(load_settings(lock.conn()));
    settings.download_dir = text;
    TRY_VOID(save_settings(lock.conn(), settings));
  }
  return text;
}

namespace {

struct EnqueueDownloadsArgs {
  Uuid profile_id;
  std::string bucket;
  std::vector<RemoteItem> items;
  std::string dest_dir;
  LocalConflictAction conflict = LocalConflictAction::Rename;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("items", items);
    f("destDir", dest_dir);
    f("conflict", conflict);
  }
};

struct PickDownloadFolderArgs {
  bool make_default = false;
  template <class F>
  void fields(F& f) {
    f("makeDefault", make_default);
  }
};

}  // namespace

void register_transfer_download_commands(CommandTable& table) {
  table.add<EnqueueDownloadsArgs>("enqueue_downloads", "uuid",
                                  [](AppState& state, const EnqueueDownloadsArgs& a) -> CommandOutcome {
    const Uuid batch = TRY(enqueue_downloads(state, a.profile_id, a.bucket, a.items, a.dest_dir, a.conflict));
    return json_answer(Json(batch.to_string()));
  });
  // The answer is nullable so that the page can tell a cancelled chooser from a failure.
  table.add<PickDownloadFolderArgs>("pick_download_folder", shape::nullable("string"),
                                    [](AppState& state, const PickDownloadFolderArgs& a) -> CommandOutcome {
    const auto folder = TRY(pick_download_folder(state, a.make_default));
    return json_answer(json_write(folder));
  });
}

}  // namespace ostrel::commands
