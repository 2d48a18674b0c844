// S3 client: endpoint/addressing rules, Signature V4, standard retries, checksums and the S3
// operations the program sends. Knows nothing of profiles or application errors.
//
// Threads: an `S3Client` is immutable after construction and thread-safe; share it through
// shared_ptr. Every operation blocks the calling thread (run on a blocking pool) and takes a
// std::stop_token: a stop aborts the request in flight at once, wakes a backoff wait at once, and
// no retry follows (the failure is dispatch/user with `cancelled` set).
// Failures: see error.hpp. An empty bucket, key or upload id (or copy source) is a construction
// failure and nothing is sent.
// Retries (standard mode): up to `max_attempts` attempts (the first included); retried are
// connection failures and read timeouts, statuses 500/502/503/504/429, and the throttling and
// transient error codes of the AWS SDKs; the delay before attempt i+1 is
// random[0,1) x min(initial_backoff x 2^(i-1), max_backoff). Request bodies are re-created for each
// attempt; nothing is retried after a streamed response body was handed to the caller.
// Optional fields: a request field that is none is not sent; a response field that is none was
// absent from the answer.
// Files: addressing.cpp (endpoints and URLs), request_engine.hpp/.cpp (signing, sending, retries,
// error answers, answer documents), response_headers.cpp, and the operations: listings.cpp,
// bucket_operations.cpp, object_operations.cpp, multipart_operations.cpp, client.cpp
// (construction and presigning).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/s3/checksum.hpp"
#include "platform/s3/error.hpp"
#include "platform/s3/http.hpp"
#include "platform/s3/sigv4.hpp"

namespace ostrel::s3 {

using Clock = std::chrono::system_clock;
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class ChecksumMode { when_supported, when_required };

struct ClientConfig {
  std::string region = "us-east-1";
  // Custom endpoint "scheme://host[:port][/base/path]"; none: the AWS endpoint of the region
  // ("https://s3.{region}.amazonaws.com", ".amazonaws.com.cn" for cn-* regions).
  std::optional<std::string> endpoint_url{};
  bool force_path_style = false;
  ChecksumMode request_checksum = ChecksumMode::when_supported;
  ChecksumMode response_checksum = ChecksumMode::when_supported;
  unsigned max_attempts = 3;  // 0 is taken as 1
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{20000};
  // Whole operation limit across attempts and backoff waits (kind timeout); none: no limit.
  std::optional<std::chrono::milliseconds> operation_timeout{};
  // Requests whose answer is read whole (listings, HEAD, bucket reads, requests with a small
  // in-memory body; for streamed GetObject the wait for the headers and an error body): each
  // attempt ends after `answer_attempt_timeout`, the operation with its retries after
  // `answer_operation_timeout` (kind timeout). Bodies that stream (downloads, file uploads) have
  // no total limit; the transport's stall detector bounds them. The first such answer a queued
  // call sends counts the call's wait in its queue (platform/runtime/queued_wait.hpp) against
  // `answer_operation_timeout`: a call that waited that long fails at once, with nothing sent.
  std::chrono::milliseconds answer_attempt_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds answer_operation_timeout{std::chrono::minutes(3)};
  // CopyObject, UploadPartCopy and CompleteMultipartUpload, which S3 may keep open for minutes
  // (white space inside a 200 answer): no stall detector, and these limits instead.
  std::chrono::milliseconds long_attempt_timeout{std::chrono::minutes(15)};
  std::chrono::milliseconds long_operation_timeout{std::chrono::minutes(30)};
  // Transport used by this client. Null: a transport built from `transport`.
  std::shared_ptr<HttpClient> http{};
  TransportOptions transport{};
  std::shared_ptr<CredentialsProvider> credentials{};  // required
  // Time source for signing (tests fix it). Null: the system clock.
  std::function<Clock::time_point()> clock{};
};

// The S3 endpoint URL from the environment, as the AWS SDKs read it: AWS_ENDPOINT_URL_S3, else
// AWS_ENDPOINT_URL; none when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true" or neither is set.
// `getenv` defaults to ::getenv.
std::optional<std::string> endpoint_url_from_env(
    const std::function<const char*(const char*)>& getenv = {});

// --- addressing ---------------------------------------------------------------------------------

struct ResolvedEndpoint {
  std::string scheme{};  // "https" or "http"
  std::string host{};    // host as it goes in the URL (IPv6 in brackets)
  std::optional<int> port{};
  std::string base_path{};  // "" or "/base" (no trailing slash)
  bool custom = false;
};
S3Result<ResolvedEndpoint> resolve_endpoint(const ClientConfig& cfg);
// True for names usable as a DNS label set for virtual-hosted addressing (lower-case letters,
// digits, '-', '.', 3..63 characters, no "..", not an IP address).
bool dns_compatible_bucket(std::string_view bucket);
// The URL of bucket/key with query (already encoded "a=b&c"), virtual-hosted or path style by
// the rules: path style when forced, for names that are not DNS compatible, for names with dots
// over https, and for IP-address hosts.
std::string object_url(const ResolvedEndpoint& ep, bool force_path_style, std::string_view bucket,
                       std::string_view key, std::string_view query);
// Key encoding: every segment percent-encoded, "/" kept.
std::string encode_key(std::string_view key);
// The x-amz-copy-source value: "bucket/key" encoded per segment (version appended when given).
std::string copy_source_header(std::string_view bucket, std::string_view key,
                               const std::optional<std::string>& version_id = std::nullopt);

// --- records ------------------------------------------------------------------------------------

// The checksum values an answer carries (base64, as sent), and the checksum type.
struct Checksums {
  std::optional<std::string> crc32{};
  std::optional<std::string> crc32c{};
  std::optional<std::string> crc64nvme{};
  std::optional<std::string> sha1{};
  std::optional<std::string> sha256{};
  std::optional<std::string> type{};  // x-amz-checksum-type
  bool operator==(const Checksums&) const = default;

