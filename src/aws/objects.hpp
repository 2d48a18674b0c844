// Read-only object operations shared by the browsing commands and the transfers, and the two
// object records they answer. Each operation sends at most one request through the handle's client
// (blocking the calling thread), holds no lock of the program and never drops cached clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/client.hpp"
#include "aws/listing.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/s3/client.hpp"

namespace ostrel::aws {

using core::AppError;
using core::Result;
using core::Status;

using Instant = s3::Instant;  // UTC, nanoseconds since the Unix epoch

// One listed object.
struct ObjectEntry {
  std::string key;
  std::int64_t size = 0;
  std::optional<Instant> lastModified;
  std::optional<std::string> etag;          // as listed, quotes included
  std::optional<std::string> storageClass;  // S3 name, unknown names as sent
  bool operator==(const ObjectEntry&) const = default;
};

// The properties of one object as one HeadObject answer reports them: the answer's own (as sent),
// then what is worked out of it.
struct ObjectDetails : s3::ObjectProperties {
  std::string bucket;
  std::string key;
  std::string region;
  std::int64_t size = 0;
  bool etag_is_multipart = false;
  std::string storage_class = "STANDARD";
  std::map<std::string, std::string> metadata;  // names and values decoded
};

// Anything stored under the prefix (ListObjectsV2, MaxKeys 1, no delimiter).
Result<bool> prefix_has_objects(const S3Handle& handle, const std::string& bucket, const std::string& prefix);
// HeadObject; an absent object (not_found, no_such_key) is false, every other failure an error.
Result<bool> object_exists(const S3Handle& handle, const std::string& bucket, const std::string& key);
inline constexpr int kPrefixPageKeys = 1000;
// One ListObjectsV2 page of every key below the prefix (no delimiter, at most 1000 keys), from the
// continuation token when given. Cancelled "The operation was cancelled." without a request when
// the token already is, and as soon as it is while the request is in flight (the request is
// abandoned); a failed request answers its classified error.
Result<s3::ListObjectsV2Response> list_prefix_page(const S3Handle& handle, const std::string& bucket,
                                                   const std::string& prefix,
                                                   const std::optional<std::string>& continuation,
                                                   const CancelToken& cancel);
// Every page below the prefix (list_prefix_page) through walk_pages, each handed to take.
using PrefixPageTake = std::function<Result<PageTaken>(s3::ListObjectsV2Response& page)>;
Status walk_prefix(const S3Handle& handle, const std::string& bucket, const std::string& prefix,
                   const CancelToken& cancel, const PrefixPageTake& take);
// Keys that are not valid UTF-8 cannot reach the page unaltered, and an altered key sent back
// could name another object: such keys (folders and objects) are removed from a listed page.
// Answers how many were removed.
std::size_t leave_out_non_utf8_keys(s3::ListObjectsV2Response& page);
// One WARN line saying how many keys of `bucket` were left out; nothing when `count` is 0.
void log_left_out_keys(std::size_t count, const std::string& bucket);
// One object of a listing page. Never fails.
ObjectEntry to_object_entry(const s3::ObjectSummary& object);
// HeadObject with checksum mode, after the bucket and key checks; a missing object is no_such_key.
Result<ObjectDetails> describe_object(const S3Handle& handle, const std::string& bucket, const std::string& key);
// The details from the headers of one HeadObject answer.
ObjectDetails object_details_from(const std::string& bucket, const std::string& key, const std::string& region,
                                  const s3::ObjectHeaders& h);

// True when the ETag, without its surrounding quotes, holds a "-" (uploaded in parts).
bool etag_is_multipart(const std::optional<std::string>& etag);

// Writes `name`: the JSON array of the entries {key, size, lastModified, etag, storageClass}.
void write_object_entries(Json& object, std::string_view name, const std::vector<ObjectEntry>& entries);
Json object_entry_json(const ObjectEntry& e);
Json object_entry_shape();

// --- deletion -----------------------------------------------------------------------------------

// One key that could not be deleted: the service's per-key Code/Message, or, from the one-by-one
// fallback, the error code's upper-camel-case name and the error's message.
struct DeleteFailure {
  std::string key;
  std::optional<std::string> code;
  std::optional<std::string> message;
  bool operator==(const DeleteFailure&) const = default;
};

inline constexpr std::size_t MAX_DELETE_BATCH_KEYS = 1000;
// The most one delete_batch call takes, its halvings and one-by-one deletes included: as long as
// one DeleteObjects operation may take with its retries.
inline constexpr std::chrono::milliseconds kDeleteBatchTimeLimit = std::chrono::minutes(30);

// One DeleteObjects (Quiet) for up to 1000 keys; the per-key failures, or the batch's error. A batch
// refused as invalid_input or unsupported falls back to one DeleteObject per key, in order. A batch
// that was sent and not answered in time is not sent again: its two halves are, one after the
// other (each halved again on its own time-out); a single key that times out is the call's error.
// A cancelled `cancel` aborts the request in flight (cancelled "The operation was cancelled.").
// Once `time_limit` has passed the request in flight is aborted and the call fails with timeout
// "The server took too long to delete the objects." (not retryable: it already waited that long).
Result<std::vector<DeleteFailure>> delete_batch(const S3Handle& handle, const std::string& bucket,
                                                const std::vector<std::string>& keys,
                                                const CancelToken& cancel = CancelToken(),
                                                std::chrono::milliseconds time_limit = kDeleteBatchTimeLimit);
// One DeleteObject without a version id.
Status delete_object(const S3Handle& handle, const std::string& bucket, const std::string& key,
                     std::stop_token stop = {});
// Sets `first` from the first failure when still none ("Code: Message", "Code", "Message" or
// "unknown error") and appends every failure's key to `remaining`. Consumes the failures.
void collect_delete_errors(std::optional<std::string>& first, std::vector<std::string>& remaining,
                           std::vector<DeleteFailure>&& failures);

}  // namespace ostrel::aws
