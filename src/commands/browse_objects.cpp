/*
 * Lists one page of a bucket folder, reads an object's details and creates folder markers, each as
 * a command with its JSON form and declared shape. A command first gets a handle for its profile
 * and bucket, then calls the function that talks to the service, and last turns the result into
 * JSON. Paging is driven by the caller: every call brings one page, and its nextToken has to be
 * passed back to get the following one. The shapes are written separately from the JSON writers,
 * so a field added to one must be added to the other.
 */
#include "commands/browse_objects.hpp"

#include "aws/errors.hpp"
#include "aws/listing.hpp"
#include "commands/common_args.hpp"
#include "commands/browse_common.hpp"
#include "model/keys.hpp"
#include "core/unicode.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/time.hpp"

namespace ostrel::commands {

using model::check_bucket_name;
using model::join_key;
using model::prefix_folder_form;
using model::validate_key;
using model::validate_name;

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::trim_unicode_whitespace;

using aws::classify_listing_error;
using aws::classify_sdk_error;
using aws::describe_object;
using aws::kChooseBucketFirst;
using aws::leave_out_non_utf8_keys;
using aws::log_left_out_keys;
using aws::ObjectDetails;
using aws::prefix_has_objects;
using aws::S3Handle;
using aws::to_object_entry;
using aws::write_object_entries;


Json object_page_json(const ObjectPage& page) {
  Json out = Json::object();
  out["prefix"] = page.prefix;
  out["folders"] = page.folders;
  write_object_entries(out, "objects", page.objects);
  out["hasFolderMarker"] = page.hasFolderMarker;
  out["nextToken"] = json_write(page.nextToken);
  return out;
}

// Out-of-range requests are pulled to the nearest limit rather than refused: one below
// MIN_PAGE_KEYS becomes MIN_PAGE_KEYS, one above MAX_PAGE_KEYS becomes MAX_PAGE_KEYS.
int page_size_for(std::optional<std::int32_t> max_keys) {
  if (!max_keys) return DEFAULT_PAGE_KEYS;
  if (*max_keys < MIN_PAGE_KEYS) return MIN_PAGE_KEYS;
  if (*max_keys > MAX_PAGE_KEYS) return MAX_PAGE_KEYS;
  return *max_keys;
}

Result<ObjectPage> list_object_page(const S3Handle& handle, const std::string& bucket, const std::string& prefix,
                                    const std::optional<std::string>& token, std::optional<std::int32_t> max_keys) {
  // Tested ahead of the name check so that a missing bucket gets its own message instead of a
  // complaint about the name.
  if (bucket.empty()) return fail(new_app_error(ErrorCode::InvalidInput, kChooseBucketFirst));
  TRY_VOID(check_bucket_name(bucket));
  s3::ListObjectsV2Request req;
  req.bucket = bucket;
  req.prefix = prefix;
  // Builds the one-character text "/". With it the service groups deeper keys: for prefix "a/",
  // the key "a/x.txt" comes back as an object, while "a/b/c.txt" only shows as the common prefix
  // "a/b/".
  req.delimiter.emplace(1, '/');
  req.max_keys = page_size_for(max_keys);
  // An empty token names no page: sent, it would bring the first page again.
  if (token && token->empty()) return fail(new_app_error(ErrorCode::InvalidInput, "The listing's next page was not named."));
  // Without a token the listing starts at its first page.
  req.continuation_token = token;
  auto r = handle.client->list_objects_v2(req, {});
  if (!r) return fail(classify_listing_error(r.error(), handle.region));
  // A truncated page that names no next page fails as every walk's does.
  std::optional<aws::PageMark> next = TRY(aws::next_page(*r));

  // The filter has to run before the prefixes are moved out and the contents are walked, so that
  // the page is built from what it left in the result. The count is kept for the log call below.
  const std::size_t left_out = leave_out_non_utf8_keys(*r);
  ObjectPage page;
  page.prefix = prefix;
  page.folders = std::move(r->common_prefixes);
  for (const auto& o : r->contents) {
    if (!o.key) continue;
    // An object whose key equals the listed prefix is the folder's own marker. Listing "photos/"
    // can return the key "photos/", which sets the flag instead of appearing as a file inside
    // itself. At the bucket root the prefix is empty and there is no marker to look for.
    if (!prefix.empty() && *o.key == prefix) {
      page.hasFolderMarker = true;
      continue;
    }
    page.objects.push_back(to_object_entry(o));
  }
  log_left_out_keys(left_out, bucket);
  // Stays unset on the last page. A page may hold few or no objects, for instance when its only
  // key was the marker, and still have a successor, so callers must go by the token and not by the
  // number of entries.
  if (next) page.nextToken = std::move(next->token);
  return page;
}

// Also declares the answer of update_object_metadata, so a change here affects both commands. It
// must match object_details_json field by field.
Json object_details_shape() {
  const Json text = shape::nullable("string");
  Json sums = Json::object();
  // The keys come from the same algorithm list and the same lowercasing as in object_details_json,
  // so an algorithm added to that list appears in both places without further edits.
  for (const s3::ChecksumAlgorithm a : s3::kChecksumAlgorithms) sums[ascii_lowered(s3::checksum_algorithm_name(a))] = text;
  sums["checksumType"] = text;
  Json checksums = shape::record("ObjectChecksums", {});
  // The record starts without fields and gets them here, since their names are computed in the
  // loop.
  checksums["fields"] = std::move(sums);
  return shape::record("ObjectDetails", {{"bucket", "string"},
                                         {"key", "string"},
                                         {"region", "string"},
                                         {"size", "integer"},
                                         {"lastModified", shape::nullable("time")},
                                         {"etag", text},
                                         {"etagIsMultipart", "boolean"},
                                         {"versionId", text},
                                         {"contentType", text},
                                         {"cacheControl", text},
                                         {"contentDisposition", text},
                                         {"contentEncoding", text},
                                         {"contentLanguage", text},
                                         {"expires", text},
                                         {"storageClass", "string"},
                                         {"serverSideEncryption", text},
                                         {"sseKmsKeyId", text},
                                         {"bucketKeyEnabled", shape::nullable("boolean")},
                                         {"sseCustomerAlgorithm", text},
                                         {"metadata", shape::map("string")},
                                         {"checksums", std::move(checksums)},
                                         {"restore", text},
                                         {"archiveStatus", text},
                                         {"objectLockMode", text},
                                         {"objectLockRetainUntil", shape::nullable("time")},
                                         {"objectLockLegalHold", text},
                                         {"websiteRedirectLocation", text},
                                         {"deleteMarker", shape::nullable("boolean")}});
}

Json object_details_json(const ObjectDetails& d) {
  Json out = Json::object();
  out["bucket"] = d.bucket;
  out["key"] = d.key;
  out["region"] = d.region;
  out["size"] = d.size;
  out["lastModified"] = json_write(d.last_modified);
  out["etag"] = json_write(d.etag);
  out["etagIsMultipart"] = d.etag_is_multipart;
  out["versionId"] = json_write(d.version_id);
  out["contentType"] = json_write(d.content_type);
  out["cacheControl"] = json_write(d.cache_control);
  out["contentDisposition"] = json_write(d.content_disposition);
  out["contentEncoding"] = json_write(d.content_encoding);
  out["contentLanguage"] = json_write(d.content_language);
  out["expires"] = json_write(d.expires);
  out["storageClass"] = d.storage_class;
  out["serverSideEncryption"] = json_write(d.server_side_encryption);
  out["sseKmsKeyId"] = json_write(d.sse_kms_key_id);
  out["bucketKeyEnabled"] = json_write(d.bucket_key_enabled);
  out["sseCustomerAlgorithm"] = json_write(d.sse_customer_algorithm);
  // Starts as an empty object, so an object without user metadata answers {} as the declared map
  // requires.
  Json meta = Json::object();
  for (const auto& [k, v] : d.metadata) meta[k] = v;
  out["metadata"] = std::move(meta);
  Json sums = Json::object();
  // One key is written for every algorithm in the list, whether or not the object carries that
  // checksum.
  for (const s3::ChecksumAlgorithm a : s3::kChecksumAlgorithms)
    sums[ascii_lowered(s3::checksum_algorithm_name(a))] = json_write(d.checksums.of(a));
  sums["checksumType"] = json_write(d.checksums.type);
  out["checksums"] = std::move(sums);
  out["restore"] = json_write(d.restore);
  out["archiveStatus"] = json_write(d.archive_status);
  out["objectLockMode"] = json_write(d.object_lock_mode);
  out["objectLockRetainUntil"] = json_write(d.object_lock_retain_until);
  out["objectLockLegalHold"] = json_write(d.object_lock_legal_hold);
  out["websiteRedirectLocation"] = json_write(d.website_redirect_location);
  out["deleteMarker"] = json_write(d.delete_marker);
  return out;
}

Result<std::string> create_folder_marker(const S3Handle& handle, const std::string& bucket, const std::string& parent,
                                         const std::string& raw_name) {
  // Trimmed before validation, so the checks, the key and the error text all use the same name: "
  // 2024 " is handled as "2024".
  const std::string name(trim_unicode_whitespace(raw_name));
  if (bucket.empty()) return fail(new_app_error(ErrorCode::InvalidInput, kChooseBucketFirst));
  TRY_VOID(check_bucket_name(bucket));
  TRY_VOID(validate_name(name));
  std::string key = prefix_folder_form(join_key(parent, name));
  // A valid name is not enough, because the parent adds to the key; the joined result is checked
  // as a whole.
  TRY_VOID(validate_key(key));
  // Asks for anything under the prefix rather than for the marker alone, since a folder can exist
  // merely because objects lie below it.
  if (TRY(prefix_has_objects(handle, bucket, key))) {
    return fail(new_app_error(ErrorCode::AlreadyExists, "A folder named \"" + name + "\" already exists."));
  }
  // Only bucket and key are filled in: the marker exists for its key and is given no content here.
  s3::PutObjectRequest put;
  put.bucket = bucket;
  put.key = key;
  auto r = handle.client->put_object(put, {});
  if (!r) return fail(classify_sdk_error(r.error()));
  return key;
}

namespace {

// Bucket and prefix are plain texts, whereas token and maxKeys are optional: leaving both out asks
// for the first page at the default size.
struct ListObjectsArgs {
  Uuid profile_id;
  std::string bucket;
  std::string prefix;
  std::optional<std::string> token;
  std::optional<std::int32_t> max_keys;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("prefix", prefix);
    f("token", token);
    f("maxKeys", max_keys);
  }
};

struct CreateFolderArgs {
  Uuid profile_id;
  std::string bucket;
  std::string parent;
  std::string name;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("parent", parent);
    f("name", name);
  }
};

