/*
 * Copies an S3 object on the server side, optionally replacing its headers and metadata.
 * copy_object_server_side describes the source, refuses what cannot be copied, and chooses by size
 * between one CopyObject request and a copy in parts. Both are made conditional on the source's
 * ETag when it is known, and a refused condition goes on to copy_without_refused_condition. In a
 * copy in parts, worker threads send the part requests and queue their outcomes under a mutex,
 * while the calling thread takes them, reports progress, and completes or aborts the upload. The
 * upload must be opened before its parts and aborted only after the workers are joined.
 */
#include "aws/copy.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "aws/errors.hpp"
#include "model/keys.hpp"
#include "aws/metadata_words.hpp"
#include "aws/upload_ids.hpp"
#include "core/logging.hpp"

namespace ostrel::aws {

using model::validate_key;

using core::AppError;
using core::debug_app_error;
using core::ErrorCode;
using core::fail;
using core::log_warn;
using core::new_app_error;
using core::Result;
using core::Status;

namespace {

// The characters a URI may carry unescaped; the ranges are written out so that the locale plays no
// part.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_encoded(std::string& out, std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // The cast matters: where char is signed, a byte above 0x7F would be negative and index
    // outside kHex. Each byte is escaped by itself, so "é" in UTF-8 (C3 A9) becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

bool clean_value(std::string_view v) { return !model::contains_control_character(v); }

bool valid_metadata_key(std::string_view k) {
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_' || ch == '.';
  });
}

// A copy does not take over the source's encryption by itself, so the settings are read from the
// source and stated for the new object.
s3::SseHeaders sse_headers(const ObjectDetails& details) {
  const SseChoice sse = sse_from_name(details);
  s3::SseHeaders h;
  h.server_side_encryption = sse.encryption;
  h.sse_kms_key_id = sse.kms_key_id;
  h.bucket_key_enabled = details.bucket_key_enabled;
  return h;
}

// The five content headers of an update.
s3::ContentHeaders content_headers(const MetadataUpdate& f) {
  s3::ContentHeaders c;
  c.content_type = f.contentType;
  c.cache_control = f.cacheControl;
  c.content_disposition = f.contentDisposition;
  c.content_encoding = f.contentEncoding;
  c.content_language = f.contentLanguage;
  return c;
}

// Either sign is enough: a request that failed for another reason while the user was cancelling is
// still answered as cancelled.
bool was_cancelled(const CopyRequest& r, const s3::Failure& f) { return f.cancelled || r.cancel.is_cancelled(); }

// `if_match`: the source's ETag the copy is conditional on; none: unconditional.
Result<CopyOutcome> copy_single(const CopyRequest& request, const ObjectDetails& details,
                                const std::optional<std::string>& if_match) {
  s3::CopyObjectRequest req;
  req.bucket = request.destination.bucket;
  req.key = request.destination.key;
  req.source_bucket = request.source.bucket;
  req.source_key = request.source.key;
  req.copy_source_if_match = if_match;
  req.tagging_directive = "COPY";
  // Without an update no metadata directive is sent, and S3 then keeps the source's metadata. With
  // REPLACE nothing is kept, so whatever should survive has to be sent again below.
  if (request.update) {
    req.metadata_directive = "REPLACE";
    req.content = content_headers(*request.update);
    // A replaced header set would otherwise lose the object's Expires.
    req.content.expires = details.expires;
    req.metadata = encode_metadata(request.update->metadata);
    req.website_redirect_location = details.website_redirect_location;
  }
  req.storage_class = storage_class_to_send(details);
  req.sse = sse_headers(details);

  if (request.cancel.is_cancelled()) return fail(cancelled_error());
  auto r = request.destination.handle.client->copy_object(req, request.cancel.stop_token());
  if (!r) {
    if (was_cancelled(request, r.error())) return fail(cancelled_error());
    return fail(classify_sdk_error(r.error()));
  }
  // One request has no steps in between, so the full size is reported once, after it has
  // succeeded.
  if (request.progress) request.progress(static_cast<std::uint64_t>(details.size));
  return CopyOutcome{r->etag, details.size};
}

