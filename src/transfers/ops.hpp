// The job executor of the program: runs one attempt of any job against the S3 access layer.
#pragma once

#include <memory>

#include "transfers/executor.hpp"
#include "transfers/multipart.hpp"

namespace ostrel::transfers {

using core::Result;

class S3JobExecutor final : public JobExecutor {
 public:
  // `retry_delay`: the wait between tries of a multipart part and between download resumptions
  // (the job worker's backoff; tests give a short one).
  explicit S3JobExecutor(RetryDelay retry_delay) : retry_delay_(std::move(retry_delay)) {}
  Result<JobOutcome> run(const JobAttempt& attempt) override;

 private:
  RetryDelay retry_delay_;
};

std::shared_ptr<JobExecutor> make_s3_job_executor(RetryDelay retry_delay);

}  // namespace ostrel::transfers
