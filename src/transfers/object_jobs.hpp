// Copy, move and delete jobs: one attempt each, all on the server side.
#pragma once

#include <functional>
#include <string>

#include "aws/client.hpp"
#include "core/error.hpp"
#include "platform/runtime/cancel.hpp"
#include "storage/settings.hpp"
#include "transfers/job.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

using core::Result;

struct CopyAttempt {
  const aws::S3Handle& source;  // the client of the source bucket
  std::function<Result<aws::S3Handle>(const std::string& bucket)> get_client;  // for another destination bucket
  const TransferSettings& settings;
  const CancelToken& cancel;
  JobProgress& progress;
};

// A server-side copy (parts of max(64, partSizeMib) MiB above 5 GiB). A folder marker whose listed
// size is 0 (both keys ending in "/") is written as a new empty marker instead. With `move` the
// source is deleted only after the copy's size was read back from the destination, and kept when
// the job was cancelled after the copy.
Result<JobOutcome> run_copy(const CopyAttempt& attempt, const CopySpec& spec);

// Deletes the keys, then everything below each prefix, in batches of at most 1000; keys that could
// not be deleted end the attempt with one access_denied summary after everything else was tried.
Result<JobOutcome> run_delete(const aws::S3Handle& handle, const CancelToken& cancel, JobProgress& progress,
                              const DeleteSpec& spec);

}  // namespace ostrel::transfers