// Tags of the source as an x-amz-tagging value; none when it has none or they cannot be read.
std::optional<std::string> source_tagging(const CopyRequest& request) {
  auto r = request.source.handle.client->get_object_tagging(request.source.bucket, request.source.key, {});
  if (!r || r->tags.empty()) return std::nullopt;
  std::string out;
  for (const auto& t : r->tags) {
    // Keys and values are encoded so that '&' and '=' inside them cannot be taken for separators:
    // team "R&D" and year "24" give "team=R%26D&year=24".
    if (!out.empty()) out.push_back('&');
    out += fmt::format("{}={}", percent_encode(t.key), percent_encode(t.value));
  }
  return out;
}

// Whether the source still shows the ETag and size it was read with; a failed HEAD is its error.
Result<bool> source_unchanged(const CopyRequest& request, const ObjectDetails& details) {
  s3::HeadObjectRequest head;
  head.bucket = request.source.bucket;
  head.key = request.source.key;
  auto now = request.source.handle.client->head_object(head, {});
  if (!now) return fail(classify_sdk_error(now.error()));
  // A source described without an ETag never counts as unchanged, because an equal size alone does
  // not prove it.
  return details.etag && now->etag == details.etag && now->content_length == details.size;
}

// Declared ahead because copy_object_multipart, outside this unnamed namespace, calls it before
// its definition.
Result<CopyOutcome> copy_in_parts(const CopyRequest& request, const ObjectDetails& details,
                                  const std::optional<std::string>& if_match);

struct PartOutcome {
  // Counts from zero; the S3 part number is one higher.
  std::uint64_t index = 0;
  std::uint64_t length = 0;
  s3::S3Result<s3::UploadPartCopyResponse> result;
};

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_encoded(out, text, false);
  return out;
}

// The slashes of the key stay as they are and the bucket is not encoded: bucket "photos" with key
// "a b/c+d.txt" gives "photos/a%20b/c%2Bd.txt".
std::string copy_source(std::string_view bucket, std::string_view key) {
  std::string out(bucket);
  out.push_back('/');
  append_encoded(out, key, true);
  return out;
}

// Only the encryption names known here are passed on, and the key id only with the KMS ones. For
// any other name nothing is sent, which leaves the choice to the destination bucket's default.
SseChoice sse_from_name(const ObjectDetails& d) {
  if (!d.server_side_encryption) return {};
  const std::string& s = *d.server_side_encryption;
  if (s == "AES256") return {s, std::nullopt};
  if (s == "aws:kms" || s == "aws:kms:dsse") return {s, d.sse_kms_key_id};
  return {};
}

std::optional<std::string> storage_class_to_send(const ObjectDetails& d) {
  // STANDARD is what S3 uses when no class is named, so only other classes need to be sent.
  if (d.storageClass == "STANDARD") return std::nullopt;
  return d.storageClass;
}

// Parts finish in any order, but CompleteMultipartUpload wants ascending numbers. Parts without a
// number sort first and keep their order among themselves: 3, none, 1 becomes none, 1, 3.
void sort_completed_parts(std::vector<CompletedPart>& parts) {
  if (parts.size() < 2) return;
  std::stable_sort(parts.begin(), parts.end(), [](const CompletedPart& a, const CompletedPart& b) {
    if (!a.PartNumber) return b.PartNumber.has_value();
    if (!b.PartNumber) return false;
    return *a.PartNumber < *b.PartNumber;
  });
}

Status validate_user_metadata(const MetadataUpdate& update) {
  std::size_t total = 0;
  for (const auto& [k, v] : update.metadata) {
    if (!valid_metadata_key(k)) {
      return fail(new_app_error(ErrorCode::InvalidInput,
                                fmt::format("Metadata key \"{}\" is invalid. Use letters, digits, '-', '_' and '.'.", k)));
    }
    if (!clean_value(v)) {
      return fail(new_app_error(ErrorCode::InvalidInput,
                                fmt::format("Metadata value for \"{}\" contains control characters.", k)));
    }
  }
  // The limit covers keys and values together: key "owner" with value "ana" adds 8 bytes. It is
  // checked after the loop above, so an invalid key or value is reported before an excessive
  // total.
  for (const auto& [k, v] : update.metadata) total += k.size() + v.size();
  if (total > kMaxUserMetadataBytes) {
    return fail(new_app_error(ErrorCode::InvalidInput, "User metadata is limited to 2 KB in total."));
  }
  for (const auto* h : {&update.contentType, &update.cacheControl, &update.contentDisposition,
                        &update.contentEncoding, &update.contentLanguage}) {
    if (*h && (*h)->size() > kMaxHeaderValueBytes) {
      return fail(new_app_error(ErrorCode::InvalidInput, "Header values are limited to 8 KB."));
    }
    if (*h && !clean_value(**h)) {
      return fail(new_app_error(ErrorCode::InvalidInput, "Header values must not contain control characters."));
    }
  }
  return {};
}

