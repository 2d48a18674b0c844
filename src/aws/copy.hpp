// Server-side copy: one CopyObject up to 5 GiB, a multipart copy (UploadPartCopy) above. No object
// byte passes through the program. Both paths keep the source's storage class, S3/KMS encryption
// and tags, and are conditional on the source's ETag as the HEAD read it.
//
// Threads: the copy blocks the calling thread; the multipart path runs its parts on up to
// `partConcurrency` helper threads, while results, the completed list and the progress callable
// are handled only on the calling thread. Cancellation aborts the requests in flight at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/client.hpp"
#include "aws/objects.hpp"
#include "core/error.hpp"
#include "platform/runtime/cancel.hpp"

namespace ostrel::aws {

using core::Result;
using core::Status;

inline constexpr std::uint64_t kSingleCopyLimit = 5'368'709'120;  // 5 GiB
inline constexpr std::uint64_t kMinCopyPartSize = 5'242'880;      // 5 MiB
inline constexpr std::uint64_t kMaxCopyParts = 10'000;
inline constexpr std::size_t kMaxUserMetadataBytes = 2048;
// A header value longer than this is refused before anything is sent: services take request
// headers of a few KiB in all, so no real value comes near it.
inline constexpr std::size_t kMaxHeaderValueBytes = 8192;

// One side of a copy.
struct ObjectRef {
  S3Handle handle;
  std::string bucket;
  std::string key;
};

// The whole new set of content headers and user metadata of an object (never a list of changes).
struct MetadataUpdate {
  std::optional<std::string> contentType;
  std::optional<std::string> cacheControl;
  std::optional<std::string> contentDisposition;
  std::optional<std::string> contentEncoding;
  std::optional<std::string> contentLanguage;
  std::map<std::string, std::string> metadata;  // without the x-amz-meta- prefix
};

// Bytes copied so far; called from the copying thread only, never concurrently, never decreasing.
using CopyProgress = std::function<void(std::uint64_t)>;

struct CopyRequest {
  ObjectRef source;
  ObjectRef destination;
  std::optional<MetadataUpdate> update;
  CancelToken cancel;
  std::uint64_t partSize = 0;        // smallest part size of the multipart copy
  unsigned partConcurrency = 1;      // parts in flight (0 counts as 1)
  CopyProgress progress;             // empty: none
  // Largest source copied with one CopyObject. Tests lower it to reach the multipart path.
  std::uint64_t singleCopyLimit = kSingleCopyLimit;
};

struct CopyOutcome {
  std::optional<std::string> etag;
  std::int64_t size = 0;
};

// One completed part as CompleteMultipartUpload takes it.
struct CompletedPart {
  std::optional<std::string> ETag;
  std::optional<std::int32_t> PartNumber;
  bool operator==(const CompletedPart&) const = default;
};

struct SseChoice {
  std::optional<std::string> encryption;  // AES256 | aws:kms | aws:kms:dsse
  std::optional<std::string> kms_key_id;
};

// The copy is conditional on the source's ETag as read. When the service refuses that condition
// for a source that still shows that ETag and size, the copy is made without it and stands only
// when the source shows them afterwards (else it is removed: precondition_failed "The object was
// modified during the copy. ..."); a copy onto the source itself is then refused.
Result<CopyOutcome> copy_object_server_side(const CopyRequest& request);
Result<CopyOutcome> copy_object_multipart(const CopyRequest& request, const ObjectDetails& details);

// Key charset, no control characters in values, 2048 bytes in total, clean header values of at
// most kMaxHeaderValueBytes each.
Status validate_user_metadata(const MetadataUpdate& update);
// "bucket/key" with the key's bytes outside A-Z a-z 0-9 - . _ ~ / percent-encoded.
std::string copy_source(std::string_view bucket, std::string_view key);
// Every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded ("/" too).
std::string percent_encode(std::string_view text);
SseChoice sse_from_name(const ObjectDetails& details);
// STANDARD is not sent (the service's default); any other class is sent as read.
std::optional<std::string> storage_class_to_send(const ObjectDetails& details);
// Stable sort by part number; a part without a number first.
void sort_completed_parts(std::vector<CompletedPart>& parts);
// Aborts the upload at the destination; a failure is logged, never answered.
void abort_multipart_copy(const CopyRequest& request, const std::string& upload_id);

// Part size for a source: the largest of ceil(size / 10,000) rounded up to whole MiB, the
// requested size and 5 MiB.
std::uint64_t multipart_copy_part_size(std::uint64_t size, std::uint64_t requested);

}  // namespace ostrel::aws