  // The value of one algorithm; with kChecksumAlgorithms, the five are named in one place.
  std::optional<std::string>& of(ChecksumAlgorithm a) noexcept {
    switch (a) {
      case ChecksumAlgorithm::crc32: return crc32;
      case ChecksumAlgorithm::crc32c: return crc32c;
      case ChecksumAlgorithm::crc64nvme: return crc64nvme;
      case ChecksumAlgorithm::sha1: return sha1;
      case ChecksumAlgorithm::sha256: break;
    }
    return sha256;
  }
  const std::optional<std::string>& of(ChecksumAlgorithm a) const noexcept {
    return const_cast<Checksums&>(*this).of(a);
  }
};

struct BucketEntry {
  std::string name{};
  std::optional<Instant> creation_date{};
  std::optional<std::string> bucket_region{};
};
struct ListBucketsRequest {
  std::optional<std::string> continuation_token{};
};
struct ListBucketsResponse {
  std::vector<BucketEntry> buckets{};
  std::optional<std::string> continuation_token{};
  std::optional<std::string> owner_id{};
  std::optional<std::string> owner_display_name{};
};

struct CreateBucketRequest {
  std::string bucket{};
  std::optional<std::string> location_constraint{};  // body sent only when set
};
struct HeadBucketResponse {
  std::optional<std::string> bucket_region{};  // x-amz-bucket-region
  Headers headers{};
};
struct BucketLocationResponse {
  std::optional<std::string> location_constraint{};  // none/empty: us-east-1
};
struct BucketVersioningResponse {
  std::optional<std::string> status{};  // Enabled | Suspended | none
  std::optional<std::string> mfa_delete{};
};
struct EncryptionRule {
  std::optional<std::string> sse_algorithm{};  // from ApplyServerSideEncryptionByDefault
  std::optional<std::string> kms_master_key_id{};
  std::optional<bool> bucket_key_enabled{};
  bool has_default = false;  // ApplyServerSideEncryptionByDefault present
};
struct BucketEncryptionResponse {
  std::vector<EncryptionRule> rules{};
};
struct ObjectLockConfigurationResponse {
  std::optional<std::string> object_lock_enabled{};
  bool has_configuration = false;
};

struct MultipartUploadEntry {
  std::optional<std::string> key{};
  std::optional<std::string> upload_id{};
  std::optional<std::string> storage_class{};
  std::optional<std::string> initiator_id{};
  std::optional<std::string> initiator_display_name{};
  std::optional<Instant> initiated{};
};
struct ListMultipartUploadsRequest {
  std::string bucket{};
  std::optional<std::string> key_marker{};
  std::optional<std::string> upload_id_marker{};
};
struct ListMultipartUploadsResponse {
  std::vector<MultipartUploadEntry> uploads{};
  std::optional<bool> is_truncated{};
  std::optional<std::string> next_key_marker{};
  std::optional<std::string> next_upload_id_marker{};
};

struct ObjectSummary {
  std::optional<std::string> key{};
  std::optional<std::int64_t> size{};
  std::optional<Instant> last_modified{};
  std::optional<std::string> etag{};
  std::optional<std::string> storage_class{};
};
struct ListObjectsV2Request {
  std::string bucket{};
  std::string prefix{};  // always sent, also when empty
  std::optional<std::string> delimiter{};
  std::optional<int> max_keys{};
  std::optional<std::string> continuation_token{};
  std::optional<std::string> start_after{};
};
struct ListObjectsV2Response {
  std::vector<ObjectSummary> contents{};
  std::vector<std::string> common_prefixes{};
  std::optional<int> key_count{};
  std::optional<bool> is_truncated{};
  std::optional<std::string> next_continuation_token{};
};

struct HeadObjectRequest {
  std::string bucket{};
  std::string key{};
  bool checksum_mode = false;  // x-amz-checksum-mode: ENABLED
  std::optional<std::string> version_id{};
};
// What HeadObject and GetObject answer of an object, as sent, and what its details keep of it.
struct ObjectProperties {
  std::optional<Instant> last_modified{};
  std::optional<std::string> etag{};
  std::optional<std::string> version_id{};
  std::optional<std::string> content_type{};
  std::optional<std::string> cache_control{};
  std::optional<std::string> content_disposition{};
  std::optional<std::string> content_encoding{};
  std::optional<std::string> content_language{};
  std::optional<std::string> expires{};  // the header's text as sent
  std::optional<std::string> server_side_encryption{};
  std::optional<std::string> sse_kms_key_id{};
  std::optional<bool> bucket_key_enabled{};
  std::optional<std::string> sse_customer_algorithm{};
  Checksums checksums{};
  std::optional<std::string> restore{};
  std::optional<std::string> archive_status{};
  std::optional<std::string> object_lock_mode{};
  std::optional<Instant> object_lock_retain_until{};
  std::optional<std::string> object_lock_legal_hold{};
  std::optional<std::string> website_redirect_location{};
  std::optional<bool> delete_marker{};
};
// Object headers as HeadObject and GetObject answer them.
struct ObjectHeaders : ObjectProperties {
  std::optional<std::int64_t> content_length{};
  std::optional<std::string> storage_class{};
  std::optional<std::string> content_range{};
  std::optional<std::string> accept_ranges{};
  std::map<std::string, std::string>
      metadata{};  // x-amz-meta-* without the prefix, name lower-case
  Headers raw{};  // every response header
};
ObjectHeaders parse_object_headers(const Headers& h);

struct GetObjectRequest {
  std::string bucket{};
  std::string key{};
  std::optional<std::string> range{};  // "bytes=100-"
  std::optional<std::string> if_match{};
  std::optional<std::string> version_id{};
  bool transfer_part = false;  // a transfer's download: outside the endpoint's share of slots
};
// A GetObject answer (200 or 206) whose body is pulled by the caller. With a Range, a 206's
// Content-Range is checked to start at the requested first byte (else a response failure); a 200
// is the whole object, the range ignored.
// The full-object checksum of a complete 200 body is validated as it ends when response checksums
// are in force and the answer carries a full-object CRC64NVME/CRC32/CRC32C/SHA-1/SHA-256 value; a mismatch
// fails the last `next` with a stream failure "checksum mismatch".
class ObjectBody {
 public:
  virtual ~ObjectBody() = default;
  virtual const ObjectHeaders& headers() const noexcept = 0;
  virtual int status() const noexcept = 0;
  virtual S3Result<std::optional<std::string_view>> next(std::stop_token stop) = 0;
  // The rest of the body through `sink`, straight from the transport's buffer, with the checks of
  // `next` at its end (BodyStream::drain).
  virtual S3Result<void> drain(std::stop_token stop, const std::function<bool(std::string_view)>& sink) = 0;
};

struct ContentHeaders {
  std::optional<std::string> content_type{};
  std::optional<std::string> cache_control{};
  std::optional<std::string> content_disposition{};
  std::optional<std::string> content_encoding{};
  std::optional<std::string> content_language{};
  std::optional<std::string> expires{};
};
struct SseHeaders {
  std::optional<std::string> server_side_encryption{};
  std::optional<std::string> sse_kms_key_id{};
  std::optional<bool> bucket_key_enabled{};
};

struct PutObjectRequest {
  std::string bucket{};
  std::string key{};
  std::shared_ptr<RequestBody> body{};  // null: empty body (folder markers)
  ContentHeaders content{};
  std::map<std::string, std::string> metadata{};
  std::optional<std::string> storage_class{};
  SseHeaders sse{};
  std::optional<std::string> content_md5{};
  bool transfer_part = false;  // a transfer's upload: outside the endpoint's share of slots
};
// PutObject under request checksums "when_supported" carries x-amz-checksum-crc32 of the body
// (computed in one extra pass over a file body, never buffering it); "when_required" sends none.
struct PutObjectResponse {
  std::optional<std::string> etag{};
  std::optional<std::string> version_id{};
  Checksums checksums{};
};

struct DeleteObjectRequest {
  std::string bucket{};
  std::string key{};
  std::optional<std::string> version_id{};
};

struct ObjectIdentifier {
  std::string key{};
  std::optional<std::string> version_id{};
};
struct DeleteObjectsRequest {
  std::string bucket{};
  std::vector<ObjectIdentifier> objects{};  // 1..1000
  bool quiet = false;
};
struct DeletedEntry {
  std::optional<std::string> key{};
  std::optional<std::string> version_id{};
};
struct DeleteErrorEntry {
  std::optional<std::string> key{};
  std::optional<std::string> version_id{};
  std::optional<std::string> code{};
  std::optional<std::string> message{};
};
struct DeleteObjectsResponse {
  std::vector<DeletedEntry> deleted{};
  std::vector<DeleteErrorEntry> errors{};
};

struct CopyObjectRequest {
  std::string bucket{};
  std::string key{};  // destination
  std::string source_bucket{};
  std::string source_key{};  // encoded into x-amz-copy-source
  std::optional<std::string> source_version_id{};
  std::optional<std::string> copy_source_if_match{};
  std::optional<std::string> metadata_directive{};  // COPY | REPLACE
  std::optional<std::string> tagging_directive{};   // COPY | REPLACE
  std::optional<std::string> tagging{};             // x-amz-tagging (with REPLACE)
  ContentHeaders content{};
  std::map<std::string, std::string> metadata{};
  std::optional<std::string> website_redirect_location{};
  std::optional<std::string> storage_class{};
  SseHeaders sse{};
};
struct CopyObjectResponse {
  std::optional<std::string> etag{};
  std::optional<std::string> version_id{};
  std::optional<Instant> last_modified{};
};

struct Tag {
  std::string key{};
  std::string value{};
};
struct GetObjectTaggingResponse {
  std::vector<Tag> tags{};
};

struct CreateMultipartUploadRequest {
  std::string bucket{};
  std::string key{};
  ContentHeaders content{};
  std::map<std::string, std::string> metadata{};
  std::optional<std::string> website_redirect_location{};
  std::optional<std::string> storage_class{};
  std::optional<std::string> tagging{};
  SseHeaders sse{};
  // "CRC32" etc.: x-amz-checksum-algorithm, only when given. Parts of an upload opened with an
  // algorithm must then name it too (UploadPartRequest::checksum_algorithm).
  std::optional<std::string> checksum_algorithm{};
};
struct CreateMultipartUploadResponse {
  std::optional<std::string> upload_id{};
  std::optional<std::string> bucket{};
  std::optional<std::string> key{};
  std::optional<std::string> checksum_algorithm{};
};

struct UploadPartRequest {
  std::string bucket{};
  std::string key{};
  std::string upload_id{};
  int part_number = 0;
  std::shared_ptr<RequestBody> body{};  // required
  // When given ("CRC32", "CRC32C", "CRC64NVME", "SHA1", "SHA256"), the part's checksum is computed (one extra
  // pass over a file body) and sent as x-amz-checksum-*. Not added on its own: a part checksum
  // must match the algorithm the upload was opened with.
  std::optional<std::string> checksum_algorithm{};
};
struct UploadPartResponse {
  std::optional<std::string> etag{};
  Checksums checksums{};
};

struct UploadPartCopyRequest {
  std::string bucket{};
  std::string key{};
  std::string upload_id{};
  int part_number = 0;
  std::string source_bucket{};
  std::string source_key{};
  std::optional<std::string> source_version_id{};
  std::optional<std::string> copy_source_range{};  // "bytes=0-99"
  std::optional<std::string> copy_source_if_match{};
};
struct UploadPartCopyResponse {
  std::optional<std::string> etag{};
  std::optional<Instant> last_modified{};
  Checksums checksums{};
};

struct CompletedPart {
  int part_number = 0;
  std::optional<std::string> etag{};
  // The five values are sent only when given; the type is not sent.
  Checksums checksums{};
};
struct CompleteMultipartUploadRequest {
  std::string bucket{};
  std::string key{};
  std::string upload_id{};
  std::vector<CompletedPart> parts{};  // sent in the given order
};
struct CompleteMultipartUploadResponse {
  std::optional<std::string> location{};
  std::optional<std::string> bucket{};
  std::optional<std::string> key{};
  std::optional<std::string> etag{};
  std::optional<std::string> version_id{};
  Checksums checksums{};
};

struct AbortMultipartUploadRequest {
  std::string bucket{};
  std::string key{};
  std::string upload_id{};
};

struct PresignRequest {
  std::string method = "GET";  // GET or PUT
  std::string bucket{};
  std::string key{};
  std::optional<std::string> content_type{};  // signed when given (PUT)
  std::int64_t expires_secs = 3600;           // 1..604800
  Clock::time_point start{};                  // signing time
};
struct PresignedRequest {
  std::string method{};
  std::string url{};
  Headers headers{};  // headers the request must carry (signed), e.g. Content-Type
};

// --- client -------------------------------------------------------------------------------------

class S3Client {
 public:
  // Fails (construction) on a missing credentials provider or an endpoint that cannot be used.
  static S3Result<std::shared_ptr<S3Client>> create(ClientConfig cfg);

