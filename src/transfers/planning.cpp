/*
 * Turns a selection of remote objects and folders into download, copy or move jobs. The two
 * prepare functions check the whole selection before queueing, so a refused item leaves nothing
 * queued, then queue the single objects and answer a batch id. For folders they first register
 * planning, and the resulting token goes to a spawned task that lists each folder and queues its
 * jobs page by page. One shared page loop does the listing, while a mapping function per job kind
 * turns entries into requests. Planning is ended by that task, or by enqueue_selected when the
 * batch was cancelled early.
 */
#include "transfers/planning.hpp"

#include "aws/errors.hpp"
#include "model/keys.hpp"
#include "aws/objects.hpp"
#include "core/logging.hpp"
#include "platform/base/utf8.hpp"
#include "platform/runtime/pool.hpp"
#include "security/grants.hpp"
#include "transfers/local_paths.hpp"
#include "transfers/manager.hpp"

namespace ostrel::transfers {

using model::key_name;
using model::parent_prefix;
using model::prefix_folder_form;
using model::validate_key;

using core::new_app_error;
using core::AppError;
using core::debug_app_error;
using core::ErrorCode;
using core::fail;
using core::json_invalid_type;
using core::log_warn;
using core::Result;

using aws::cancelled_error;
using aws::ObjectEntry;
using aws::PageTaken;
using aws::S3Handle;
using aws::to_object_entry;
using aws::walk_prefix;


using security::path_text;

namespace {

AppError invalid(std::string text) { return new_app_error(ErrorCode::InvalidInput, std::move(text)); }

// A key that is not valid UTF-8 can be neither shown nor named in a record: it is left out, as
// the listing leaves it out.
void drop_non_utf8_keys(s3::ListObjectsV2Response& page, const std::string& bucket) {
  const std::size_t before = page.contents.size();
  // An entry without a key is not erased here; it goes on to to_object_entry with the rest of the
  // page.
  std::erase_if(page.contents, [](const s3::ObjectSummary& o) { return o.key && !utf8_valid(*o.key); });
  if (page.contents.size() == before) return;
  log_warn("ostrel_lib::transfers::planning", "listed keys that are not valid UTF-8 were left out",
           {{"count", std::to_string(before - page.contents.size())}, {"bucket", bucket}});
}

// Lists every page below `prefix` (aws::walk_prefix) and queues each page's jobs before the next
// is requested. map(entry, requests) adds an entry's job or answers the failure that stops the
// planning once the page's other jobs are queued (a later failure on the page replaces an earlier
// one). The jobs queued are what the walk's guard counts, so a page of entries that are all
// dropped is an empty page to it. A cancelled batch ends the planning, its page not queued; so
// does the guard's failure.
template <class Map>
std::optional<AppError> plan_folder_pages(TransferManager& manager, const S3Handle& client, const std::string& bucket,
                                          const std::string& prefix, const Uuid& profile_id, const Uuid& batch_id,
                                          const CancelToken& token, Map map) {
  // A failure returned from this callback ends the walk and comes back as the error of `walked`,
  // the same way as a failure of the listing itself.
  auto walked = walk_prefix(client, bucket, prefix, token, [&](s3::ListObjectsV2Response& page) -> Result<PageTaken> {
    drop_non_utf8_keys(page, bucket);
    std::vector<JobRequest> requests;
    requests.reserve(page.contents.size());
    std::optional<AppError> failure;
    for (const auto& listed : page.contents) {
      if (std::optional<AppError> f = map(to_object_entry(listed), requests)) failure = std::move(f);
    }
    // Counted before the move below, after which the vector's size no longer tells how many jobs
    // the page gave.
    const std::size_t kept = requests.size();
    // Tested before `failure`, so a cancelled batch answers the cancellation even when an entry of
    // the same page also failed to map.
    if (!requests.empty() && !manager.enqueue_planned(profile_id, batch_id, token, std::move(requests))) {
      return fail(cancelled_error());
    }
    if (failure) return fail(std::move(*failure));
    return PageTaken{kept, PageTaken::Then::more};
  });
  if (!walked) return std::move(walked).error();
  return std::nullopt;
}

// The first failure of a download plan, or none when every folder was listed to its end.
std::optional<AppError> run_download_plan(TransferManager& manager, const DownloadPlan& plan) {
  // One client serves the whole plan, because the selected folders share one bucket.
  auto client = manager.client_for(plan.profile_id, plan.bucket);
  if (!client) return std::move(client).error();
  for (const std::string& folder : plan.folders) {
    // Keys are cut at the folder's parent, not at the folder: for "photos/2024/" the parent is
    // "photos/", 7 bytes, so "photos/2024/a.jpg" becomes "2024/a.jpg" below dest.
    const std::size_t parent = parent_prefix(folder).size();
    auto stopped = plan_folder_pages(
        manager, *client, plan.bucket, folder, plan.profile_id, plan.batch_id, plan.token,
        [&](const ObjectEntry& e, std::vector<JobRequest>& requests) -> std::optional<AppError> {
          // This has to come before the substr below, which would throw for a key shorter than the
          // parent prefix.
          if (!e.key.starts_with(folder)) return std::nullopt;  // only a service ignoring the prefix sends one
          auto target = key_to_local_path(plan.dest, std::string_view(e.key).substr(parent));
          if (!target) return std::move(target).error();
          requests.push_back(
              download_job_request(plan.bucket, e.key, static_cast<std::uint64_t>(e.size), *target, plan.conflict));
          return std::nullopt;
        });
    // The first folder that stops ends the plan: later folders are not listed, while jobs queued
    // from earlier pages stay queued.
    if (stopped) return stopped;
  }
  return std::nullopt;
}

std::optional<AppError> run_copy_plan(TransferManager& manager, const CancelToken& token, const Uuid& batch_id,
                                      const CopyBatchRequest& request, const std::vector<FolderCopy>& folders) {
  auto client = manager.client_for(request.profile_id, request.src_bucket);
  if (!client) return std::move(client).error();
  for (const FolderCopy& folder : folders) {
    auto stopped = plan_folder_pages(
        manager, *client, request.src_bucket, folder.src_prefix, request.profile_id, batch_id, token,
        [&](const ObjectEntry& e, std::vector<JobRequest>& requests) -> std::optional<AppError> {
          // The rebase below removes the source prefix by length alone, so a key from elsewhere
          // would get a meaningless destination. That is why it is a failure here, while a
          // download passes it over.
          if (!e.key.starts_with(folder.src_prefix)) {
            return new_app_error(ErrorCode::Internal,
                                       "Key \"" + e.key + "\" is not under \"" + folder.src_prefix + "\"");
          }
          // With "a/b/" going to "x/b/", the key "a/b/c/d.txt" loses its first 4 bytes and becomes
          // "x/b/c/d.txt".
          std::string dst_key = folder.dst_prefix + e.key.substr(folder.src_prefix.size());
          // The source key's validity says nothing about the rebased one, which can be longer, so
          // each destination is checked before its job is added.
          if (auto valid = validate_key(dst_key); !valid) return std::move(valid).error();
          requests.push_back(copy_job_request(request, e.key, std::move(dst_key), static_cast<std::uint64_t>(e.size)));
          return std::nullopt;
        });
    if (stopped) return stopped;
  }
  return std::nullopt;
}

// The selected objects of a batch with folders, queued under its planning token (registered
// first, so a cancel between the two reaches both). False when the batch is already cancelled:
// its planning is ended and nothing is planned.
bool enqueue_selected(TransferManager& manager, const Uuid& profile_id, const Uuid& batch_id, const CancelToken& token,
                      std::vector<JobRequest> jobs) {
  // The result can be ignored because the token is asked next, which also covers a selection
  // without single objects.
  if (!jobs.empty()) (void)manager.enqueue_planned(profile_id, batch_id, token, std::move(jobs));
  if (!token.is_cancelled()) return true;
  manager.end_planning(batch_id);
  return false;
}

// An explicit null counts as a missing size and leaves the default of 0; another value that is not
// an unsigned integer is an error naming the field.
std::expected<void, std::string> read_item_size(const Json& v, RemoteItem& item) {
  if (v.is_null()) return {};
  auto size = JsonCodec<std::uint64_t>::read(v);
  if (!size) return std::unexpected(size.error() + " at `size`");
  item.size = *size;
  return {};
}

}  // namespace

}  // namespace ostrel::transfers

