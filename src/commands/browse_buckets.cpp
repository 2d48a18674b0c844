/*
 * Lists, creates and deletes buckets, reads their settings and handles unfinished multipart
 * uploads. Each handler obtains an S3Handle for a profile or a bucket, runs the S3 work with it
 * and turns the outcome into JSON or an AppError. Most of that work sits in functions that take
 * the handle or its client and never touch AppState. Both listings go through walk_pages with two
 * lambdas, one fetching a page and one moving its entries into a local vector. The JSON writers
 * and the shape builders describe the same answers, so a key changed in one must change in the
 * other.
 */
#include "commands/browse_buckets.hpp"

#include <algorithm>

#include "aws/errors.hpp"
#include "aws/listing.hpp"
#include "commands/browse_common.hpp"
#include "model/profile_records.hpp"
#include "transfers/control.hpp"
#include "model/keys.hpp"
#include "aws/objects.hpp"
#include "platform/base/time.hpp"
#include "core/unicode.hpp"

namespace ostrel::commands {

using model::check_bucket_name;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;
using core::trim_unicode_whitespace;

using aws::BucketInfo;
using aws::cancelled_error;
using aws::classify_listing_error;
using aws::classify_sdk_error;
using aws::kChooseBucketFirst;
using aws::PageMark;
using aws::PageTaken;
using aws::probe_bucket;
using aws::S3Handle;
using aws::start_at;
using aws::walk_pages;
using aws::write_bucket_probe;


namespace {


// The literal is split after \x93 because a hex escape takes in every hex digit that follows it;
// joined up, the 6 and 3 of "63" would be read as part of the escape.
constexpr std::string_view kNewBucketNameMessage =
    "Bucket names must be 3\xE2\x80\x93" "63 characters of lowercase letters, digits, dots and hyphens, and start "
    "and end with a letter or digit.";

}  // namespace

Json bucket_listing_json(const BucketListing& listing) {
  Json buckets = Json::array();
  for (const auto& b : listing.buckets) {
    Json e = Json::object();
    e["name"] = b.name;
    e["creationDate"] = json_write(b.creationDate);
    e["region"] = json_write(b.region);
    buckets.push_back(std::move(e));
  }
  Json out = Json::object();
  out["buckets"] = std::move(buckets);
  out["listDenied"] = listing.listDenied;
  out["message"] = json_write(listing.message);
  return out;
}

// Gathers the pages into one listing and sorts it only after the last one, so the order does not
// depend on how the server split the pages. Any failure other than a refusal before the first
// bucket discards what was gathered.
Result<BucketListing> collect_buckets(const s3::S3Client& client, const CancelToken& cancel) {
  BucketListing listing;
  auto walked = walk_pages<s3::ListBucketsResponse>(
      cancel,
      [&](const std::optional<PageMark>& from) -> Result<s3::ListBucketsResponse> {
        s3::ListBucketsRequest req;
        start_at(req, from);
        auto page = client.list_buckets(req, cancel.stop_token());
        // Tested before the page itself: a cancelled request may come back as an error or as a
        // complete page, and either way the caller should see the cancellation.
        if (cancel.is_cancelled()) return fail(cancelled_error());
        if (!page) return fail(classify_listing_error(page.error(), client.config().region));
        return std::move(*page);
      },
      [&](s3::ListBucketsResponse& page) -> Result<PageTaken> {
        const std::size_t before = listing.buckets.size();
        for (auto& b : page.buckets) {
          if (b.name.empty()) continue;
          listing.buckets.push_back(BucketListEntry{std::move(b.name), b.creation_date, std::move(b.bucket_region)});
        }
        // The cap is tested after a whole page is taken, so the list can end above it: with a cap
        // of 10 and pages of 4, the walk stops at 12.
        const bool full = listing.buckets.size() >= MAX_LISTED_ENTRIES;
        // The count is the growth of the list, not the size of the page, because nameless entries
        // were skipped.
        return PageTaken{listing.buckets.size() - before, full ? PageTaken::Then::stop : PageTaken::Then::more};
      });
  if (!walked) {
    // Credentials that may not list buckets can still be valid for a known bucket, so a refusal
    // with nothing gathered is a successful answer with listDenied set. If a later page is refused
    // after some buckets arrived, the error is returned instead.
    if (walked.error().code == ErrorCode::AccessDenied && listing.buckets.empty()) {
      return BucketListing{{}, true, std::string(kListDeniedMessage)};
    }
    return fail(std::move(walked).error());
  }
  std::stable_sort(listing.buckets.begin(), listing.buckets.end(),
                   [](const BucketListEntry& a, const BucketListEntry& b) { return a.name < b.name; });
  return listing;
}

bool ipv4_shaped(std::string_view name) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    unsigned value = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + static_cast<unsigned>(ch - '0');
      // Testing after each digit also prevents overflow on long digit runs: value is at most 255
      // before a step, so it never passes 2559.
      if (value > 255) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Applies the naming rules locally, so a bad name is refused with one readable message before any
// request is made. The same text is used for every rule that fails.
Status check_new_bucket_name(std::string_view name) {
  auto refuse = [] { return fail(new_app_error(ErrorCode::InvalidInput, kNewBucketNameMessage)); };
  // Must come first, since front() and back() below need a non-empty name. The size is in bytes,
  // which equals characters for any name that passes the next loop.
  if (name.size() < 3 || name.size() > 63) return refuse();
  auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
  for (char ch : name) {
    if (!alnum(ch) && ch != '.' && ch != '-') return refuse();
  }
  if (!alnum(name.front()) || !alnum(name.back())) return refuse();
  if (name.find("..") != std::string_view::npos) return refuse();
  if (ipv4_shaped(name)) return refuse();
  return {};
}

// Creates the bucket in the requested region, or in the handle's own when the region is absent or
// empty. With a custom endpoint no location constraint is sent and the handle's client is used as
// it is, so the region argument has no effect there.
Status create_bucket_with(const S3Handle& handle, bool has_custom_endpoint, std::string_view raw_name,
                          const std::optional<std::string>& region) {
  // The trimmed copy is both checked and sent, so surrounding whitespace in the input does not
  // fail the check.
  const std::string name(trim_unicode_whitespace(raw_name));
  TRY_VOID(check_new_bucket_name(name));
  const std::string chosen = (region && !region->empty()) ? *region : handle.region;

  s3::CreateBucketRequest req;
  req.bucket = name;
  // S3 does not accept us-east-1 as a location constraint; that region is chosen by leaving the
  // constraint out.
  if (!has_custom_endpoint && chosen != "us-east-1") req.location_constraint = chosen;

  // A regional AWS endpoint refuses another region's location constraint; only us-east-1 takes
  // any. So a profile of another region creates through a one-off client of the chosen region.
  std::shared_ptr<const s3::S3Client> client = handle.client;
  // For a eu-west-1 profile, choosing us-east-1 builds a new client and sends no constraint. For a
  // us-east-1 profile, choosing eu-west-1 keeps the existing client and sends the constraint.
  if (!has_custom_endpoint && handle.region != "us-east-1" && handle.region != chosen) {
    // This is a copy, so changing the region leaves the shared client of the handle as it was.
    s3::ClientConfig cfg = handle.client->config();
    cfg.region = chosen;
    auto made = s3::S3Client::create(std::move(cfg));
    if (!made) return fail(classify_sdk_error(made.error()));
    client = std::move(*made);
  }
  auto r = client->create_bucket(req, {});
  if (!r) return fail(classify_sdk_error(r.error()));
  return {};
}

// Does not ask for confirmation: the typed name is compared in the delete_bucket handler, so any
// other caller has to do that itself.
Status delete_bucket_with(const S3Handle& handle, const std::string& name) {
  if (name.empty()) return fail(new_app_error(ErrorCode::InvalidInput, kChooseBucketFirst));
  TRY_VOID(check_bucket_name(name));
  auto r = handle.client->delete_bucket(name, {});
  if (!r) return fail(classify_sdk_error(r.error()));
  return {};
}

// Never fails: a request error, such as a missing permission, becomes "unknown". S3 sends no
// status for a bucket that never had versioning turned on, which is why an absent status means
// "disabled".
std::string versioning_status(const s3::S3Client& client, const std::string& bucket) {
  auto r = client.get_bucket_versioning(bucket, {});
  if (!r) return "unknown";
  if (r->status && *r->status == "Enabled") return "enabled";
  if (r->status && *r->status == "Suspended") return "suspended";
  return "disabled";
}

Json multipart_uploads_json(const std::vector<MultipartUploadInfo>& uploads) {
  Json out = Json::array();
  for (const auto& u : uploads) {
    Json e = Json::object();
    e["key"] = u.key;
    e["uploadId"] = u.uploadId;
    e["initiated"] = json_write(u.initiated);
    e["storageClass"] = json_write(u.storageClass);
    out.push_back(std::move(e));
  }
  return out;
}

// Follows the same pattern as collect_buckets, but returns every error as it is and keeps the
// server's order.
Result<std::vector<MultipartUploadInfo>> collect_multipart_uploads(const S3Handle& handle, const std::string& bucket,
                                                                   const CancelToken& cancel) {
  if (bucket.empty()) return fail(new_app_error(ErrorCode::InvalidInput, kChooseBucketFirst));
  TRY_VOID(check_bucket_name(bucket));
  std::vector<MultipartUploadInfo> out;
  TRY_VOID(walk_pages<s3::ListMultipartUploadsResponse>(
      cancel,
      [&](const std::optional<PageMark>& from) -> Result<s3::ListMultipartUploadsResponse> {
        s3::ListMultipartUploadsRequest req;
        req.bucket = bucket;
        start_at(req, from);
        auto page = handle.client->list_multipart_uploads(req, cancel.stop_token());
        if (cancel.is_cancelled()) return fail(cancelled_error());
        if (!page) return fail(classify_sdk_error(page.error()));
        return std::move(*page);
      },
      [&](s3::ListMultipartUploadsResponse& page) -> Result<PageTaken> {
        const std::size_t before = out.size();
        for (auto& u : page.uploads) {
          // Aborting an upload takes both its key and its id, so an entry lacking either is left
          // out.
          if (!u.key || !u.upload_id) continue;
          out.push_back(MultipartUploadInfo{std::move(*u.key), std::move(*u.upload_id), u.initiated,
                                            std::move(u.storage_class)});
        }
        const bool full = out.size() >= MAX_LISTED_ENTRIES;
        return PageTaken{out.size() - before, full ? PageTaken::Then::stop : PageTaken::Then::more};
      }));
  return out;
}

Json bucket_info_json(const BucketInfo& info) {
  Json out = Json::object();
  out["name"] = info.name;
  out["region"] = info.region;
  write_bucket_probe(out, "versioning", info.versioning);
  write_bucket_probe(out, "encryption", info.encryption);
  write_bucket_probe(out, "objectLock", info.objectLock);
  return out;
}

namespace {

struct ListBucketsArgs {
  Uuid profile_id;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
  }
};

struct CreateBucketArgs {
  Uuid profile_id;
  std::string name;
  std::optional<std::string> region;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("name", name);
    f("region", region);
  }
};

