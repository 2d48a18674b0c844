// The manager's workers: one attempt after another of a job, the backoff between them, and the
// job's end.
#include <algorithm>
#include <cmath>
#include <random>

#include "transfers/manager.hpp"
#include "transfers/manager_internal.hpp"
#include "transfers/multipart.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

using aws::S3Handle;


namespace {

bool is_credentials_failure(ErrorCode c) {
  return c == ErrorCode::InvalidCredentials || c == ErrorCode::ExpiredCredentials;
}

}  // namespace

namespace manager_internal {

// Each thread seeds its own generator once, so workers drawing at the same time need no lock.
double uniform_draw() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The
  // largest result is 1 - 2^-53, so 1.0 is never drawn.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace manager_internal

// The wait doubles with each attempt from 0.5 s, or from 2 s when throttled, is capped at 30 s and
// is then scaled by the jitter u. For example, Throttled on attempt 3 has a base of 2 * 4 = 8 s,
// and u = 0.25 makes it 2 s. Attempt 0 counts as attempt 1.
std::chrono::nanoseconds retry_delay(ErrorCode code, std::uint32_t attempt, double u) {
  const int e = attempt == 0 ? 0 : static_cast<int>(std::min<std::uint32_t>(attempt - 1, 20));
  const double first = code == ErrorCode::Throttled ? 2.0 : 0.5;
  const double base = std::min(first * std::ldexp(1.0, e), 30.0);
  if (!(u >= 0)) u = 0;  // NaN too
  u = std::min(u, 1.0);
  const auto delay = std::chrono::nanoseconds(std::llround(base * u * 1e9));
  // The floor comes after the jitter, so a draw near 0 still leaves a pause of 100 ms.
  return std::max<std::chrono::nanoseconds>(delay, std::chrono::milliseconds(100));
}

std::chrono::nanoseconds retry_delay(ErrorCode code, std::uint32_t attempt) {
  return retry_delay(code, attempt, manager_internal::uniform_draw());
}

std::string retry_message(std::chrono::nanoseconds delay, const std::string& failure) {
  const auto ns = std::max<std::int64_t>(delay.count(), 0);
  // Rounds up to whole seconds: 100 ms reads as "1s" and 1.5 s as "2s". Only a zero or negative
  // delay reads as "0s".
  const std::int64_t secs = (ns + 999'999'999) / 1'000'000'000;
  return "Retrying in " + std::to_string(secs) + "s after: " + failure;
}

// Settings and client are fetched anew for each attempt, so a retry works with the values current
// at that time. The attempt also gets a client getter bound to the profile, for work that touches
// a second bucket.
Result<JobOutcome> TransferManager::execute_job(const Uuid& id, const Uuid& profile_id, const JobSpec& spec,
                                                const CancelToken& token, JobProgress& progress) {
  const TransferSettings snapshot = current_settings();
  if (!clients_.get_client) return fail(new_app_error(ErrorCode::Internal, "No S3 access is configured."));
  S3Handle handle = TRY(clients_.get_client(profile_id, client_bucket(spec)));
  JobAttempt attempt{
      .job_id = id,
      .profile_id = profile_id,
      .spec = spec,
      .settings = snapshot,
      .client = std::move(handle),
      .get_client = [this, profile_id](const std::string& bucket) { return clients_.get_client(profile_id, bucket); },
      .progress = progress,
      .cancel = token,
  };
  return executor_->run(attempt);
}

// Runs the job to its end on this thread and calls finish_job once, whichever way the loop is
// left. m_ is held only for the short view updates, never during an attempt or the backoff. The
// job is looked up again under each lock, since it may have left the map in between.
void TransferManager::run_worker(Uuid id, Uuid profile_id, JobSpec spec, CancelToken token,
                                 std::shared_ptr<JobProgress> progress) {
  // Read once per job: a later change of the setting does not alter this job's limit. A value of 3
  // allows four attempts.
  const std::uint32_t max_retries = current_settings().max_retries;
  std::uint32_t attempt = 0;
  bool credential_retry = false;
  Finish fin;
  for (;;) {
    ++attempt;
    {
      std::lock_guard lock(m_);
      if (auto it = state_.jobs.find(id); it != state_.jobs.end()) {
        it->second.view.attempt = attempt;
        // A retry's first rate leaves out the backoff, as a start leaves out the queue.
        if (attempt > 1) it->second.sample.restart(now());
        set_status(state_, id, it->second, TransferStatus::Running);
        state_.changed.insert(id);
      }
    }
    Result<JobOutcome> r = execute_job(id, profile_id, spec, token, *progress);
    if (r) {
      fin.status = r->status == TransferStatus::Skipped ? TransferStatus::Skipped : TransferStatus::Completed;
      fin.message = std::move(r->message);
      fin.final_path = std::move(r->final_path);
      break;
    }
    AppError err = std::move(r).error();
    // Cancelled only when the job was: a cancelled answer of its own is a failure to show.
    if (token.is_cancelled()) {
      fin.status = TransferStatus::Cancelled;
      break;
    }
    bool retry = err.retryable && attempt <= max_retries;
    if (is_credentials_failure(err.code)) {
      if (clients_.invalidate_client) clients_.invalidate_client(profile_id);
      // The first credentials failure earns another attempt even if it is not retryable or the
      // limit is reached. That attempt still counts: with max_retries 0, an ordinary failure on
      // attempt 2 ends the job. Later credentials failures follow the normal rule.
      if (!credential_retry) {
        credential_retry = true;
        retry = true;
      }
    }
    if (!retry) {
      fin.status = TransferStatus::Failed;
      fin.error = std::move(err);
      break;
    }
    const auto delay = retry_delay(err.code, attempt, hooks_.jitter());
    {
      std::lock_guard lock(m_);
      if (auto it = state_.jobs.find(id); it != state_.jobs.end()) {
        Job& job = it->second;
        // The job keeps its place in state_.running through the backoff, because only finish_job
        // gives it back.
        set_status(state_, id, job, TransferStatus::Retrying);
        job.view.message = retry_message(delay, err.message);
        job.view.error = err;
        job.sample.restart(now());
        state_.changed.insert(id);
      }
    }
    progress->restart();
    if (!hooks_.sleep(delay, token)) {
      // The retry text and error still shown in the view are replaced by the empty ones of fin in
      // finish_job.
      fin.status = TransferStatus::Cancelled;
      break;
    }
    {
      std::lock_guard lock(m_);
      if (auto it = state_.jobs.find(id); it != state_.jobs.end()) {
        it->second.view.message.reset();
        it->second.view.error.reset();
        state_.changed.insert(id);
      }
    }
  }
  // Multipart uploads of this job that no abort reached so far: one more try before it ends.
  if (!progress->open_uploads.empty() && clients_.get_client) {
    if (auto handle = clients_.get_client(profile_id, client_bucket(spec))) {
      abort_open_uploads(*handle->client, progress->open_uploads);
    }
  }
  finish_job(id, std::move(fin));
}

void TransferManager::finish_job(const Uuid& id, Finish fin) {
  std::lock_guard lock(m_);
  State& s = state_;
  // Balances the increment in start_queued, so it happens even when the job is no longer in the
  // map. The test keeps the unsigned count from wrapping below zero.
  if (s.running > 0) --s.running;
  if (auto it = s.jobs.find(id); it != s.jobs.end()) {
    Job& job = it->second;
    set_status(s, id, job, fin.status);
    job.view.error = std::move(fin.error);
    job.view.message = std::move(fin.message);
    job.view.finished_at = now_utc();
    job.view.speed_bps = 0;
    job.view.eta_secs.reset();
    job.final_path = std::move(fin.final_path);
  }
  s.changed.insert(id);
  trim_finished(s);
}

}  // namespace ostrel::transfers
