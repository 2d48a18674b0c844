/*
 * Carries out copy, move and delete jobs on objects that are already in the store. A copy is made
 * on the server side, and a move deletes the source only after the copy has succeeded. A delete
 * works through the listed keys in batches, then through each prefix page by page, feeding both
 * into the same batch helper. Keys that could not be deleted are gathered across the whole job and
 * reported in one error at the end, while a failed request ends the job at once.
 */
#include "transfers/object_jobs.hpp"

#include <fmt/format.h>

#include "aws/copy.hpp"
#include "aws/errors.hpp"
#include "aws/listing.hpp"
#include "aws/objects.hpp"
#include "transfers/upload_body.hpp"

namespace ostrel::transfers {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

using aws::cancelled_error;
using aws::classify_sdk_error;
using aws::collect_delete_errors;
using aws::copy_object_server_side;
using aws::CopyOutcome;
using aws::CopyRequest;
using aws::delete_batch;
using aws::delete_object;
using aws::describe_object;
using aws::MAX_DELETE_BATCH_KEYS;
using aws::object_exists;
using aws::ObjectDetails;
using aws::PageMark;
using aws::PageTaken;
using aws::S3Handle;
using aws::start_at;
using aws::walk_pages;

namespace {

constexpr std::uint64_t kCopyMiB = 1'048'576;
constexpr std::size_t kDeleteDetailKeys = 20;

// The message gives the total count and the first reason met; the detail lists at most 20 keys, so
// its length does not grow with a large delete. The code is AccessDenied whatever the single
// reasons were.
AppError delete_summary_error(const std::vector<std::string>& failed, const std::optional<std::string>& first) {
  AppError e = new_app_error(
      ErrorCode::AccessDenied,
      fmt::format("{} object{} could not be deleted ({}). Object Lock retention, legal holds, or IAM policies can "
                  "prevent deletion.",
                  failed.size(), failed.size() == 1 ? "" : "s", first.value_or("")));
  std::string detail;
  for (std::size_t i = 0; i < failed.size() && i < kDeleteDetailKeys; ++i) {
    if (i > 0) detail += ", ";
    detail += failed[i];
  }
  e.with_detail(detail);
  return e;
}

// One batch of keys: the deleted count goes to items_done, the failures to the bookkeeping.
// Answers the number of keys that could not be deleted.
Result<std::size_t> delete_keys(const S3Handle& handle, const std::string& bucket, const std::vector<std::string>& keys,
                                const CancelToken& cancel, JobProgress& progress, std::vector<std::string>& failed,
                                std::optional<std::string>& first) {
  auto failures = TRY(delete_batch(handle, bucket, keys, cancel));
  // Taken before the failures are moved away below.
  const std::size_t n_failed = failures.size();
  // The min keeps the unsigned subtraction from wrapping should more failures than keys come back.
  // With 1,000 keys and 3 failures, 997 are added.
  progress.items_done.fetch_add(keys.size() - std::min(keys.size(), n_failed));
  collect_delete_errors(first, failed, std::move(failures));
  return n_failed;
}

}  // namespace

Result<JobOutcome> run_copy(const CopyAttempt& a, const CopySpec& spec) {
  const S3Handle dest = spec.dst_bucket == spec.src_bucket ? a.source : TRY(a.get_client(spec.dst_bucket));
  // Matters most for a move: copying an object onto itself and then deleting the source would lose
  // it.
  if (spec.src_bucket == spec.dst_bucket && spec.src_key == spec.dst_key) {
    return fail(new_app_error(ErrorCode::InvalidInput, "The source and destination are the same."));
  }
  // The lookup is made only for Skip; with another conflict setting the copy goes ahead. A failed
  // lookup fails the job rather than counting as "not there".
  if (spec.conflict == RemoteConflictAction::Skip && TRY(object_exists(dest, spec.dst_bucket, spec.dst_key))) {
    return skipped_outcome("An object with the destination key already exists.");
  }

  // An empty folder marker is written anew; a "folder" key that holds data is copied like any object.
  if (spec.src_key.ends_with('/') && spec.dst_key.ends_with('/') && a.progress.bytes_total.load() == 0) {
    s3::PutObjectRequest put;
    put.bucket = spec.dst_bucket;
    put.key = spec.dst_key;
    auto r = dest.client->put_object(put, {});
    if (!r) return fail(classify_sdk_error(r.error()));
    // A marker holds no data, so the size comparison made for ordinary moves is left out here.
    if (spec.move) TRY_VOID(delete_object(a.source, spec.src_bucket, spec.src_key));
    return JobOutcome{};
  }

  CopyRequest copy;
  copy.source = {a.source, spec.src_bucket, spec.src_key};
  copy.destination = {dest, spec.dst_bucket, spec.dst_key};
  copy.cancel = a.cancel;
  // Parts are at least 64 MiB whatever the setting says: 8 becomes 64 MiB, 100 stays 100 MiB.
  copy.partSize = std::max<std::uint64_t>(64, a.settings.part_size_mib) * kCopyMiB;
  copy.partConcurrency = a.settings.part_concurrency;
  // Stores rather than adds, so the callback's number has to be the running total.
  copy.progress = [&p = a.progress](std::uint64_t copied) { p.bytes_done.store(static_cast<std::int64_t>(copied)); };
  const CopyOutcome copied = TRY(copy_object_server_side(copy));
  const auto size = static_cast<std::uint64_t>(copied.size);
  // Both figures are set to the size the copy reported, so they agree at the end even if the
  // earlier total differed.
  a.progress.bytes_total.store(size);
  a.progress.bytes_done.store(static_cast<std::int64_t>(size));
  if (!spec.move) return JobOutcome{};

  // The last point at which a cancellation can still keep the source. It is answered as a success
  // because the copy exists, and run_worker looks at the result before the token, so the job ends
  // as Completed with this message.
  if (a.cancel.is_cancelled()) {
    return JobOutcome{TransferStatus::Completed, "Copied; the source was kept because the move was cancelled.",
                      std::nullopt};
  }
  // The destination is asked for its size before the source is deleted, as the source could not be
  // brought back afterwards. If this request fails or the sizes differ, the source stays.
  const ObjectDetails stored = TRY(describe_object(dest, spec.dst_bucket, spec.dst_key));
  if (static_cast<std::uint64_t>(stored.size) != size) {
    return fail(new_app_error(
        ErrorCode::Integrity, fmt::format("The copy of \"{}\" has {} bytes but the source has {}. The source was not deleted.",
                                          spec.dst_key, stored.size, size)));
  }
  if (auto gone = delete_object(a.source, spec.src_bucket, spec.src_key); !gone) {
    // Keeps the deletion's error code but says that the copy was made, so the user knows that both
    // objects now exist.
    return fail(new_app_error(gone.error().code,
                              fmt::format("The object was copied, but the original could not be deleted: {}",
                                          gone.error().message)));
  }
  return JobOutcome{};
}

Result<JobOutcome> run_delete(const S3Handle& handle, const CancelToken& cancel, JobProgress& progress,
                              const DeleteSpec& spec) {
  // An empty prefix matches every key in the bucket. All prefixes are tested before the first
  // deletion, so a refused job has deleted nothing.
  for (const auto& p : spec.prefixes) {
    if (p.empty()) {
      return fail(new_app_error(ErrorCode::InvalidInput, "Refusing to delete the entire bucket contents via an empty prefix."));
    }
  }
  // Only the listed keys are known now; the total grows with each page listed for a prefix.
  progress.items_total.fetch_add(spec.keys.size());
  std::vector<std::string> failed;
  std::optional<std::string> first;

  for (std::size_t at = 0; at < spec.keys.size(); at += MAX_DELETE_BATCH_KEYS) {
    if (cancel.is_cancelled()) return fail(cancelled_error());
    // The last batch may be shorter: with a limit of 1,000, 2,500 keys go out as 1,000, 1,000 and
    // 500.
    const std::size_t end = std::min(spec.keys.size(), at + MAX_DELETE_BATCH_KEYS);
    const std::vector<std::string> batch(spec.keys.begin() + static_cast<std::ptrdiff_t>(at),
                                         spec.keys.begin() + static_cast<std::ptrdiff_t>(end));
    // Single keys that fail only land in failed and the loop goes on; an error of the request
    // itself returns here.
    TRY(delete_keys(handle, spec.bucket, batch, cancel, progress, failed, first));
  }

  for (const auto& prefix : spec.prefixes) {
    // Listed again from the start while every batch is deleted whole; once a key stays behind, the
    // listing goes on from the page's continuation token so the same keys are not met again.
    bool follow = false;
    // The keys of the last page deleted under this prefix, kept to notice a listing that does not
    // shrink.
    std::vector<std::string> previous;
    auto fetch = [&](const std::optional<PageMark>& from) -> Result<s3::ListObjectsV2Response> {
      s3::ListObjectsV2Request list;
      list.bucket = spec.bucket;
      list.prefix = prefix;
      list.max_keys = static_cast<int>(MAX_DELETE_BATCH_KEYS);
      start_at(list, from);
      auto page = handle.client->list_objects_v2(list, cancel.stop_token());
      if (!page) {
        if (page.error().cancelled || cancel.is_cancelled()) return fail(cancelled_error());
        return fail(classify_sdk_error(page.error()));
      }
      return std::move(*page);
    };
    TRY_VOID(walk_pages<s3::ListObjectsV2Response>(cancel, fetch, [&](s3::ListObjectsV2Response& page) -> Result<PageTaken> {
      std::vector<std::string> keys;
      keys.reserve(page.contents.size());
      for (auto& o : page.contents) {
        if (o.key) keys.push_back(std::move(*o.key));
      }
      // A page without keys does not prove the end of the listing, so the walk is told to go on.
      if (keys.empty()) return PageTaken{0, PageTaken::Then::more};
      // Keys listed again right after they were deleted: no progress; they count as not deleted.
      if (!follow && keys == previous) {
        if (!first) first = "still listed after being deleted";
        failed.insert(failed.end(), keys.begin(), keys.end());
        return PageTaken{0, PageTaken::Then::stop};
      }
      // Counted after the repeat test, so keys that are merely listed again do not raise the total
      // twice.
      progress.items_total.fetch_add(keys.size());
      if (cancel.is_cancelled()) return fail(cancelled_error());
      // One key left behind switches this prefix to following the listing for good: starting over
      // would return that key each time.
      if (TRY(delete_keys(handle, spec.bucket, keys, cancel, progress, failed, first)) > 0) follow = true;
      previous = std::move(keys);
      // The count is read from previous because keys has just been moved from.
      return PageTaken{previous.size(), follow ? PageTaken::Then::more : PageTaken::Then::first};
    }));
  }

  // Reached only after every key and prefix was tried, so one locked object does not keep the
  // others from being deleted.
  if (!failed.empty()) return fail(delete_summary_error(failed, first));
  return JobOutcome{};
}

}  // namespace ostrel::transfers
