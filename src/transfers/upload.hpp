// Upload and folder-marker jobs: one attempt each.
#pragma once


#include "aws/client.hpp"
#include "core/error.hpp"
#include "platform/runtime/cancel.hpp"
#include "storage/settings.hpp"
#include "transfers/job.hpp"
#include "transfers/multipart.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

using core::Result;

struct UploadAttempt {
  const aws::S3Handle& handle;
  const TransferSettings& settings;
  const CancelToken& cancel;
  JobProgress& progress;
  RetryDelay retry_delay;  // between tries of a multipart part
};

// A key S3 refuses fails at once (invalid_input naming the file). Multipart uploads an earlier
// attempt could not abort are aborted first. Then local information, the skip check (HeadObject),
// one PutObject below the multipart threshold or
// the multipart sequence at or above it, then the checks: the local file unchanged (size and
// modification time) and the stored object of the local size, else integrity errors.
Result<JobOutcome> run_upload(const UploadAttempt& attempt, const UploadSpec& spec);

// An empty marker object at the key unless one exists (skipped "The folder already exists.");
// a key S3 refuses fails at once.
Result<JobOutcome> run_create_folder(const aws::S3Handle& handle, const CreateFolderSpec& spec);

}  // namespace ostrel::transfers
