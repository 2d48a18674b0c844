// Download jobs: one object into one local file, through a temporary file beside the target.
#pragma once

#include <filesystem>

#include "aws/client.hpp"
#include "core/error.hpp"
#include "platform/base/uuid.hpp"
#include "platform/runtime/cancel.hpp"
#include "transfers/download_stream.hpp"
#include "transfers/job.hpp"

namespace ostrel::transfers {

using core::Result;

// ".{name}.{first 8 hex digits of the job id}.ostrel-partial" in the target's folder; name is the
// target's file name as text (empty when it is not a plain name), cut on a character boundary so
// that the temporary name stays within 255 bytes. The same job always gets the same name.
std::filesystem::path partial_download_path(const std::filesystem::path& target, const Uuid& job_id);

// Sets the modification time of an existing file `name` inside the open folder `dir_fd` (access
// time unchanged, a link not followed); failures are ignored.
void set_file_mtime(int dir_fd, const std::filesystem::path& name, s3::Instant time);

// How the finished temporary file takes the target's name.
enum class PlaceResult { Placed, TargetExists };
// Moves `from` to `to`, both names inside the open folder `dir_fd`, without ever replacing
// something at `to` (renameat2 RENAME_NOREPLACE, else link + unlink, else a check followed by
// rename where the file system supports neither).
Result<PlaceResult> rename_no_replace(int dir_fd, const std::filesystem::path& from, const std::filesystem::path& to);

struct DownloadAttempt {
  const aws::S3Handle& handle;
  const CancelToken& cancel;
  JobProgress& progress;
  const Uuid& job_id;
  RetryDelay retry_delay;  // between resumptions
};

// The folders of the target are opened (and made) one by one without following a link, and the
// temporary file is created, renamed and timed relative to the target folder's descriptor, so a
// folder exchanged for a link meanwhile never takes a byte outside. A key ending in "/" becomes a
// folder; a marker listed with content completes with a message that its bytes were not saved.
// Otherwise the local conflict policy is applied before the transfer and again when the file is moved into place (rename: a free name; skip: skipped;
// overwrite: replaced; a folder in the way fails with conflict). The temporary file is removed
// whenever the attempt ends without placing it. A file saved under another name is answered as
// final_path with the message "Saved as \"{name}\".".
Result<JobOutcome> run_download(const DownloadAttempt& attempt, const DownloadSpec& spec);

}  // namespace ostrel::transfers