std::uint64_t multipart_copy_part_size(std::uint64_t size, std::uint64_t requested) {
  constexpr std::uint64_t kMiB = 1'048'576;
  // The smallest part size that keeps the number of parts within kMaxCopyParts, rounded up to a
  // whole MiB on the next line: 1,048,577 becomes 2,097,152. The larger of this, the requested
  // size and the minimum wins, so a request can raise the part size but not lower it below either
  // bound.
  std::uint64_t min_for_count = (size + kMaxCopyParts - 1) / kMaxCopyParts;
  min_for_count = (min_for_count + kMiB - 1) / kMiB * kMiB;
  return std::max({min_for_count, requested, kMinCopyPartSize});
}

void abort_multipart_copy(const CopyRequest& request, const std::string& upload_id) {
  s3::AbortMultipartUploadRequest req{request.destination.bucket, request.destination.key, upload_id};
  // Sent with an empty stop token, since a cancelled copy must still be able to remove its parts.
  // A failure is only logged, so callers go on to return the error that led here.
  auto r = request.destination.handle.client->abort_multipart_upload(req, {});
  if (!r) {
    const AppError e = classify_sdk_error(r.error());
    log_warn("ostrel_lib::aws::copy", "failed to abort multipart copy", {{"error", debug_app_error(e)}});
  }
}

Result<CopyOutcome> copy_object_multipart(const CopyRequest& request, const ObjectDetails& details) {
  // Conditional on the ETag in `details`. A refused condition is returned as it is; only
  // copy_object_server_side tries again without it.
  return copy_in_parts(request, details, details.etag);
}

