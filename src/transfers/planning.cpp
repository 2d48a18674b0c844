#include "transfers/planning.hpp"

#include "aws/errors.hpp"
#include "aws/keys.hpp"
#include "aws/objects.hpp"
#include "core/logging.hpp"
#include "platform/runtime/pool.hpp"
#include "security/grants.hpp"
#include "transfers/local_paths.hpp"
#include "transfers/manager.hpp"

namespace ostrel {

namespace {

AppError invalid(std::string text) { return app_error_with_text(ErrorCode::InvalidInput, std::move(text)); }

bool page_continues(const s3::ListObjectsV2Response& page) {
  return page.is_truncated.value_or(false) && page.next_continuation_token && !page.next_continuation_token->empty();
}

// Queues one planned page; false once the batch was cancelled (nothing of the page is queued).
bool queue_page(TransferManager& manager, const Uuid& profile_id, const Uuid& batch_id, const CancelToken& token,
                std::vector<JobRequest>& page) {
  if (page.empty()) return !token.is_cancelled();
  return manager.enqueue_planned(profile_id, batch_id, token, std::move(page)).has_value();
}

// The first failure of a download plan, or none when every folder was listed to its end.
std::optional<AppError> run_download_plan(TransferManager& manager, const DownloadPlan& plan) {
  auto client = manager.client_for(plan.profile_id, plan.bucket);
  if (!client) return std::move(client).error();
  for (const std::string& folder : plan.folders) {
    const std::string parent = parent_prefix(folder);
    std::optional<std::string> continuation;
    for (;;) {
      auto page = list_prefix_page(*client, plan.bucket, folder, continuation, plan.token);
      if (!page) return std::move(page).error();
      std::vector<JobRequest> requests;
      requests.reserve(page->contents.size());
      std::optional<AppError> failure;
      for (const auto& listed : page->contents) {
        const ObjectEntry e = to_object_entry(listed);
        if (!e.key.starts_with(folder)) continue;  // only a service ignoring the prefix sends one
        auto target = key_to_local_path(plan.dest, std::string_view(e.key).substr(parent.size()));
        if (!target) {
          failure = std::move(target).error();
          continue;
        }
        requests.push_back(
            download_job_request(plan.bucket, e.key, static_cast<std::uint64_t>(e.size), *target, plan.conflict));
      }
      if (!queue_page(manager, plan.profile_id, plan.batch_id, plan.token, requests)) return cancelled_error();
      if (failure) return failure;
      if (!page_continues(*page)) break;
      continuation = std::move(page->next_continuation_token);
    }
  }
  return std::nullopt;
}

std::optional<AppError> run_copy_plan(TransferManager& manager, const CancelToken& token, const Uuid& batch_id,
                                      const CopyRequest& request, const std::vector<FolderCopy>& folders) {
  auto client = manager.client_for(request.profile_id, request.src_bucket);
  if (!client) return std::move(client).error();
  for (const FolderCopy& folder : folders) {
    std::optional<std::string> continuation;
    for (;;) {
      auto page = list_prefix_page(*client, request.src_bucket, folder.src_prefix, continuation, token);
      if (!page) return std::move(page).error();
      std::vector<JobRequest> requests;
      requests.reserve(page->contents.size());
      std::optional<AppError> failure;
      for (const auto& listed : page->contents) {
        const ObjectEntry e = to_object_entry(listed);
        if (!e.key.starts_with(folder.src_prefix)) {
          failure = app_error_with_text(ErrorCode::Internal,
                                        "Key \"" + e.key + "\" is not under \"" + folder.src_prefix + "\"");
          continue;
        }
        std::string dst_key = folder.dst_prefix + e.key.substr(folder.src_prefix.size());
        if (auto valid = validate_key(dst_key); !valid) {
          failure = std::move(valid).error();
          continue;
        }
        requests.push_back(copy_job_request(request, e.key, std::move(dst_key), static_cast<std::uint64_t>(e.size)));
      }
      if (!queue_page(manager, request.profile_id, batch_id, token, requests)) return cancelled_error();
      if (failure) return failure;
      if (!page_continues(*page)) break;
      continuation = std::move(page->next_continuation_token);
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> read_item_size(const Json& v, RemoteItem& item) {
  if (v.is_null()) return {};
  auto size = JsonCodec<std::uint64_t>::read(v);
  if (!size) return std::unexpected(size.error() + " at `size`");
  item.size = *size;
  return {};
}

}  // namespace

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
  if (size) {
    if (auto r = read_item_size(*size, item); !r) return std::unexpected(r.error());
  }
  return item;
}

std::string prefix_folder_form(std::string_view prefix) {
  std::string out(prefix);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

// ---- downloads ---------------------------------------------------------------------------------

JobRequest download_job_request(const std::string& bucket, const std::string& key, std::uint64_t size,
                                const std::filesystem::path& target, LocalConflictAction conflict) {
  JobRequest r;
  r.name = std::string(key_name(key));
  r.key = key;
  r.bucket = bucket;
  r.destination = path_text(target);
  r.spec = DownloadSpec{bucket, key, target, conflict};
  r.size = size;
  r.kind = TransferKind::Download;
  return r;
}

void plan_download_batch(const std::shared_ptr<TransferManager>& manager, DownloadPlan plan) {
  if (std::optional<AppError> stopped = run_download_plan(*manager, plan)) {
    log_warn("ostrel_lib::transfers::planner", "folder download planning stopped",
             {{"error", debug_app_error(*stopped)}});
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
    TRY_VOID(validate_key(item.key));
    if (item.key.ends_with('/')) {
      folders.push_back(item.key);
      continue;
    }
    const std::size_t slash = item.key.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(item.key) : std::string_view(item.key).substr(slash + 1);
    const std::filesystem::path target = TRY(key_to_local_path(dest, name));
    requests.push_back(download_job_request(bucket, item.key, item.size, target, conflict));
  }
  if (!requests.empty()) manager->enqueue_jobs(profile_id, batch_id, std::move(requests));
  if (!folders.empty()) {
    DownloadPlan plan{profile_id, bucket, std::move(folders), dest, conflict, batch_id,
                      manager->begin_planning(batch_id)};
    spawn([manager, plan = std::move(plan)]() mutable { plan_download_batch(manager, std::move(plan)); });
  }
  return batch_id;
}

// ---- copies, moves and renames -------------------------------------------------------------------

JobRequest copy_job_request(const CopyRequest& request, const std::string& src_key, std::string dst_key,
                            std::uint64_t size) {
  JobRequest r;
  r.name = std::string(key_name(src_key));
  r.key = src_key;
  r.bucket = request.src_bucket;
  r.destination = request.dst_bucket + "/" + dst_key;
  r.spec = CopySpec{request.src_bucket, src_key, request.dst_bucket, std::move(dst_key), request.conflict,
                    request.move};
  r.size = size;
  r.kind = request.move ? TransferKind::Move : TransferKind::Copy;
  return r;
}

Result<Uuid> prepare_copy_batch(const std::shared_ptr<TransferManager>& manager, CopyRequest request) {
  const bool same_bucket = request.src_bucket == request.dst_bucket;
  if (request.move && !same_bucket && !request.confirm_cross_bucket) {
    return fail(invalid("Moving objects to a different bucket must be confirmed."));
  }
  if (request.items.empty()) return fail(invalid("Nothing is selected."));
  if (request.rename_to && request.items.size() > 1) return fail(invalid("Rename works on exactly one item."));
  request.dst_prefix = prefix_folder_form(request.dst_prefix);

  std::vector<JobRequest> jobs;
  std::vector<FolderCopy> folders;
  for (const RemoteItem& item : request.items) {
    TRY_VOID(validate_key(item.key));
    const bool is_folder = item.key.ends_with('/');
    std::string dst_key = request.rename_to ? *request.rename_to
                                            : request.dst_prefix + std::string(key_name(item.key)) + (is_folder ? "/" : "");
    TRY_VOID(validate_key(dst_key));
    if (same_bucket && dst_key == item.key) {
      return fail(invalid("\"" + std::string(key_name(item.key)) + "\" is already in that location."));
    }
    if (is_folder) {
      if (same_bucket && dst_key.starts_with(item.key)) return fail(invalid("A folder cannot be copied or moved into itself."));
      folders.push_back(FolderCopy{item.key, prefix_folder_form(dst_key)});
    } else {
      jobs.push_back(copy_job_request(request, item.key, std::move(dst_key), item.size));
    }
  }

  const Uuid batch_id = Uuid::new_v4();
  if (!jobs.empty()) manager->enqueue_jobs(request.profile_id, batch_id, std::move(jobs));
  if (!folders.empty()) {
    CancelToken token = manager->begin_planning(batch_id);
    spawn([manager, token = std::move(token), batch_id, request = std::move(request),
           folders = std::move(folders)]() mutable {
      plan_copy_batch(manager, token, batch_id, request, folders);
    });
  }
  return batch_id;
}

void plan_copy_batch(const std::shared_ptr<TransferManager>& manager, const CancelToken& token, const Uuid& batch_id,
                     const CopyRequest& request, const std::vector<FolderCopy>& folders) {
  if (std::optional<AppError> stopped = run_copy_plan(*manager, token, batch_id, request, folders)) {
    manager->push_notice(batch_id, request.profile_id, *stopped);
  }
  manager->end_planning(batch_id);
}

}  // namespace ostrel
