/*
 * Lists, inspects and deletes S3 objects through a handle's client and turns the answers into
 * plain records and JSON. Request failures go through a classifier, so callers branch on an
 * ErrorCode rather than on raw client errors. A listing runs from walk_prefix through
 * list_prefix_page one page at a time, and the summaries of a page become ObjectEntry values.
 * Deletion enters at delete_batch, which bounds the time and leaves the work to the recursive
 * delete_keys; collect_delete_errors then condenses the per-key failures. Nothing is kept here
 * between calls.
 */
#include "aws/objects.hpp"

#include "aws/metadata_words.hpp"
#include "aws/errors.hpp"
#include "core/logging.hpp"
#include "model/keys.hpp"
#include "platform/base/time.hpp"
#include "platform/base/utf8.hpp"
#include "platform/runtime/timer.hpp"

#include <chrono>
#include <iterator>
#include <memory>
#include <span>

namespace ostrel::aws {

using model::check_bucket_name;
using model::validate_key;

using core::AppError;
using core::error_code_debug_name;
using core::ErrorCode;
using core::fail;
using core::log_warn;
using core::new_app_error;
using core::Result;
using core::Status;

bool etag_is_multipart(const std::optional<std::string>& etag) {
  // A missing ETag counts as not multipart. With one, the quotes are stripped from both ends of a
  // view and the string itself stays as it was: "\"9b2c-3\"" is searched as 9b2c-3 and gives true,
  // "\"9b2c\"" gives false.
  if (!etag) return false;
  std::string_view v = *etag;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v.find('-') != std::string_view::npos;
}

Result<bool> prefix_has_objects(const S3Handle& handle, const std::string& bucket, const std::string& prefix) {
  s3::ListObjectsV2Request req;
  req.bucket = bucket;
  req.prefix = prefix;
  req.max_keys = 1;
  auto r = handle.client->list_objects_v2(req, {});
  if (!r) return fail(classify_sdk_error(r.error()));
  // The key count is optional in the answer, so a missing or zero count still gives true when the
  // page holds an object.
  return (r->key_count && *r->key_count > 0) || !r->contents.empty();
}

Result<bool> object_exists(const S3Handle& handle, const std::string& bucket, const std::string& key) {
  s3::HeadObjectRequest req;
  req.bucket = bucket;
  req.key = key;
  auto r = handle.client->head_object(req, {});
  if (r) return true;
  AppError e = classify_sdk_error(r.error());
  // Both codes mean absence. Anything else, a refused access for example, must stay an error, or
  // the caller would take an object it may not see for one that does not exist.
  if (e.code == ErrorCode::NotFound || e.code == ErrorCode::NoSuchKey) return false;
  return fail(std::move(e));
}

Result<s3::ListObjectsV2Response> list_prefix_page(const S3Handle& handle, const std::string& bucket,
                                                   const std::string& prefix,
                                                   const std::optional<std::string>& continuation,
                                                   const CancelToken& cancel) {
  if (cancel.is_cancelled()) return fail(cancelled_error());
  s3::ListObjectsV2Request req;
  req.bucket = bucket;
  req.prefix = prefix;
  req.max_keys = kPrefixPageKeys;
  req.continuation_token = continuation;
  auto r = handle.client->list_objects_v2(req, cancel.stop_token());
  // Tested before the result, so a cancellation during the request is reported as such, whether
  // the client came back with an error or with a complete page.
  if (cancel.is_cancelled()) return fail(cancelled_error());
  if (!r) return fail(classify_listing_error(r.error(), handle.region));
  return std::move(*r);
}

Status walk_prefix(const S3Handle& handle, const std::string& bucket, const std::string& prefix,
                   const CancelToken& cancel, const PrefixPageTake& take) {
  return walk_pages<s3::ListObjectsV2Response>(
      cancel,
      [&](const std::optional<PageMark>& from) {
        // Without a mark the walk is at its first page and sends no continuation token; later
        // calls pass on the token of the mark they are given.
        return list_prefix_page(handle, bucket, prefix, from ? std::optional<std::string>(from->token) : std::nullopt,
                                cancel);
      },
      take);
}

std::size_t leave_out_non_utf8_keys(s3::ListObjectsV2Response& page) {
  // Taken before the erasing, because the answer is a difference: 2 folders and 5 objects make 7,
  // and if 1 folder and 3 objects remain, 3 were removed. Erasing only shrinks the lists, so the
  // unsigned subtraction cannot wrap.
  const std::size_t before = page.common_prefixes.size() + page.contents.size();
  std::erase_if(page.common_prefixes, [](const std::string& folder) { return !utf8_valid(folder); });
  // A summary without a key is kept here; to_object_entry gives it an empty key.
  std::erase_if(page.contents, [](const s3::ObjectSummary& o) { return o.key && !utf8_valid(*o.key); });
  return before - page.common_prefixes.size() - page.contents.size();
}

void log_left_out_keys(std::size_t count, const std::string& bucket) {
  if (count == 0) return;
  log_warn("ostrel_lib::commands::browse", "listed keys that are not valid UTF-8 were left out",
           {{"count", std::to_string(count)}, {"bucket", bucket}});
}

ObjectEntry to_object_entry(const s3::ObjectSummary& o) {
  ObjectEntry e;
  e.key = o.key.value_or("");
  // A missing or negative size becomes 0. summarize_prefixes_with relies on this when it casts the
  // size to an unsigned number, where -1 would turn into an enormous byte count.
  e.size = (o.size && *o.size > 0) ? *o.size : 0;
  e.lastModified = o.last_modified;
  e.etag = o.etag;
  e.storageClass = o.storage_class;
  return e;
}

ObjectDetails object_details_from(const std::string& bucket, const std::string& key, const std::string& region,
                                  const s3::ObjectHeaders& h) {
  ObjectDetails d;
  // Assigns only the base part, the properties as sent. The fields worked out from them are filled
  // in below.
  static_cast<s3::ObjectProperties&>(d) = h;
  d.bucket = bucket;
  d.key = key;
  d.region = region;
  d.size = (h.content_length && *h.content_length > 0) ? *h.content_length : 0;
  d.etag_is_multipart = etag_is_multipart(h.etag);
  // S3 leaves the storage class header out for objects in the standard class, so its absence is
  // read as STANDARD.
  d.storage_class = h.storage_class.value_or("STANDARD");
  d.metadata = decode_metadata(h.metadata);
  return d;
}

Result<ObjectDetails> describe_object(const S3Handle& handle, const std::string& bucket, const std::string& key) {
  // Tested ahead of the name check, so that an empty bucket gets the request to choose one instead
  // of a complaint about its name.
  if (bucket.empty()) return fail(new_app_error(ErrorCode::InvalidInput, kChooseBucketFirst));
  TRY_VOID(check_bucket_name(bucket));
  TRY_VOID(validate_key(key));
  s3::HeadObjectRequest req;
  req.bucket = bucket;
  req.key = key;
  req.checksum_mode = true;
  auto r = handle.client->head_object(req, {});
  if (!r) {
    AppError e = classify_sdk_error(r.error());
    // The answer to a HEAD request has no body that could name the error, so a plain not-found is
    // turned into the more exact no_such_key. The bucket is not checked separately.
    if (e.code == ErrorCode::NotFound) return fail(new_app_error(ErrorCode::NoSuchKey, "The object does not exist."));
    return fail(std::move(e));
  }
  return object_details_from(bucket, key, handle.region, *r);
}

Json object_entry_shape() {
  return shape::record("ObjectEntry", {{"key", "string"},
                                       {"size", "integer"},
                                       {"lastModified", shape::nullable("time")},
                                       {"etag", shape::nullable("string")},
                                       {"storageClass", shape::nullable("string")}});
}

Json object_entry_json(const ObjectEntry& e) {
  Json j = Json::object();
  j["key"] = e.key;
  j["size"] = e.size;
  // An absent time is written as null instead of being left out, as object_entry_shape declares.
  // The two functions have to be changed together.
  j["lastModified"] = e.lastModified ? Json(format_rfc3339(*e.lastModified)) : Json(nullptr);
  j["etag"] = json_write(e.etag);
  j["storageClass"] = json_write(e.storageClass);
  return j;
}

void write_object_entries(Json& object, std::string_view name, const std::vector<ObjectEntry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(object_entry_json(e));
  // An empty list is written as an empty array, and a member already stored under this name is
  // replaced.
  object[std::string(name)] = std::move(arr);
}

Status delete_object(const S3Handle& handle, const std::string& bucket, const std::string& key,
                     std::stop_token stop) {
  s3::DeleteObjectRequest req;
  req.bucket = bucket;
  req.key = key;
  auto r = handle.client->delete_object(req, stop);
  if (!r) return fail(classify_sdk_error(r.error()));
  return {};
}

namespace {

// Deletes the keys with one batch request and, depending on how that fails, splits the batch, goes
// key by key or gives up. An error return carries no per-key failures, not even those already
// gathered, and keys deleted before it stay deleted.
Result<std::vector<DeleteFailure>> delete_keys(const S3Handle& handle, const std::string& bucket,
                                               std::span<const std::string> keys, const CancelToken& cancel) {
  std::vector<DeleteFailure> failures;
  if (cancel.is_cancelled()) return fail(cancelled_error());
  s3::DeleteObjectsRequest req;
  req.bucket = bucket;
  // In quiet mode the service reports only the keys it could not delete, so an empty list of
  // failures means that the whole batch succeeded.
  req.quiet = true;
  req.objects.reserve(keys.size());
  for (const auto& k : keys) req.objects.push_back({k, std::nullopt});
  auto r = handle.client->delete_objects(req, cancel.stop_token());
  if (r) {
    for (auto& e : r->errors) failures.push_back({e.key.value_or(""), std::move(e.code), std::move(e.message)});
    return failures;
  }
  AppError batch = classify_sdk_error(r.error());
  // Comes before the time-out and fallback branches, so a cancelled call does not go on to send
  // smaller batches or single deletes.
  if (batch.code == ErrorCode::Cancelled || cancel.is_cancelled()) return fail(cancelled_error());
  if (s3::timed_out_after_sending(r.error()) && keys.size() > 1) {
    // The service may still be deleting the batch: smaller ones are sent instead of it again.
    const std::size_t half = keys.size() / 2;
    // 5 keys split into 2 and 3, and 1000 into 500 and 500. Both parts are non-empty because there
    // are at least two keys, so the recursion ends at single keys at the latest. The first half
    // goes first, which keeps the failures in key order.
    failures = TRY(delete_keys(handle, bucket, keys.first(half), cancel));
    std::vector<DeleteFailure> rest = TRY(delete_keys(handle, bucket, keys.subspan(half), cancel));
    failures.insert(failures.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    return failures;
  }
  // Only a refusal of the batch form itself is worth trying key by key. Other errors, including
  // the time-out of a single key, end the call here.
  if (batch.code != ErrorCode::InvalidInput && batch.code != ErrorCode::Unsupported) return fail(std::move(batch));
  for (const auto& k : keys) {
    auto one = delete_object(handle, bucket, k, cancel.stop_token());
    if (!one) {
      // A cancellation ends the loop, while any other error is noted against its key and the next
      // key is still tried.
      if (one.error().code == ErrorCode::Cancelled) return fail(std::move(one).error());
      failures.push_back({k, std::string(error_code_debug_name(one.error().code)), one.error().message});
    }
  }
  return failures;
}

}  // namespace

Result<std::vector<DeleteFailure>> delete_batch(const S3Handle& handle, const std::string& bucket,
                                                const std::vector<std::string>& keys, const CancelToken& cancel,
                                                std::chrono::milliseconds time_limit) {
  // Answered without a request, since there is nothing to delete.
  if (keys.empty()) return std::vector<DeleteFailure>{};
  if (keys.size() > MAX_DELETE_BATCH_KEYS) {
    return fail(new_app_error(ErrorCode::Internal, "delete_batch accepts at most 1000 keys"));
  }
  // The time limit cancels a token of its own, which ends the request in flight at once; the
  // timer holds it only while the call runs.
  auto bounded = std::make_shared<const CancelToken>(cancel.child());
  // The timer is not removed when the call returns early. It then finds the weak pointer expired
  // and does nothing, which is why it must not own the token.
  run_at(std::chrono::steady_clock::now() + time_limit, [weak = std::weak_ptr<const CancelToken>(bounded)] {
    if (auto token = weak.lock()) token->cancel();
  });
  auto r = delete_keys(handle, bucket, keys, *bounded);
  // Both the time limit and the caller surface as Cancelled from delete_keys. If the caller's own
  // token is not cancelled, the limit must have ended the call, and the error becomes a time-out.
  if (!r && r.error().code == ErrorCode::Cancelled && !cancel.is_cancelled()) {
    AppError e = new_app_error(ErrorCode::Timeout, "The server took too long to delete the objects.");
    e.retryable = false;
    return fail(std::move(e));
  }
  return r;
}

void collect_delete_errors(std::optional<std::string>& first, std::vector<std::string>& remaining,
                           std::vector<DeleteFailure>&& failures) {
  for (auto& f : failures) {
    // `first` survives from one batch to the next, so the text stays that of the earliest failure.
    // Code "SlowDown" with message "Reduce your request rate." gives "SlowDown: Reduce your
    // request rate."
    if (!first) {
      if (f.code && f.message) {
        first = *f.code + ": " + *f.message;
      } else if (f.code) {
        first = *f.code;
      } else if (f.message) {
        first = *f.message;
      } else {
        first = "unknown error";
      }
    }
    remaining.push_back(std::move(f.key));
  }
  // The loop moved only the keys out; clearing leaves the caller's vector empty rather than full
  // of failures without keys.
  failures.clear();
}

}  // namespace ostrel::aws
