/*
 * Uploads one file in parts: it opens an upload, lets helper threads send the planned parts, then
 * completes with the sorted results. Helpers draw part numbers from a shared counter and queue
 * their results, which the calling thread takes off one by one. One stop source carries both the
 * job's cancellation and the first real failure to every helper. A failure of the parts or of the
 * completion aborts the upload, and an abort worth repeating is recorded in the job's progress for
 * abort_open_uploads.
 */
#include "transfers/multipart.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "aws/errors.hpp"
#include "aws/upload_ids.hpp"
#include "core/logging.hpp"
#include "platform/runtime/wait.hpp"
#include "transfers/upload_body.hpp"

namespace ostrel::transfers {

using core::AppError;
using core::debug_app_error;
using core::error_code_wire_name;
using core::ErrorCode;
using core::fail;
using core::log_debug;
using core::log_warn;
using core::Result;
using core::Status;

using aws::accept_upload_id;
using aws::cancelled_error;
using aws::classify_sdk_error;

namespace {

// What a helper queues for the calling thread: successes and failures travel the same way.
struct PartResult {
  std::uint64_t number = 0;
  Result<s3::CompletedPart> result;
};

s3::CompletedPart completed_from(std::uint64_t number, s3::UploadPartResponse&& r) {
  s3::CompletedPart p;
  // The cast cannot overflow, since plan_parts never plans more than 10,000 parts.
  p.part_number = static_cast<int>(number);
  p.etag = std::move(r.etag);
  p.checksums = std::move(r.checksums);
  return p;
}

// One part with its tries. `stop` is the stage's token: the job's cancellation or another part's
// failure ends the request in flight and any wait at once.
Result<s3::CompletedPart> send_part(const MultipartUpload& up, const std::string& upload_id, const PartPlan& plan,
                                    std::uint64_t number, std::stop_token stop) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (up.cancel.is_cancelled() || stop.stop_requested()) return fail(cancelled_error());
    s3::UploadPartRequest req;
    req.bucket = up.bucket;
    req.key = up.key;
    req.upload_id = upload_id;
    req.part_number = static_cast<int>(number);
    // Every try gets a new stream over the same range of the file. With 5 MiB parts, part 3 starts
    // at byte 10,485,760.
    req.body = file_range_stream(up.path, plan.offset(number), plan.length(number, up.size), up.progress.bytes_done);
    auto sent = up.client.upload_part(req, stop);
    if (sent) {
      up.progress.unconfirmed.store(false);  // the service has this part's bytes
      return completed_from(number, std::move(*sent));
    }
    // Once a stop is requested, any error is answered as cancelled, so that upload_parts does not
    // take a part that was cut off for the first failure.
    if (sent.error().cancelled || stop.stop_requested()) return fail(cancelled_error());
    AppError e = classify_sdk_error(sent.error());
    // The first three tries may be followed by another; the fourth failure is final even if it is
    // retryable.
    if (!e.retryable || attempt >= kMaxPartTries) return fail(std::move(e));
    log_debug("ostrel_lib::transfers::retry", "retrying after transient error",
              {{"attempt", std::to_string(attempt)}, {"code", std::string(error_code_wire_name(e.code))}});
    if (!sleep_for(up.retry_delay(e.code, attempt), stop)) return fail(cancelled_error());
  }
}

}  // namespace

PartPlan plan_parts(std::uint64_t size, std::uint32_t part_size_mib, std::uint32_t part_concurrency) {
  // The smallest part size that stays within 10,000 parts, then rounded up to whole MiB. For 100
  // GiB the division gives 10,737,419 bytes, which becomes 11 MiB; with an 8 MiB setting the plan
  // is 9,310 parts of 11 MiB.
  std::uint64_t for_count = (size + kMaxUploadParts - 1) / kMaxUploadParts;
  for_count = (for_count + kMiB - 1) / kMiB * kMiB;
  PartPlan plan;
  plan.part_size = std::max({kMinPartSize, std::uint64_t{part_size_mib} * kMiB, for_count});
  // An empty file still gets one part, of length 0.
  plan.part_count = std::max<std::uint64_t>(1, (size + plan.part_size - 1) / plan.part_size);
  plan.concurrency = std::max(1u, part_concurrency);
  return plan;
}