namespace {

Result<CopyOutcome> copy_in_parts(const CopyRequest& request, const ObjectDetails& details,
                                  const std::optional<std::string>& if_match) {
  const auto& dest = request.destination;
  const s3::S3Client& client = *dest.handle.client;

  // 1-4: everything the new object gets is stated explicitly.
  s3::CreateMultipartUploadRequest create;
  create.bucket = dest.bucket;
  create.key = dest.key;
  if (request.update) {
    create.content = content_headers(*request.update);
    create.metadata = encode_metadata(request.update->metadata);
  } else {
    create.content = {details.content_type, details.cache_control, details.content_disposition,
                      details.content_encoding, details.content_language, std::nullopt};
    create.metadata = encode_metadata(details.metadata);
  }
  // Parts carry no headers, so a copy in parts would otherwise lose the object's Expires.
  create.content.expires = details.expires;
  create.website_redirect_location = details.website_redirect_location;
  create.storage_class = storage_class_to_send(details);
  // Opening an upload in parts has no directive to copy tags, unlike CopyObject, so they are read
  // from the source and written out.
  create.tagging = source_tagging(request);
  create.sse = sse_headers(details);

  // No stop token is passed: a cancel during this request takes effect once the upload id is known
  // and the upload can be aborted.
  auto opened = client.create_multipart_upload(create, {});
  if (!opened) return fail(classify_sdk_error(opened.error()));
  const std::string upload_id =
      TRY(accept_upload_id(opened->upload_id, [&](const std::string& id) { abort_multipart_copy(request, id); }));

  // 5: part size and count.
  const auto size = static_cast<std::uint64_t>(details.size);
  const std::uint64_t part_size = multipart_copy_part_size(size, request.partSize);
  // Rounds up, so the last part may be shorter. 25 MiB in parts of 10 MiB makes 3 parts, the last
  // with the range bytes=20971520-26214399.
  const std::uint64_t count = (size + part_size - 1) / part_size;
  const unsigned concurrency = std::max(1u, request.partConcurrency);

  // 6: parts on helper threads; results are taken on this thread.
  std::mutex m;
  std::condition_variable cv;
  std::deque<PartOutcome> finished;
  // The next part to hand out. fetch_add gives each index to one worker, so no part is copied
  // twice.
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> copied{0};
  std::stop_source abandon;
  std::vector<CompletedPart> completed;
  completed.reserve(static_cast<std::size_t>(count));

  // A cancel stops the part requests and wakes the calling thread. Taking the mutex before
  // notifying keeps the wake-up from slipping in between that thread's check and its wait.
  std::stop_callback on_cancel(request.cancel.stop_token(), [&] {
    abandon.request_stop();
    std::lock_guard lock(m);
    cv.notify_all();
  });

  auto worker = [&] {
    for (;;) {
      if (abandon.stop_requested()) return;
      const std::uint64_t i = next.fetch_add(1);
      if (i >= count) return;
      const std::uint64_t first = i * part_size;
      // Ranges in the header include their last byte, hence the minus one; min cuts the last part
      // at the end of the object.
      const std::uint64_t last = std::min(size, (i + 1) * part_size) - 1;
      s3::UploadPartCopyRequest part;
      part.bucket = dest.bucket;
      part.key = dest.key;
      part.upload_id = upload_id;
      part.part_number = static_cast<int>(i + 1);
      part.source_bucket = request.source.bucket;
      part.source_key = request.source.key;
      part.copy_source_range = fmt::format("bytes={}-{}", first, last);
      part.copy_source_if_match = if_match;
      auto r = client.upload_part_copy(part, abandon.get_token());
      const bool failed = !r.has_value();
      {
        std::lock_guard lock(m);
        finished.push_back({i, last - first + 1, std::move(r)});
        cv.notify_all();
      }
      // After a failure no further part starts and the others are abandoned. The failure is
      // queued first, so the parts stopped because of it are never taken as the answer.
      if (failed) {
        abandon.request_stop();
        return;
      }
    }
  };

  std::optional<AppError> failure;
  {
    // The workers use the locals above by reference, so this block has to end, and join them,
    // before any of those locals goes away.
    std::vector<std::jthread> workers;
    const auto n = static_cast<unsigned>(std::min<std::uint64_t>(concurrency, count));
    workers.reserve(n);
    for (unsigned w = 0; w < n; ++w) workers.emplace_back(worker);

    std::unique_lock lock(m);
    while (completed.size() < count) {
      cv.wait(lock, [&] { return !finished.empty() || request.cancel.is_cancelled(); });
      // Checked before the queue, so a cancel is answered as such even when stopped parts have
      // already queued their failures.
      if (request.cancel.is_cancelled()) {
        failure = cancelled_error();
        break;
      }
      PartOutcome out = std::move(finished.front());
      finished.pop_front();
      if (!out.result) {
        failure = classify_sdk_error(out.result.error());
        break;
      }
      const std::uint64_t now = copied.fetch_add(out.length) + out.length;
      completed.push_back({out.result->etag, static_cast<std::int32_t>(out.index + 1)});
      if (request.progress) {
        // Progress runs without the lock so that workers can go on queueing results. It also lets
        // the callback cancel the copy: on_cancel would then run on this thread and take the same
        // mutex.
        lock.unlock();
        request.progress(now);
        lock.lock();
      }
    }
    lock.unlock();
    if (failure) abandon.request_stop();
    // The workers are joined here: abandoned requests stop at once.
  }

  if (failure) {
    // Runs after the join, so no part request of this copy is still under way when the upload is
    // removed.
    abort_multipart_copy(request, upload_id);
    return fail(std::move(*failure));
  }

  // 8: complete, parts in number order.
  sort_completed_parts(completed);
  s3::CompleteMultipartUploadRequest complete;
  complete.bucket = dest.bucket;
  complete.key = dest.key;
  complete.upload_id = upload_id;
  complete.parts.reserve(completed.size());
  for (const auto& p : completed) {
    s3::CompletedPart cp;
    cp.part_number = p.PartNumber.value_or(0);
    cp.etag = p.ETag;
    complete.parts.push_back(std::move(cp));
  }
  auto done = client.complete_multipart_upload(complete, {});
  if (!done) {
    // The parts stay stored until the upload is completed or aborted, so a failed completion has
    // to clean up as well.
    abort_multipart_copy(request, upload_id);
    return fail(classify_sdk_error(done.error()));
  }
  return CopyOutcome{done->etag, details.size};
}


// Some services refuse the copy's condition on the source although nothing changed (for sources
// uploaded in parts). When the source still shows what it was read with, the copy is made
// without the condition and stands only when the source shows the same afterwards. A copy onto
// the source itself cannot be checked that way: its refusal is answered.
Result<CopyOutcome> copy_without_refused_condition(
    const CopyRequest& request, const ObjectDetails& details, AppError refused,
    const std::function<Result<CopyOutcome>(const std::optional<std::string>&)>& copy) {
  auto before = source_unchanged(request, details);
  // If the source has changed, or cannot be checked, the refusal may be right and is returned as
  // it came.
  if (!before || !*before) return fail(std::move(refused));
  if (request.source.bucket == request.destination.bucket && request.source.key == request.destination.key) {
    refused.message = "The storage service refused the copy's condition on the source, although the source has not changed.";
    return fail(std::move(refused));
  }
  if (request.cancel.is_cancelled()) return fail(cancelled_error());
  // An error of the second copy is returned directly; the check and removal below concern only a
  // copy that was made.
  CopyOutcome copied = TRY(copy(std::nullopt));
  auto after = source_unchanged(request, details);
  if (after && *after) return copied;
  // Without the condition, the copy may hold the changed source, or parts of two versions, so it
  // is deleted. This also happens when the second check itself failed, and a failed deletion is
  // logged without replacing the error returned.
  if (auto removed = delete_object(request.destination.handle, request.destination.bucket, request.destination.key);
      !removed) {
    log_warn("ostrel_lib::aws::copy", "failed to remove a copy of a changed source",
             {{"error", debug_app_error(removed.error())}});
  }
  if (!after) return fail(std::move(after).error());
  return fail(new_app_error(ErrorCode::PreconditionFailed,
                            "The object was modified during the copy. Retry to copy the new version."));
}

}  // namespace

