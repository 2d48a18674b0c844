// The listing operations and the bounds of their pages.
#include <algorithm>
#include <limits>

#include "platform/s3/request_engine.hpp"

namespace ostrel::s3 {

std::size_t listing_body_bound(std::size_t entries) {
  // A key or prefix is at most 1,024 bytes of UTF-8, and XML escaping grows a byte to at most six
  // ("&quot;", "&apos;", "&#127;"; a reference to a longer character is fewer bytes per byte).
  constexpr std::size_t kEscapedKey = 6 * 1024;
  // An entry's other fields (ETag, size, dates, storage class, upload id, owner and initiator,
  // checksums, restore status, element names and the indentation of a pretty-printed answer).
  constexpr std::size_t kEntryFields = 4 * 1024;
  // The page's own fields: bucket, counts and flags, and the echoed prefix, delimiter, markers
  // and tokens (eight keys' worth).
  constexpr std::size_t kPageFields = 64 * 1024 + 8 * kEscapedKey;
  constexpr std::size_t kPerEntry = kEscapedKey + kEntryFields;
  // Rounded up to whole MiB, as a failure names it.
  constexpr std::size_t kMiB = 1u << 20;
  if (entries > (std::numeric_limits<std::size_t>::max() - kPageFields - kMiB) / kPerEntry)
    return std::numeric_limits<std::size_t>::max() / kMiB * kMiB;
  return (kPageFields + entries * kPerEntry + kMiB - 1) / kMiB * kMiB;
}

namespace {

// A listing that asks for no number gets the service's default page.
constexpr std::size_t kDefaultPageEntries = 1000;

std::size_t entries_asked(std::optional<int> max) {
  if (!max) return kDefaultPageEntries;
  return static_cast<std::size_t>(std::max(0, *max));
}

// Elements of one entry (an object's Contents has about a dozen with its owner, checksums and
// restore status) and of the page itself (its name, prefix, markers, tokens, counts): a page with
// more is no listing, and is refused before a document of that many nodes is built.
constexpr std::size_t kEntryElements = 32;
constexpr std::size_t kPageElements = 64;

// Start tags in `body` ("<" and a name's first character), counted up to `limit` + 1. A real
// page has a raw "<" only in its markup; one in a comment or CDATA only counts more.
std::size_t start_tags(std::string_view body, std::size_t limit) {
  std::size_t n = 0;
  for (std::size_t i = body.find('<'); i != std::string_view::npos && n <= limit; i = body.find('<', i + 1)) {
    if (i + 1 < body.size() && body[i + 1] != '/' && body[i + 1] != '!' && body[i + 1] != '?') ++n;
  }
  return n;
}

// A page whose body or markup is larger than `asked` entries can need: a response failure.
std::optional<Failure> refused_page(const HttpResponse& r, const char* what, std::size_t asked) {
  if (const std::size_t bound = listing_body_bound(asked); r.body.size() > bound) {
    Failure f = parse_failure(r, what);
    f.text = "the response body is too large";
    f.body_over_limit = bound;
    return f;
  }
  const std::size_t limit = kPageElements + asked * kEntryElements;
  if (start_tags(r.body, limit) <= limit) return std::nullopt;
  Failure f = parse_failure(r, what);
  f.causes.push_back({"the page holds more elements than " + std::to_string(asked) + " entries have", std::nullopt});
  return f;
}

// Counts a page's entries as they are read; more than were asked for make the page malformed.
// Such a page is refused, not cut: its continuation would start after the entries it dropped.
struct EntryCount {
  const HttpResponse& r;
  const char* what;
  std::size_t asked;
  std::size_t seen = 0;