Result<std::vector<s3::CompletedPart>> upload_parts(const MultipartUpload& up, const std::string& upload_id) {
  const PartPlan plan = plan_parts(up.size, up.settings.part_size_mib, up.settings.part_concurrency);
  std::vector<s3::CompletedPart> done;
  done.reserve(static_cast<std::size_t>(plan.part_count));

  std::mutex m;
  // The _any variant is needed for the wait below, which takes a stop token.
  std::condition_variable_any cv;
  std::deque<PartResult> finished;
  std::uint64_t next_part = 1;  // under m: parts start in number order
  // Under m: the first part that failed on its own (not abandoned). It is recorded before the
  // other parts are stopped, so their cancellations never stand for it.
  std::optional<AppError> first_failure;
  std::stop_source abandon;
  // If the job is already cancelled, the callback runs right here in the constructor, and no
  // helper starts a part.
  std::stop_callback on_cancel(up.cancel.stop_token(), [&] { abandon.request_stop(); });
  // Until a part is answered, what the part bodies counted may still sit in the sockets' buffers.
  up.progress.unconfirmed.store(true);

  auto worker = [&] {
    for (;;) {
      std::uint64_t number;
      {
        std::lock_guard lock(m);
        // The stop test and the taking of a number share one lock, so each number is handed out
        // once.
        if (abandon.stop_requested() || next_part > plan.part_count) return;
        number = next_part++;
      }
      auto r = send_part(up, upload_id, plan, number, abandon.get_token());
      bool stop_others = false;
      {
        std::lock_guard lock(m);
        if (!r && r.error().code != ErrorCode::Cancelled && !first_failure) {
          first_failure = r.error();
          stop_others = true;
        }
        finished.push_back({number, std::move(r)});
        cv.notify_all();
      }
      if (stop_others) abandon.request_stop();  // no further part starts; the others are abandoned
    }
  };

  std::optional<AppError> failure;
  {
    std::vector<std::jthread> workers;
    // No more helpers than parts: 3 parts with a concurrency of 8 start 3 threads.
    const auto n = static_cast<unsigned>(std::min<std::uint64_t>(plan.concurrency, plan.part_count));
    workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back(worker);

    const std::stop_token cancelled = up.cancel.stop_token();
    std::unique_lock lock(m);
    while (done.size() < plan.part_count) {
      // Returns when a result is queued or the job is cancelled. Past the cancellation test below,
      // finished is therefore not empty. Cancellation wins over results still in the queue.
      cv.wait(lock, cancelled, [&] { return !finished.empty(); });
      if (cancelled.stop_requested()) {
        failure = cancelled_error();
        break;
      }
      PartResult out = std::move(finished.front());
      finished.pop_front();
      if (!out.result) {
        // A part abandoned for another's failure answers cancelled: the failure is the answer.
        failure = first_failure ? *first_failure : std::move(out.result.error());
        break;
      }
      done.push_back(std::move(*out.result));
    }
    // Helpers still take m to queue their last result, so joining them while holding it would
    // never end.
    lock.unlock();
    if (failure) abandon.request_stop();
    // The helpers are joined here; abandoned requests end at once.
  }
  if (failure) return fail(std::move(*failure));
  // Results arrive in the order the parts finished, but the completion request must list them by
  // ascending part number.
  std::sort(done.begin(), done.end(),
            [](const s3::CompletedPart& a, const s3::CompletedPart& b) { return a.part_number < b.part_number; });
  return done;
}

bool abort_multipart(const s3::S3Client& client, const std::string& bucket, const std::string& key,
                     const std::string& upload_id) {
  auto r = client.abort_multipart_upload({bucket, key, upload_id}, {});
  if (r) return true;
  const AppError e = classify_sdk_error(r.error());
  if (r.error().code == "NoSuchUpload") return true;
  log_warn("ostrel_lib::transfers::upload", "failed to abort multipart upload", {{"error", debug_app_error(e)}});
  // A refusal that a repeat cannot change also answers true, so callers do not record the upload
  // for another try.
  return !e.retryable;
}

void abort_open_uploads(const s3::S3Client& client, OpenUploads& open) {
  for (OpenUploads::Upload& u : open.take()) {
    if (!abort_multipart(client, u.bucket, u.key, u.upload_id)) open.add(std::move(u));
  }
}

Status upload_multipart(const MultipartUpload& up) {
  // Shared by all the failure paths below and also handed to accept_upload_id, so it can run
  // before any part was sent.
  const auto abort = [&](const std::string& id) {
    if (!abort_multipart(up.client, up.bucket, up.key, id)) up.progress.open_uploads.add({up.bucket, up.key, id});
  };
  up.progress.multipart.store(true);
  s3::CreateMultipartUploadRequest create;
  create.bucket = up.bucket;
  create.key = up.key;
  create.content.content_type = up.content_type;
  // Creation and completion run to their answer; a cancellation takes effect at the next step.
  auto opened = up.client.create_multipart_upload(create, {});
  if (!opened) return fail(classify_sdk_error(opened.error()));
  const std::string upload_id = TRY(accept_upload_id(opened->upload_id, abort));

  auto parts = upload_parts(up, upload_id);
  if (!parts) {
    abort(upload_id);
    return fail(std::move(parts.error()));
  }
  s3::CompleteMultipartUploadRequest complete;
  complete.bucket = up.bucket;
  complete.key = up.key;
  complete.upload_id = upload_id;
  complete.parts = std::move(*parts);
  auto completed = up.client.complete_multipart_upload(complete, {});
  if (!completed) {
    // The completion's own error is kept and returned; whatever the abort meets is only logged or
    // recorded.
    AppError e = classify_sdk_error(completed.error());
    abort(upload_id);
    return fail(std::move(e));
  }
  return {};
}

}  // namespace ostrel::transfers
