// JobExecutor: how the transfer manager runs one attempt of a job.
//
// The worker (one task per started job) calls run() once per attempt, after taking the attempt's
// settings snapshot and the S3 handle for the job's client bucket (the source bucket of a copy or
// move, else the job's bucket); a failure of that get_client ends the attempt before run() is
// called. Between attempts the worker waits its backoff and restarts the progress counters; the
// executor never retries a whole job by itself (the S3 client's own request retries stay).
//
// Contract of run():
// - Blocks the calling worker thread until the attempt ends; called from many threads at once
//   for different jobs, so an implementation keeps no unguarded shared state.
// - Reports progress only through `progress` (atomics; bytes_total may be replaced once the real
//   size is known; items_* for deletes; multipart when it runs as a multipart operation).
// - Watches `cancel` at every wait and request; a cancelled attempt answers AppError cancelled
//   "The operation was cancelled." (not retryable) after cleaning up what it owns (partial
//   download removed, multipart upload aborted).
// - Answers JobOutcome (completed or skipped with its note) or the AppError of the failure; the
//   worker decides on a retry from the error's code and retryable flag. A download saved under a
//   free name hands that path back in JobOutcome::final_path.
// - Holds no lock of the manager and never calls back into it: the job holds its concurrency
//   slot from its start until run() returns for the last time.
#pragma once

#include <functional>
#include <string>

#include "aws/client.hpp"
#include "core/error.hpp"
#include "platform/base/uuid.hpp"
#include "platform/runtime/cancel.hpp"
#include "storage/settings.hpp"
#include "transfers/job.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

using core::Result;

// Everything one attempt may use. References stay valid until run() returns.
struct JobAttempt {
  Uuid job_id;
  Uuid profile_id;
  const JobSpec& spec;
  TransferSettings settings;  // clamped snapshot taken at the attempt's start
  aws::S3Handle client;            // for client_bucket(spec)
  // Further handles of the same profile (a copy's destination bucket); get_client's failures.
  std::function<Result<aws::S3Handle>(const std::string& bucket)> get_client;
  JobProgress& progress;
  CancelToken cancel;         // the job's token; cancel.stop_token() for the S3 client
};

class JobExecutor {
 public:
  virtual ~JobExecutor() = default;
  virtual Result<JobOutcome> run(const JobAttempt& attempt) = 0;
};

}  // namespace ostrel::transfers
