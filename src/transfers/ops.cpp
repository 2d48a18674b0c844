/*
 * Picks, from the type of spec an attempt holds, the function that does its work and passes it the
 * parts of the attempt it takes, adding the executor's retry delay for uploads and downloads.
 */
#include "transfers/ops.hpp"

#include "transfers/download.hpp"
#include "transfers/object_jobs.hpp"
#include "transfers/upload.hpp"

namespace ostrel::transfers {

using core::Result;

Result<JobOutcome> S3JobExecutor::run(const JobAttempt& a) {
  struct Dispatch {
    // References are enough here, since the visitor lives only for the std::visit call below.
    const JobAttempt& a;
    const RetryDelay& delay;
    Result<JobOutcome> operator()(const UploadSpec& s) const {
      return run_upload(UploadAttempt{a.client, a.settings, a.cancel, a.progress, delay}, s);
    }
    Result<JobOutcome> operator()(const CreateFolderSpec& s) const { return run_create_folder(a.client, s); }
    Result<JobOutcome> operator()(const DownloadSpec& s) const {
      return run_download(DownloadAttempt{a.client, a.cancel, a.progress, a.job_id, delay}, s);
    }
    Result<JobOutcome> operator()(const CopySpec& s) const {
      return run_copy(CopyAttempt{a.client, a.get_client, a.settings, a.cancel, a.progress}, s);
    }
    Result<JobOutcome> operator()(const DeleteSpec& s) const { return run_delete(a.client, a.cancel, a.progress, s); }
  };
  // The visitor must accept each type the spec can hold, so a new one needs an overload above.
  return std::visit(Dispatch{a, retry_delay_}, a.spec);
}

std::shared_ptr<JobExecutor> make_s3_job_executor(RetryDelay retry_delay) {
  return std::make_shared<S3JobExecutor>(std::move(retry_delay));
}

}  // namespace ostrel::transfers
