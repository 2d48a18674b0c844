#include "commands/browse_objects.hpp"

#include "aws/errors.hpp"
#include "aws/listing.hpp"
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

int page_size_for(std::optional<std::int32_t> max_keys) {
  if (!max_keys) return DEFAULT_PAGE_KEYS;
  if (*max_keys < MIN_PAGE_KEYS) return MIN_PAGE_KEYS;
  if (*max_keys > MAX_PAGE_KEYS) return MAX_PAGE_KEYS;
  return *max_keys;
}

Result<ObjectPage> list_object_page(const S3Handle& handle, const std::string& bucket, const std::string& prefix,
                                    const std::optional<std::string>& token, std::optional<std::int32_t> max_keys) {
  if (bucket.empty()) return fail(new_app_error(ErrorCode::InvalidInput, kChooseBucketFirst));
  TRY_VOID(check_bucket_name(bucket));
  s3::ListObjectsV2Request req;
  req.bucket = bucket;
  req.prefix = prefix;
  req.delimiter.emplace(1, '/');
  req.max_keys = page_size_for(max_keys);
  // An empty token names no page: sent, it would bring the first page again.
  if (token && token->empty()) return fail(new_app_error(ErrorCode::InvalidInput, "The listing's next page was not named."));
  req.continuation_token = token;
  auto r = handle.client->list_objects_v2(req, {});
  if (!r) return fail(classify_listing_error(r.error(), handle.region));
  // A truncated page that names no next page fails as every walk's does.
  std::optional<aws::PageMark> next = TRY(aws::next_page(*r));

  const std::size_t left_out = leave_out_non_utf8_keys(*r);
  ObjectPage page;
  page.prefix = prefix;
  page.folders = std::move(r->common_prefixes);
  for (const auto& o : r->contents) {
    if (!o.key) continue;
    if (!prefix.empty() && *o.key == prefix) {
      page.hasFolderMarker = true;
      continue;
    }
    page.objects.push_back(to_object_entry(o));
  }
  log_left_out_keys(left_out, bucket);
  if (next) page.nextToken = std::move(next->token);
  return page;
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
  Json meta = Json::object();
  for (const auto& [k, v] : d.metadata) meta[k] = v;
  out["metadata"] = std::move(meta);
  Json sums = Json::object();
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
  const std::string name(trim_unicode_whitespace(raw_name));
  if (bucket.empty()) return fail(new_app_error(ErrorCode::InvalidInput, kChooseBucketFirst));
  TRY_VOID(check_bucket_name(bucket));
  TRY_VOID(validate_name(name));
  std::string key = prefix_folder_form(join_key(parent, name));
  TRY_VOID(validate_key(key));
  if (TRY(prefix_has_objects(handle, bucket, key))) {
    return fail(new_app_error(ErrorCode::AlreadyExists, "A folder named \"" + name + "\" already exists."));
  }
  s3::PutObjectRequest put;
  put.bucket = bucket;
  put.key = key;
  auto r = handle.client->put_object(put, {});
  if (!r) return fail(classify_sdk_error(r.error()));
  return key;
}

void register_object_commands(CommandTable& table) {
  table.add("list_objects", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid profile_id = TRY(args.required<Uuid>("profileId"));
    const std::string bucket = TRY(args.required<std::string>("bucket"));
    const std::string prefix = TRY(args.required<std::string>("prefix"));
    const std::optional<std::string> token = TRY(args.optional<std::string>("token"));
    const std::optional<std::int32_t> max_keys = TRY(args.optional<std::int32_t>("maxKeys"));
    S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
    auto page = list_object_page(handle, bucket, prefix, token, max_keys);
    if (!page) {
      drop_clients_after_rejection(state, profile_id, page.error());
      return std::unexpected(std::move(page).error());
    }
    return json_answer(object_page_json(*page));
  });

  table.add("head_object", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid profile_id = TRY(args.required<Uuid>("profileId"));
    const std::string bucket = TRY(args.required<std::string>("bucket"));
    const std::string key = TRY(args.required<std::string>("key"));
    S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
    ObjectDetails details = TRY(describe_object(handle, bucket, key));
    return json_answer(object_details_json(details));
  });

  table.add("create_folder", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid profile_id = TRY(args.required<Uuid>("profileId"));
    const std::string bucket = TRY(args.required<std::string>("bucket"));
    const std::string parent = TRY(args.required<std::string>("parent"));
    const std::string name = TRY(args.required<std::string>("name"));
    S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
    std::string key = TRY(create_folder_marker(handle, bucket, parent, name));
    return json_answer(Json(std::move(key)));
  });
}

}  // namespace ostrel::commands