  bool take() { return ++seen <= asked; }
  Failure failure() const {
    Failure f = parse_failure(r, what);
    f.causes.push_back({"the page lists more than the " + std::to_string(asked) + " entries asked for", std::nullopt});
    return f;
  }
};

}  // namespace

S3Result<ListBucketsResponse> S3Client::list_buckets(const ListBucketsRequest& r,
                                                     std::stop_token st) const {
  const Runner run{*this, *impl_};
  Op op;
  if (r.continuation_token) op.query.emplace_back("continuation-token", *r.continuation_token);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<ListBucketsResponse>(
      *resp, "bucket list", "ListAllMyBucketsResult", [](pugi::xml_node root) -> S3Result<ListBucketsResponse> {
        ListBucketsResponse out;
        for (auto b : root.child("Buckets").children("Bucket")) {
          BucketEntry e;
          e.name = child_text(b, "Name").value_or("");
          if (auto d = child_text(b, "CreationDate")) e.creation_date = parse_iso8601(*d);
          e.bucket_region = child_text(b, "BucketRegion");
          out.buckets.push_back(std::move(e));
        }
        out.continuation_token = child_text(root, "ContinuationToken");
        if (out.continuation_token && out.continuation_token->empty())
          out.continuation_token.reset();
        auto owner = root.child("Owner");
        if (owner) {
          out.owner_id = child_text(owner, "ID");
          out.owner_display_name = child_text(owner, "DisplayName");
        }
        return out;
      });
}

S3Result<ListMultipartUploadsResponse> S3Client::list_multipart_uploads(
    const ListMultipartUploadsRequest& r, std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_bucket("GET", r.bucket);
  if (r.key_marker) op.query.emplace_back("key-marker", *r.key_marker);
  op.query.emplace_back("uploads", "");
  if (r.upload_id_marker) op.query.emplace_back("upload-id-marker", *r.upload_id_marker);
  // max-uploads is not sent: the service's page is its default of 1,000.
  const std::size_t asked = entries_asked(std::nullopt);
  op.max_body = listing_body_bound(asked);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  if (auto refused = refused_page(*resp, "upload list", asked)) return std::unexpected(std::move(*refused));
  return parse_doc<ListMultipartUploadsResponse>(
      *resp, "upload list", "ListMultipartUploadsResult", [&](pugi::xml_node root) -> S3Result<ListMultipartUploadsResponse> {
        ListMultipartUploadsResponse out;
        EntryCount count{*resp, "upload list", asked};
        for (auto u : root.children("Upload")) {
          if (!count.take()) return std::unexpected(count.failure());
          MultipartUploadEntry e;
          e.key = child_text(u, "Key");
          e.upload_id = child_text(u, "UploadId");
          e.storage_class = child_text(u, "StorageClass");
          if (auto d = child_text(u, "Initiated")) e.initiated = parse_iso8601(*d);
          auto ini = u.child("Initiator");
          if (ini) {
            e.initiator_id = child_text(ini, "ID");
            e.initiator_display_name = child_text(ini, "DisplayName");
          }
          out.uploads.push_back(std::move(e));
        }
        out.is_truncated = child_bool(root, "IsTruncated");
        out.next_key_marker = child_text(root, "NextKeyMarker");
        out.next_upload_id_marker = child_text(root, "NextUploadIdMarker");
        return out;
      });
}

namespace {

S3Result<ListObjectsV2Response> read_object_list(HttpResponse& r, std::size_t asked) {
  if (auto refused = refused_page(r, "object list", asked)) return std::unexpected(std::move(*refused));
  return parse_doc<ListObjectsV2Response>(
      r, "object list", "ListBucketResult", [&](pugi::xml_node root) -> S3Result<ListObjectsV2Response> {
        ListObjectsV2Response out;
        // A common prefix counts against the asked number as a key does.
        EntryCount count{r, "object list", asked};
        for (auto c : root.children("Contents")) {
          if (!count.take()) return std::unexpected(count.failure());
          ObjectSummary o;
          o.key = child_text(c, "Key");
          o.size = child_int(c, "Size");
          if (auto d = child_text(c, "LastModified")) o.last_modified = parse_iso8601(*d);
          o.etag = child_text(c, "ETag");
          o.storage_class = child_text(c, "StorageClass");
          out.contents.push_back(std::move(o));
        }
        for (auto p : root.children("CommonPrefixes")) {
          if (!count.take()) return std::unexpected(count.failure());
          if (auto t = child_text(p, "Prefix")) out.common_prefixes.push_back(*t);
        }
        if (auto kc = child_int(root, "KeyCount")) out.key_count = static_cast<int>(*kc);
        out.is_truncated = child_bool(root, "IsTruncated");
        out.next_continuation_token = child_text(root, "NextContinuationToken");
        return out;
      });
}

}  // namespace

S3Result<ListObjectsV2Response> read_object_list(std::string body, std::size_t asked) {
  HttpResponse r;
  r.status = 200;
  r.body = std::move(body);
  return read_object_list(r, asked);
}

S3Result<ListObjectsV2Response> S3Client::list_objects_v2(const ListObjectsV2Request& r,
                                                          std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_bucket("GET", r.bucket);
  op.query.emplace_back("list-type", "2");
  if (r.continuation_token) op.query.emplace_back("continuation-token", *r.continuation_token);
  if (r.delimiter) op.query.emplace_back("delimiter", *r.delimiter);
  if (r.max_keys) op.query.emplace_back("max-keys", std::to_string(*r.max_keys));
  op.query.emplace_back("prefix", r.prefix);
  if (r.start_after) op.query.emplace_back("start-after", *r.start_after);
  const std::size_t asked = entries_asked(r.max_keys);
  op.max_body = listing_body_bound(asked);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return read_object_list(*resp, asked);
}

}  // namespace ostrel::s3
