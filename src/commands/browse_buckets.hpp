// Bucket browsing: listing, creation and deletion, properties, versioning and incomplete
// multipart uploads. The operations work on an S3Handle the command obtained from the client
// registry; the command bodies (registration, argument reading, client invalidation) are in
// browse_buckets.cpp as well.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/buckets.hpp"
#include "aws/client.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/s3/client.hpp"

namespace ostrel::commands {

using core::Result;
using core::Status;

class CommandTable;

// A listing that pages through the service asks for no further page once it holds this many.
inline constexpr std::size_t MAX_LISTED_ENTRIES = 10'000;

inline constexpr std::string_view kListDeniedMessage =
    "These credentials cannot list all buckets. Open a bucket by name instead.";

struct BucketListEntry {
  std::string name;
  std::optional<s3::Instant> creationDate;
  std::optional<std::string> region;
};

struct BucketListing {
  std::vector<BucketListEntry> buckets;  // sorted by name, byte order
  bool listDenied = false;
  std::optional<std::string> message;
};
Json bucket_listing_json(const BucketListing& listing);

// Pages through ListBuckets (aws::walk_pages), until MAX_LISTED_ENTRIES named buckets are kept. A
// refusal before any entry was collected answers the denied listing.
Result<BucketListing> collect_buckets(const s3::S3Client& client, const CancelToken& cancel = CancelToken());

// The program's rule for new bucket names (3-63 bytes of a-z 0-9 . -, letter or digit at both
// ends, no "..", not shaped like an IPv4 address).
Status check_new_bucket_name(std::string_view name);
bool ipv4_shaped(std::string_view name);

// CreateBucket for the trimmed, checked name in the chosen region (the argument when present and
// not empty, else the handle's). Without a custom endpoint a region other than us-east-1 is sent
// as LocationConstraint; when the handle's own region is neither us-east-1 nor the chosen one the
// request goes through a one-off client of the chosen region.
Status create_bucket_with(const aws::S3Handle& handle, bool has_custom_endpoint, std::string_view name,
                          const std::optional<std::string>& region);
// Checks and DeleteBucket (after the confirmation was compared by the caller).
Status delete_bucket_with(const aws::S3Handle& handle, const std::string& name);

// "enabled" | "suspended" | "disabled" | "unknown" (any failure).
std::string versioning_status(const s3::S3Client& client, const std::string& bucket);

struct MultipartUploadInfo {
  std::string key;
  std::string uploadId;
  std::optional<s3::Instant> initiated;
  std::optional<std::string> storageClass;
};
Json multipart_uploads_json(const std::vector<MultipartUploadInfo>& uploads);
// Pages through ListMultipartUploads (aws::walk_pages) after the bucket checks, until
// MAX_LISTED_ENTRIES uploads with a key and an id are kept.
Result<std::vector<MultipartUploadInfo>> collect_multipart_uploads(const aws::S3Handle& handle, const std::string& bucket,
                                                                   const CancelToken& cancel = CancelToken());

Json bucket_info_json(const aws::BucketInfo& info);

void register_bucket_commands(CommandTable& table);

}  // namespace ostrel::commands