namespace ostrel {

using core::json_invalid_type;
using transfers::read_item_size;
using transfers::RemoteItem;

// Both accepted forms are reduced to two pointers into `v`, so the decoding after the branches is
// shared. {"key": "a.txt"} and ["a.txt"] give size 0, ["a.txt", 5] gives size 5, and an array of
// three is refused. Other fields of an object are ignored.
std::expected<RemoteItem, std::string> JsonCodec<RemoteItem>::read(const Json& v) {
  RemoteItem item;
  const Json* key = nullptr;
  const Json* size = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("key"); it != v.end()) key = &*it;
    if (auto it = v.find("size"); it != v.end()) size = &*it;
    if (key == nullptr) return std::unexpected(std::string("missing field `key`"));
  } else if (v.is_array()) {
    if (v.size() > 2) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    if (v.empty()) return std::unexpected(std::string("invalid length 0, expected struct RemoteItem with 2 elements"));
    key = &v[0];
    if (v.size() == 2) size = &v[1];
  } else {
    return std::unexpected(json_invalid_type(v, "struct RemoteItem"));
  }
  auto k = JsonCodec<std::string>::read(*key);
  if (!k) return std::unexpected(k.error() + " at `key`");
  item.key = std::move(*k);
  // Still null when the size was left out, in which case the item keeps its 0.
  if (size) {
    if (auto r = read_item_size(*size, item); !r) return std::unexpected(r.error());
  }
  return item;
}

}  // namespace ostrel