  const ClientConfig& config() const noexcept { return cfg_; }
  const std::string& region() const noexcept { return cfg_.region; }
  const ResolvedEndpoint& endpoint() const noexcept { return ep_; }

  S3Result<ListBucketsResponse> list_buckets(const ListBucketsRequest& r, std::stop_token st) const;
  S3Result<void> create_bucket(const CreateBucketRequest& r, std::stop_token st) const;
  S3Result<void> delete_bucket(const std::string& bucket, std::stop_token st) const;
  S3Result<HeadBucketResponse> head_bucket(const std::string& bucket, std::stop_token st) const;
  S3Result<BucketLocationResponse> get_bucket_location(const std::string& bucket,
                                                       std::stop_token st) const;
  S3Result<BucketVersioningResponse> get_bucket_versioning(const std::string& bucket,
                                                           std::stop_token st) const;
  S3Result<BucketEncryptionResponse> get_bucket_encryption(const std::string& bucket,
                                                           std::stop_token st) const;
  S3Result<ObjectLockConfigurationResponse> get_object_lock_configuration(const std::string& bucket,
                                                                          std::stop_token st) const;
  // Listings (list_multipart_uploads: the service's default page of 1,000; list_objects_v2:
  // `max_keys`, else 1,000): a page of more entries (a common prefix counts as one), or a body
  // longer than listing_body_bound of that number, is a response failure (body_over_limit set for
  // the body), refused before the page is parsed in full.
  S3Result<ListMultipartUploadsResponse> list_multipart_uploads(
      const ListMultipartUploadsRequest& r, std::stop_token st) const;
  S3Result<void> abort_multipart_upload(const AbortMultipartUploadRequest& r,
                                        std::stop_token st) const;
  S3Result<ListObjectsV2Response> list_objects_v2(const ListObjectsV2Request& r,
                                                  std::stop_token st) const;
  S3Result<ObjectHeaders> head_object(const HeadObjectRequest& r, std::stop_token st) const;
  // Answers once the headers arrived (200, or 206 for a Range); 304/412 and errors are failures.
  S3Result<std::unique_ptr<ObjectBody>> get_object(const GetObjectRequest& r,
                                                   std::stop_token st) const;
  S3Result<PutObjectResponse> put_object(const PutObjectRequest& r, std::stop_token st) const;
  S3Result<void> delete_object(const DeleteObjectRequest& r, std::stop_token st) const;
  S3Result<DeleteObjectsResponse> delete_objects(const DeleteObjectsRequest& r,
                                                 std::stop_token st) const;
  S3Result<CopyObjectResponse> copy_object(const CopyObjectRequest& r, std::stop_token st) const;
  S3Result<GetObjectTaggingResponse> get_object_tagging(const std::string& bucket,
                                                        const std::string& key,
                                                        std::stop_token st) const;
  S3Result<CreateMultipartUploadResponse> create_multipart_upload(
      const CreateMultipartUploadRequest& r, std::stop_token st) const;
  S3Result<UploadPartResponse> upload_part(const UploadPartRequest& r, std::stop_token st) const;
  S3Result<UploadPartCopyResponse> upload_part_copy(const UploadPartCopyRequest& r,
                                                    std::stop_token st) const;
  S3Result<CompleteMultipartUploadResponse> complete_multipart_upload(
      const CompleteMultipartUploadRequest& r, std::stop_token st) const;

  // Query-string presigning (no request is sent; the credentials provider is asked once).
  S3Result<PresignedRequest> presign(const PresignRequest& r, std::stop_token st = {}) const;

  // What the client's requests share (request_engine.hpp), public for the request engine.
  struct Impl;

 private:
  S3Client() = default;
  ClientConfig cfg_;
  ResolvedEndpoint ep_;
  std::shared_ptr<Impl> impl_;
};

// True for error codes that standard retry mode retries (throttling and transient codes).
bool is_retryable_error_code(std::string_view code) noexcept;
bool is_retryable_status(int status) noexcept;

// The longest body of a listing page of `entries` entries (keys of at most 1,024 bytes, escaped).
// A listing's answer is read up to this bound, not the transport's.
std::size_t listing_body_bound(std::size_t entries);

// The listing reader: the body of a 200 ListObjectsV2 answer to a request of `asked` keys as its
// page, or the failure list_objects_v2 answers for it. Pure.
S3Result<ListObjectsV2Response> read_object_list(std::string body, std::size_t asked = 1000);

}  // namespace ostrel::s3
