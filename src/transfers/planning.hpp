// Turning a remote selection into jobs: downloads of objects and folders, and server-side copies,
// moves and renames. Selected objects become jobs at once; selected folders are listed page by
// page by one background task per batch, and each page's jobs are queued as soon as it is mapped.
//
// A planning task holds the shared manager and its batch's planning token. Pages are queued with
// enqueue_planned, so once the batch was cancelled nothing more of it is queued. Failures reach
// the page as one notice of the batch; a cancelled batch leaves none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/base/uuid.hpp"
#include "platform/runtime/cancel.hpp"
#include "transfers/job.hpp"

namespace ostrel::transfers {

using core::Result;

class TransferManager;

// One selected remote entry; a key ending in "/" is a folder.
struct RemoteItem {
  std::string key;
  std::uint64_t size = 0;
  bool operator==(const RemoteItem&) const = default;
};

}  // namespace ostrel::transfers

namespace ostrel {

// An object {key, size?} or an array [key, size?]; size defaults to 0.
template <>
struct JsonCodec<transfers::RemoteItem> {
  static std::expected<transfers::RemoteItem, std::string> read(const Json& v);
};
template <>
struct JsonShape<transfers::RemoteItem> {
  static Json shape() { return shape::record("RemoteItem", {{"key", "string"}, {"size", shape::optional("integer")}}); }
};

}  // namespace ostrel

namespace ostrel::transfers {

// ---- downloads ---------------------------------------------------------------------------------

JobRequest download_job_request(const std::string& bucket, const std::string& key, std::uint64_t size,
                                const std::filesystem::path& target, LocalConflictAction conflict);

// What the planning task of a download batch works on.
struct DownloadPlan {
  Uuid profile_id;
  std::string bucket;
  std::vector<std::string> folders;  // selected folder keys, in selection order
  std::filesystem::path dest;        // the resolved destination folder
  LocalConflictAction conflict = LocalConflictAction::Rename;
  Uuid batch_id;
  CancelToken token;  // from begin_planning
};

// Lists every folder below its key and queues the downloads page by page; each key keeps the
// selected folder's own name below dest (its parent prefix removed). A listed key outside the
// folder is passed over; a truncated page without a continuation token ends the folder. Ends with
// end_planning; a stop is logged and, unless cancelled, recorded as the batch's notice. Blocking.
void plan_download_batch(const std::shared_ptr<TransferManager>& manager, DownloadPlan plan);

// Selected objects become downloads into dest (their last segment only) and are queued at once;
// selected folders are planned by a task of their own. The batch id is answered before any
// folder is listed. A key refused by validate_key or a name that cannot be mapped fails the call
// and nothing is queued. `dest` is already resolved and admitted.
Result<Uuid> prepare_download_batch(const std::shared_ptr<TransferManager>& manager, const Uuid& profile_id,
                                    const std::string& bucket, const std::vector<RemoteItem>& items,
                                    const std::filesystem::path& dest, LocalConflictAction conflict);

// ---- copies, moves and renames -------------------------------------------------------------------

struct CopyBatchRequest {
  std::string src_bucket;
  std::vector<RemoteItem> items;
  std::string dst_bucket;
  std::string dst_prefix;
  std::optional<std::string> rename_to;  // the whole destination key of a rename
  Uuid profile_id;
  bool move = false;
  RemoteConflictAction conflict = RemoteConflictAction::Overwrite;
  bool confirm_cross_bucket = false;
};

// One selected folder and the folder key it goes to (folder form).
struct FolderCopy {
  std::string src_prefix;
  std::string dst_prefix;
};

JobRequest copy_job_request(const CopyBatchRequest& request, const std::string& src_key, std::string dst_key,
                            std::uint64_t size);

// Checks the request (first failure answered, nothing queued), queues the selected objects,
// starts the folder planning task when folders were selected and answers the batch id. Never
// waits on the network.
Result<Uuid> prepare_copy_batch(const std::shared_ptr<TransferManager>& manager, CopyBatchRequest request);

// Lists each folder (no delimiter) and queues one copy or move per object, rebased onto the
// folder's destination. A listed key outside the folder or a destination key refused by
// validate_key stops the planning after the page's other jobs are queued. Blocking.
void plan_copy_batch(const std::shared_ptr<TransferManager>& manager, const CancelToken& token, const Uuid& batch_id,
                     const CopyBatchRequest& request, const std::vector<FolderCopy>& folders);

}  // namespace ostrel::transfers