// The two names are sent separately so that the back end can compare them itself instead of
// relying on the dialog.
struct DeleteBucketArgs {
  Uuid profile_id;
  std::string name;
  std::string confirm_name;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("name", name);
    f("confirmName", confirm_name);
  }
};

// bucket_info, bucket_versioning and list_multipart_uploads.
struct BucketArgs {
  Uuid profile_id;
  std::string bucket;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
  }
};

// Both the key and the upload id are needed, because one key can have several unfinished uploads.
struct AbortMultipartUploadArgs {
  Uuid profile_id;
  std::string bucket;
  std::string key;
  std::string upload_id;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("key", key);
    f("uploadId", upload_id);
  }
};

Json bucket_listing_shape() {
  const Json entry = shape::record(
      "BucketEntry", {{"name", "string"}, {"creationDate", shape::nullable("time")}, {"region", shape::nullable("string")}});
  return shape::record("BucketListing", {{"buckets", shape::array(entry)},
                                         {"listDenied", "boolean"},
                                         {"message", shape::nullable("string")}});
}

Json bucket_info_shape() {
  return shape::record("BucketInfo", {{"name", "string"},
                                      {"region", "string"},
                                      {"versioning", aws::bucket_probe_shape()},
                                      {"encryption", aws::bucket_probe_shape()},
                                      {"objectLock", aws::bucket_probe_shape()}});
}