Result<CopyOutcome> copy_object_server_side(const CopyRequest& request) {
  TRY_VOID(validate_key(request.destination.key));
  // With an update, copying an object onto itself is allowed, because that is how its headers and
  // metadata are changed in place.
  if (!request.update && request.source.bucket == request.destination.bucket &&
      request.source.key == request.destination.key) {
    return fail(new_app_error(ErrorCode::InvalidInput, "The source and destination are the same object."));
  }
  auto described = describe_object(request.source.handle, request.source.bucket, request.source.key);
  if (!described) return fail(std::move(described.error()));
  const ObjectDetails& details = *described;
  if (details.sse_customer_algorithm) {
    return fail(new_app_error(ErrorCode::Unsupported,
                              "Objects encrypted with customer-provided keys (SSE-C) cannot be copied without the key."));
  }
  // Checked before any copy request, so invalid metadata leaves the destination untouched.
  if (request.update) TRY_VOID(validate_user_metadata(*request.update));
  // A copy made again after a refusal reports only what goes past the refused one's progress.
  CopyRequest r = request;
  std::uint64_t reported = 0;
  if (request.progress) {
    // If the refused copy had reported 16 MiB, a second one reporting 8, 16 and 24 MiB passes on
    // only the 24. `reported` needs no lock, as both ways of copying report from the calling
    // thread.
    r.progress = [&reported, report = request.progress](std::uint64_t n) {
      if (n <= reported) return;
      reported = n;
      report(n);
    };
  }
  // A size equal to the limit still goes as one request.
  const bool single = static_cast<std::uint64_t>(details.size) <= r.singleCopyLimit;
  auto copy = [&](const std::optional<std::string>& if_match) {
    return single ? copy_single(r, details, if_match) : copy_in_parts(r, details, if_match);
  };
  // The ETag ties the copy to the version just described, whose headers and size are used to build
  // the requests.
  auto copied = copy(details.etag);
  // Only a refused condition leads to a second attempt. Without an ETag no condition was sent, so
  // there is none to drop.
  if (copied || copied.error().code != ErrorCode::PreconditionFailed || !details.etag) return copied;
  return copy_without_refused_condition(r, details, std::move(copied).error(), copy);
}

}  // namespace ostrel::aws
