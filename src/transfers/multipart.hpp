// Multipart upload of one local file: create, parts with several in flight, complete in part
// order, abort on the service when anything fails after the creation.
//
// Threads: upload_multipart blocks the calling thread; the parts run on up to `concurrency` helper
// threads of their own, while results are taken on the calling thread. Every helper is joined
// before the call returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/s3/client.hpp"
#include "storage/settings.hpp"
#include "transfers/job.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

using core::ErrorCode;
using core::Result;
using core::Status;

inline constexpr std::uint64_t kMiB = 1'048'576;
inline constexpr std::uint64_t kMinPartSize = 5 * kMiB;
inline constexpr std::uint64_t kMaxUploadParts = 10'000;
inline constexpr std::uint32_t kMaxPartTries = 4;

struct PartPlan {
  std::uint64_t part_size = kMinPartSize;
  std::uint64_t part_count = 1;
  unsigned concurrency = 1;
  // Part n (1-based): its first byte and length; only the last part can be shorter.
  std::uint64_t offset(std::uint64_t n) const noexcept { return (n - 1) * part_size; }
  std::uint64_t length(std::uint64_t n, std::uint64_t size) const noexcept {
    return std::min(part_size, size - offset(n));
  }
  bool operator==(const PartPlan&) const = default;
};

// part_size: the largest of 5 MiB, partSizeMib MiB and ceil(size / 10,000) rounded up to whole
// MiB (so there are never more than 10,000 parts); part_count at least 1; concurrency 0 counts as 1.
PartPlan plan_parts(std::uint64_t size, std::uint32_t part_size_mib, std::uint32_t part_concurrency);

// The wait before the next try after a failed try `attempt` (1-based) with that error code.
using RetryDelay = std::function<std::chrono::nanoseconds(ErrorCode code, std::uint32_t attempt)>;

struct MultipartUpload {
  const s3::S3Client& client;
  std::string bucket;
  std::string key;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<std::string> content_type;
  TransferSettings settings;  // partSizeMib and partConcurrency
  CancelToken cancel;
  JobProgress& progress;
  RetryDelay retry_delay;  // the job worker's backoff (tests give their own)
};

// Sets the multipart flag, creates the upload (no upload id: service "The service did not return
// an upload ID."), sends the parts, completes with them in part order. After the creation any
// failure, cancellation included, aborts the upload first and is then answered unchanged; an
// upload whose abort could not reach the service goes into progress.open_uploads.
Status upload_multipart(const MultipartUpload& upload);

// The parts stage for an open upload: the acknowledged parts sorted by part number, or the first
// failure (a cancelled token: cancelled "The operation was cancelled."). Each part is tried up to
// four times while its failure is retryable, with the backoff between tries.
Result<std::vector<s3::CompletedPart>> upload_parts(const MultipartUpload& upload, const std::string& upload_id);

// AbortMultipartUpload, sent whatever the token says; a failure is logged. True when the upload is
// gone (aborted, or unknown to the service); false when it may still be open and an abort later
// can succeed (a retryable failure: the service could not be reached, was busy or timed out).
bool abort_multipart(const s3::S3Client& client, const std::string& bucket, const std::string& key,
                     const std::string& upload_id);

// Aborts the uploads an earlier attempt of the job left open; those whose abort fails again in a
// way a later one can mend stay recorded.
void abort_open_uploads(const s3::S3Client& client, OpenUploads& open);

}  // namespace ostrel::transfers
