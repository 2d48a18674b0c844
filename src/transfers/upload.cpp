/*
 * Runs one attempt of an upload job or of a folder-marker job. An upload validates the key, aborts
 * leftovers, measures the file, sends it whole or in parts, then measures the file again and asks
 * the service for the stored size. That order matters: the first measurement fixes how many bytes
 * are sent and is what both later checks compare against. Progress goes into the caller's job
 * state, which also carries open multipart uploads from one attempt to the next.
 */
#include "transfers/upload.hpp"

#include <fmt/format.h>

#include "aws/errors.hpp"
#include "aws/objects.hpp"
#include "model/keys.hpp"
#include "security/grants.hpp"
#include "transfers/media_types.hpp"
#include "transfers/upload_body.hpp"

namespace ostrel::transfers {

using core::new_app_error;
using core::ErrorCode;
using core::fail;
using core::Result;
using core::Status;

using aws::cancelled_error;
using aws::classify_sdk_error;
using aws::describe_object;
using aws::object_exists;
using aws::ObjectDetails;
using aws::S3Handle;

using model::key_name;
using model::validate_key;

using security::path_text;

namespace {

Status put_whole_file(const UploadAttempt& a, const UploadSpec& spec, std::uint64_t size,
                      const std::optional<std::string>& content_type) {
  s3::PutObjectRequest put;
  put.bucket = spec.bucket;
  put.key = spec.key;
  // The body covers exactly the size measured by the caller, even if the file grows meanwhile, and
  // adds to the job's progress as it is read.
  put.body = file_range_stream(spec.path, 0, size, a.progress.bytes_done);
  put.content.content_type = content_type;
  put.transfer_part = true;  // the transfers' share of request slots, not browsing's
  auto r = a.handle.client->put_object(put, a.cancel.stop_token());
  if (r) return {};
  // Cancellation is tested before the error is classified, so a request broken off by the user is
  // not reported as a transport failure. A request that succeeded counts as success even if the
  // cancel came late.
  if (r.error().cancelled || a.cancel.is_cancelled()) return fail(cancelled_error());
  return fail(classify_sdk_error(r.error()));
}

// A key S3 refuses, as the failure of the job that would write it, naming what it comes from
// (`what()`, made only for a refused key).
template <class What>
Status check_key(const std::string& key, What&& what) {
  auto valid = validate_key(key);
  if (valid) return {};
  return fail(new_app_error(ErrorCode::InvalidInput,
                            fmt::format("{} cannot be uploaded. {}", what(), valid.error().message)));
}

}  // namespace

Result<JobOutcome> run_upload(const UploadAttempt& a, const UploadSpec& spec) {
  TRY_VOID(check_key(spec.key, [&] { return fmt::format("\"{}\"", path_text(spec.path)); }));
  // What an earlier attempt could not abort goes first, before a new upload is opened.
  if (!a.progress.open_uploads.empty()) abort_open_uploads(*a.handle.client, a.progress.open_uploads);
  const LocalFileInfo before = TRY(local_file_info(spec.path));
  a.progress.bytes_total.store(before.size);

  if (spec.conflict == RemoteConflictAction::Skip) {
    // Asked before any bytes are sent. With another conflict setting the key is written without
    // looking.
    if (TRY(object_exists(a.handle, spec.bucket, spec.key))) {
      return skipped_outcome("An object with this key already exists.");
    }
  }
  const auto content_type = content_type_for_path(spec.path);
  // Widened to 64 bits before the multiplication, so a large setting cannot overflow. A file of
  // exactly the threshold size goes up in parts.
  const std::uint64_t threshold = std::uint64_t{a.settings.multipart_threshold_mib} * kMiB;
  if (before.size >= threshold) {
    TRY_VOID(upload_multipart(MultipartUpload{*a.handle.client, spec.bucket, spec.key, spec.path, before.size,
                                              content_type, a.settings, a.cancel, a.progress, a.retry_delay}));
  } else {
    TRY_VOID(put_whole_file(a, spec, before.size, content_type));
  }

  // Both absent times count as unchanged; one absent as changed.
  const LocalFileInfo after = TRY(local_file_info(spec.path));
  // Catches a file rewritten at the same length while it was being read, which the size check
  // below could not notice.
  if (after != before) {
    return fail(new_app_error(
        ErrorCode::Integrity,
        "The file changed while it was being uploaded. Upload it again once it is no longer being modified."));
  }
  const ObjectDetails stored = TRY(describe_object(a.handle, spec.bucket, spec.key));
  if (static_cast<std::uint64_t>(stored.size) != before.size) {
    return fail(new_app_error(ErrorCode::Integrity,
                                    fmt::format("The uploaded object has {} bytes, expected {}.", stored.size, before.size)));
  }
  return JobOutcome{};
}

// The marker is an object without a body, so no progress, settings or cancel token are needed; the
// request cannot be stopped through the job's token.
Result<JobOutcome> run_create_folder(const S3Handle& handle, const CreateFolderSpec& spec) {
  TRY_VOID(check_key(spec.key, [&] { return fmt::format("The folder \"{}\"", key_name(spec.key)); }));
  if (TRY(object_exists(handle, spec.bucket, spec.key))) return skipped_outcome("The folder already exists.");
  s3::PutObjectRequest put;
  put.bucket = spec.bucket;
  put.key = spec.key;
  auto r = handle.client->put_object(put, {});
  if (!r) return fail(classify_sdk_error(r.error()));
  return JobOutcome{};
}

}  // namespace ostrel::transfers
