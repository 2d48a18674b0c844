/*
 * Turns local paths named by the page into queued uploads and lets the user pick such paths. The
 * two sides meet in state.grants: a picker grants what was chosen there, and enqueue_uploads
 * checks each path against it. After that check the selection is scanned on the blocking pool, and
 * the requests found go to the manager under one new batch id. An error at any step ends the
 * command before something is queued.
 */
#include "commands/transfer_uploads.hpp"

#include "commands/common_args.hpp"
#include "commands/dialogs.hpp"
#include "commands/transfer_queue.hpp"
#include "platform/runtime/pool.hpp"
#include "security/grants.hpp"
#include "commands/state.hpp"
#include "transfers/manager.hpp"

namespace ostrel::commands {

using transfers::RemoteConflictAction;
using transfers::scan_upload_selection;
using transfers::transfers_unavailable_error;
using transfers::UploadScan;

using core::new_app_error;
using core::ErrorCode;
using core::fail;
using core::Result;

using security::PathGrants;

namespace {

// Keeps the order of the input and stops at the first refusal, so the caller gets all paths
// resolved or none.
Result<std::vector<std::filesystem::path>> check_upload_grants(const PathGrants& grants,
                                                                const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> resolved;
  resolved.reserve(paths.size());
  for (const auto& p : paths) resolved.push_back(TRY(grants.check_upload_path(std::filesystem::path(p))));
  return resolved;
}

// The chooser's answer granted for uploads; the resolved paths as text.
Result<std::vector<std::string>> grant_chosen(AppState& state, Result<std::vector<std::filesystem::path>> chosen) {
  // The chooser's own error is passed on unchanged, and nothing is granted.
  if (!chosen) return fail(std::move(chosen).error());
  if (!state.grants) return fail(transfers_unavailable_error());
  return state.grants->grant_paths(*chosen);
}

Json texts_json(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace

Result<EnqueueUploadsResult> enqueue_uploads(AppState& state, const Uuid& profile_id, const std::string& bucket,
                                             const std::string& prefix, const std::vector<std::string>& paths,
                                             RemoteConflictAction conflict) {
  auto manager = TRY(transfer_manager_of(state));
  if (!state.grants) return fail(transfers_unavailable_error());
  auto resolved = TRY(check_upload_grants(*state.grants, paths));
  // Catches only an empty list of paths; a folder with nothing in it is left to the scan.
  if (resolved.empty()) return fail(new_app_error(ErrorCode::InvalidInput, "Nothing to upload."));
  // Read before the scan starts, so the closure carries a plain bool and does not need the manager
  // on the pool.
  const bool ignore_system_files = manager->current_settings().ignore_system_files;
  // The closure owns everything it uses: the paths are moved in and the strings copied, so it
  // holds no reference to the arguments.
  auto scanned = run_blocking([resolved = std::move(resolved), bucket, prefix, conflict, ignore_system_files] {
    return scan_upload_selection(resolved, bucket, prefix, conflict, ignore_system_files);
  });
  // Failure has two layers. The outer one is run_blocking's own text, wrapped here as Internal;
  // the inner one is the scan's AppError, which the next line returns as it is.
  if (!scanned) return fail(new_app_error(ErrorCode::Internal, scanned.error()));
  UploadScan scan = TRY(std::move(*scanned));
  // The stats are taken before the requests are moved out of scan. The id made here goes both to
  // the manager and to the page, which can later name it to cancel_batch.
  EnqueueUploadsResult out{Uuid::new_v4(), scan.stats};
  manager->enqueue_jobs(profile_id, out.batch_id, std::move(scan.requests));
  return out;
}

namespace {

struct EnqueueUploadsArgs : PathsToPrefixArgs {
  RemoteConflictAction conflict = RemoteConflictAction::Overwrite;
  template <class F>
  void fields(F& f) {
    // This fields hides the base's method of the same name, so without the explicit call the
    // inherited members would not be visited.
    PathsToPrefixArgs::fields(f);
    f("conflict", conflict);
  }
};

}  // namespace

void register_transfer_upload_commands(CommandTable& table) {
  // Must stay in step with the object the handler below builds by hand, key for key.
  const Json uploads_answer =
      shape::record("EnqueueUploadsResult", {{"batchId", "uuid"}, {"stats", json_shape<UploadStats>()}});
  table.add<EnqueueUploadsArgs>("enqueue_uploads", uploads_answer,
                                [](AppState& state, const EnqueueUploadsArgs& a) -> CommandOutcome {
    EnqueueUploadsResult r = TRY(enqueue_uploads(state, a.profile_id, a.bucket, a.prefix, a.paths, a.conflict));
    Json o = Json::object();
    o["batchId"] = r.batch_id.to_string();
    o["stats"] = json_write(r.stats);
    return json_answer(std::move(o));
  });
  table.add("pick_upload_files", shape::array("string"), [](AppState& state) -> CommandOutcome {
    if (!state.dialogs) return std::unexpected(dialog_closed_error());
    // The page receives the texts returned by grant_paths, not the chooser's own paths.
    auto granted = TRY(grant_chosen(state, state.dialogs->pick_paths("Choose files to upload", {})));
    return json_answer(texts_json(granted));
  });
  table.add("pick_upload_folders", shape::array("string"), [](AppState& state) -> CommandOutcome {
    if (!state.dialogs) return std::unexpected(dialog_closed_error());
    auto granted = TRY(grant_chosen(state, state.dialogs->pick_folders("Choose folders to upload", true)));
    return json_answer(texts_json(granted));
  });
}

}  // namespace ostrel::commands