Json multipart_uploads_shape() {
  return shape::array(shape::record("MultipartUploadEntry", {{"key", "string"},
                                                             {"uploadId", "string"},
                                                             {"initiated", shape::nullable("time")},
                                                             {"storageClass", shape::nullable("string")}}));
}

}  // namespace

void register_bucket_commands(CommandTable& table) {
  table.add<ListBucketsArgs>("list_buckets", bucket_listing_shape(),
                             [](AppState& state, const ListBucketsArgs& a) -> CommandOutcome {
    const Uuid& profile_id = a.profile_id;
    S3Handle handle = TRY(handle_for_profile(state, profile_id));
    auto listing = collect_buckets(*handle.client);
    if (!listing) {
      // Has to run before the next line, which moves the error out of listing.
      drop_clients_after_rejection(state, profile_id, listing.error());
      return std::unexpected(std::move(listing).error());
    }
    return json_answer(bucket_listing_json(*listing));
  });

  table.add<CreateBucketArgs>("create_bucket", "null",
                              [](AppState& state, const CreateBucketArgs& a) -> CommandOutcome {
    const std::string& name = a.name;
    const std::optional<std::string>& region = a.region;
    S3Handle handle = TRY(handle_for_profile(state, a.profile_id));
    // A handle without a profile counts as having no custom endpoint, so the AWS region rules
    // apply to it.
    const bool custom_endpoint = handle.profile && handle.profile->endpoint.has_value();
    return outcome_of(create_bucket_with(handle, custom_endpoint, name, region));
  });

  table.add<DeleteBucketArgs>("delete_bucket", "null",
                              [](AppState& state, const DeleteBucketArgs& a) -> CommandOutcome {
    // An exact comparison with no trimming or case folding, made before a handle is requested, so
    // a mismatch ends the command without any S3 work.
    if (a.confirm_name != a.name) {
      return std::unexpected(new_app_error(ErrorCode::InvalidInput, "Type the bucket name exactly to confirm."));
    }
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, a.name));
    return outcome_of(delete_bucket_with(handle, a.name));
  });

  table.add<BucketArgs>("bucket_info", bucket_info_shape(), [](AppState& state, const BucketArgs& a) -> CommandOutcome {
    const std::string& bucket = a.bucket;
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, bucket));
    BucketInfo info = TRY(probe_bucket(handle, bucket));
    return json_answer(bucket_info_json(info));
  });

  table.add<BucketArgs>("bucket_versioning", shape::enumeration({"enabled", "suspended", "disabled", "unknown"}),
                        [](AppState& state, const BucketArgs& a) -> CommandOutcome {
    const std::string& bucket = a.bucket;
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, bucket));
    // Only obtaining the handle can make this command fail; a failed status request is still
    // answered, as "unknown".
    return json_answer(Json(versioning_status(*handle.client, bucket)));
  });

  table.add<BucketArgs>("list_multipart_uploads", multipart_uploads_shape(),
                        [](AppState& state, const BucketArgs& a) -> CommandOutcome {
    const std::string& bucket = a.bucket;
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, bucket));
    auto uploads = TRY(collect_multipart_uploads(handle, bucket));
    return json_answer(multipart_uploads_json(uploads));
  });

  table.add<AbortMultipartUploadArgs>("abort_multipart_upload", "null",
                                      [](AppState& state, const AbortMultipartUploadArgs& a) -> CommandOutcome {
    const Uuid& profile_id = a.profile_id;
    const std::string& bucket = a.bucket;
    const std::string& key = a.key;
    const std::string& upload_id = a.upload_id;
    // Aborting an upload that a transfer is still feeding would make its remaining parts fail. The
    // match is by bucket and key, not upload id, so an older leftover upload of the same key is
    // also refused until that transfer ends.
    if (state.transfers && state.transfers->has_running_transfer(bucket, key)) {
      return std::unexpected(new_app_error(ErrorCode::Conflict,
                                           "That upload is in progress in Ostrel. Cancel it from the transfers panel."));
    }
    S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
    // Initialised by position, so the order bucket, key, upload id matters: all three are strings
    // and a swap would still compile.
    s3::AbortMultipartUploadRequest req{bucket, key, upload_id};
    auto r = handle.client->abort_multipart_upload(req, {});
    if (!r) return std::unexpected(classify_sdk_error(r.error()));
    return null_answer();
  });
}

}  // namespace ostrel::commands