namespace ostrel::transfers {

// ---- downloads ---------------------------------------------------------------------------------

JobRequest download_job_request(const std::string& bucket, const std::string& key, std::uint64_t size,
                                const std::filesystem::path& target, LocalConflictAction conflict) {
  JobRequest r;
  r.name = std::string(key_name(key));
  r.key = key;
  r.bucket = bucket;
  // The record gets the path as text, while the spec below keeps the path itself for the attempt
  // to write to.
  r.destination = path_text(target);
  r.spec = DownloadSpec{bucket, key, target, conflict, size};
  r.size = size;
  r.kind = TransferKind::Download;
  return r;
}

void plan_download_batch(const std::shared_ptr<TransferManager>& manager, DownloadPlan plan) {
  if (std::optional<AppError> stopped = run_download_plan(*manager, plan)) {
    log_warn("ostrel_lib::transfers::planner", "folder download planning stopped",
             {{"error", debug_app_error(*stopped)}});
    // The notice is pushed while the batch is still in planning; end_planning follows whether or
    // not the plan stopped, since otherwise the batch would stay registered as being planned.
    manager->push_notice(plan.batch_id, plan.profile_id, *stopped);
  }
  manager->end_planning(plan.batch_id);
}

Result<Uuid> prepare_download_batch(const std::shared_ptr<TransferManager>& manager, const Uuid& profile_id,
                                    const std::string& bucket, const std::vector<RemoteItem>& items,
                                    const std::filesystem::path& dest, LocalConflictAction conflict) {
  const Uuid batch_id = Uuid::new_v4();
  std::vector<JobRequest> requests;
  std::vector<std::string> folders;
  for (const RemoteItem& item : items) {
    // TRY_VOID leaves the function on a refused key. Up to the end of this loop jobs are only
    // collected locally, so there is nothing to undo.
    TRY_VOID(validate_key(item.key));
    if (item.key.ends_with('/')) {
      folders.push_back(item.key);
      continue;
    }
    // Only the last segment is kept: "a/b/c.txt" gives "c.txt", and a key without a slash is used
    // whole.
    const std::size_t slash = item.key.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(item.key) : std::string_view(item.key).substr(slash + 1);
    const std::filesystem::path target = TRY(key_to_local_path(dest, name));
    requests.push_back(download_job_request(bucket, item.key, item.size, target, conflict));
  }
  if (folders.empty()) {
    // An empty selection is no error here: it answers a fresh batch id with nothing queued,
    // whereas prepare_copy_batch refuses it.
    if (!requests.empty()) manager->enqueue_jobs(profile_id, batch_id, std::move(requests));
    return batch_id;
  }
  // begin_planning runs only now, after the last check that can fail, so an early return above
  // never leaves a planning open.
  DownloadPlan plan{profile_id, bucket, std::move(folders), dest, conflict, batch_id, manager->begin_planning(batch_id)};
  if (!enqueue_selected(*manager, profile_id, batch_id, plan.token, std::move(requests))) return batch_id;
  // The task owns the plan and a share of the manager, because this call returns without waiting
  // for it.
  spawn([manager, plan = std::move(plan)]() mutable { plan_download_batch(manager, std::move(plan)); });
  return batch_id;
}

// ---- copies, moves and renames -------------------------------------------------------------------

JobRequest copy_job_request(const CopyBatchRequest& request, const std::string& src_key, std::string dst_key,
                            std::uint64_t size) {
  JobRequest r;
  r.name = std::string(key_name(src_key));
  r.key = src_key;
  r.bucket = request.src_bucket;
  // Built before the spec, which moves dst_key away.
  r.destination = request.dst_bucket + "/" + dst_key;
  r.spec = CopySpec{request.src_bucket, src_key, request.dst_bucket, std::move(dst_key), request.conflict,
                    request.move};
  r.size = size;
  r.kind = request.move ? TransferKind::Move : TransferKind::Copy;
  return r;
}

Result<Uuid> prepare_copy_batch(const std::shared_ptr<TransferManager>& manager, CopyBatchRequest request) {
  const bool same_bucket = request.src_bucket == request.dst_bucket;
  // Only a move needs the confirmation; a copy to another bucket passes without it.
  if (request.move && !same_bucket && !request.confirm_cross_bucket) {
    return fail(invalid("Moving objects to a different bucket must be confirmed."));
  }
  if (request.items.empty()) return fail(invalid("Nothing is selected."));
  // rename_to is a complete key, so several items would all be written to the same one.
  if (request.rename_to && request.items.size() > 1) return fail(invalid("Rename works on exactly one item."));
  // Done once before the loop, because the destination keys are formed by plain concatenation and
  // need the prefix to end as a folder does.
  request.dst_prefix = prefix_folder_form(request.dst_prefix);

  std::vector<JobRequest> jobs;
  std::vector<FolderCopy> folders;
  for (const RemoteItem& item : request.items) {
    TRY_VOID(validate_key(item.key));
    const bool is_folder = item.key.ends_with('/');
    // With dst_prefix "x/", the object "a/c.txt" goes to "x/c.txt" and the folder "a/b/" to
    // "x/b/". The slash is added back because key_name gives the bare name.
    std::string dst_key = request.rename_to ? *request.rename_to
                                            : request.dst_prefix + std::string(key_name(item.key)) + (is_folder ? "/" : "");
    TRY_VOID(validate_key(dst_key));
    // Compared only within one bucket, as the same key in another bucket is a different object.
    if (same_bucket && dst_key == item.key) {
      return fail(invalid("\"" + std::string(key_name(item.key)) + "\" is already in that location."));
    }
    if (is_folder) {
      // Copying "a/" into "a/b/" would give "a/b/a/", which lies below the source: the listing of
      // "a/" could then meet the copies it had just caused.
      if (same_bucket && dst_key.starts_with(item.key)) return fail(invalid("A folder cannot be copied or moved into itself."));
      folders.push_back(FolderCopy{item.key, prefix_folder_form(dst_key)});
    } else {
      jobs.push_back(copy_job_request(request, item.key, std::move(dst_key), item.size));
    }
  }

  const Uuid batch_id = Uuid::new_v4();
  if (folders.empty()) {
    manager->enqueue_jobs(request.profile_id, batch_id, std::move(jobs));
    return batch_id;
  }
  CancelToken token = manager->begin_planning(batch_id);
  // A batch cancelled this early still answers its id, not an error; its planning has already been
  // ended, so no task is started.
  if (!enqueue_selected(*manager, request.profile_id, batch_id, token, std::move(jobs))) return batch_id;
  // request is moved into the task, so nothing after this line may read it; batch_id is copied and
  // can still be returned.
  spawn([manager, token = std::move(token), batch_id, request = std::move(request),
         folders = std::move(folders)]() mutable { plan_copy_batch(manager, token, batch_id, request, folders); });
  return batch_id;
}

void plan_copy_batch(const std::shared_ptr<TransferManager>& manager, const CancelToken& token, const Uuid& batch_id,
                     const CopyBatchRequest& request, const std::vector<FolderCopy>& folders) {
  if (std::optional<AppError> stopped = run_copy_plan(*manager, token, batch_id, request, folders)) {
    manager->push_notice(batch_id, request.profile_id, *stopped);
  }
  // Reached after success and failure alike, and after the notice, so the batch does not leave
  // planning before its failure is recorded.
  manager->end_planning(batch_id);
}

}  // namespace ostrel::transfers