// Must name the same five fields as object_page_json.
Json object_page_shape() {
  return shape::record("ObjectPage", {{"prefix", "string"},
                                      {"folders", shape::array("string")},
                                      {"objects", shape::array(aws::object_entry_shape())},
                                      {"hasFolderMarker", "boolean"},
                                      {"nextToken", shape::nullable("string")}});
}

}  // namespace

void register_object_commands(CommandTable& table) {
  table.add<ListObjectsArgs>("list_objects", object_page_shape(),
                             [](AppState& state, const ListObjectsArgs& a) -> CommandOutcome {
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, a.bucket));
    auto page = list_object_page(handle, a.bucket, a.prefix, a.token, a.max_keys);
    // Handled by hand instead of with TRY because the error has to be inspected before it is
    // passed on. The inspection must precede the move, which leaves page.error() without its
    // contents.
    if (!page) {
      drop_clients_after_rejection(state, a.profile_id, page.error());
      return std::unexpected(std::move(page).error());
    }
    return json_answer(object_page_json(*page));
  });

  table.add<ObjectArgs>("head_object", object_details_shape(),
                            [](AppState& state, const ObjectArgs& a) -> CommandOutcome {
    // Unlike in list_objects, a failure of this command returns straight away and leaves the
    // cached clients as they are.
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, a.bucket));
    ObjectDetails details = TRY(describe_object(handle, a.bucket, a.key));
    return json_answer(object_details_json(details));
  });

  table.add<CreateFolderArgs>("create_folder", "string",
                              [](AppState& state, const CreateFolderArgs& a) -> CommandOutcome {
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, a.bucket));
    // Answers the complete key of the new folder, not the name that was typed, so it can serve
    // directly as the prefix of a following list_objects call.
    std::string key = TRY(create_folder_marker(handle, a.bucket, a.parent, a.name));
    return json_answer(Json(std::move(key)));
  });
}

}  // namespace ostrel::commands
