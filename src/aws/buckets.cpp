/*
 * Asks S3 for three settings of a bucket and turns each answer or failure into a probe state,
 * which the functions at the end write as JSON. Each setting has its own request, so one that is
 * denied does not hide the others. Failures pass through classify_sdk_error and failed_probe,
 * which tells a setting that was never made from one that could not be read.
 */
#include "aws/buckets.hpp"

#include "aws/errors.hpp"
#include "model/keys.hpp"

namespace ostrel::aws {

using model::check_bucket_name;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

namespace {

// A failed read: not configured when the detail names `not_configured_code`, else by code.
BucketProbe failed_probe(const s3::Failure& f, std::string_view not_configured_code) {
  const AppError e = classify_sdk_error(f);
  // S3 reports some absent settings as errors, so this test comes before the general codes. The
  // empty check matters: find with an empty string matches at position 0, and every failure with a
  // detail would then count as not configured.
  if (!not_configured_code.empty() && e.detail && e.detail->find(not_configured_code) != std::string::npos) {
    return BucketProbe::none();
  }
  switch (e.code) {
    case ErrorCode::AccessDenied: return {BucketProbe::Status::denied, {}};
    case ErrorCode::Unsupported: return {BucketProbe::Status::unsupported, {}};
    // Only this state keeps the message; the states above say enough by themselves.
    default: return {BucketProbe::Status::error, e.message};
  }
}

}  // namespace

std::vector<std::string> encryption_algorithms(const s3::BucketEncryptionResponse& config) {
  std::vector<std::string> out;
  for (const auto& rule : config.rules) {
    if (!rule.has_default) continue;
    // A default without an algorithm still gives an entry, with empty text. Algorithm "aws:kms"
    // with key id "k1" gives "aws:kms (k1)".
    std::string entry = rule.sse_algorithm.value_or("");
    if (rule.kms_master_key_id) entry += " (" + *rule.kms_master_key_id + ")";
    out.push_back(std::move(entry));
  }
  return out;
}

Result<BucketInfo> probe_bucket(const S3Handle& handle, const std::string& bucket) {
  // Checked before the general name rules, so that a missing choice gets its own message.
  if (bucket.empty()) return fail(new_app_error(ErrorCode::InvalidInput, kChooseBucketFirst));
  TRY_VOID(check_bucket_name(bucket));

  BucketInfo info;
  info.name = bucket;
  info.region = handle.region;
  const s3::S3Client& client = *handle.client;

  if (auto v = client.get_bucket_versioning(bucket, {})) {
    // S3 leaves the status out for a bucket whose versioning was never turned on, so an absent
    // value is an answer here and not a failure.
    const std::string s = v->status.value_or("");
    info.versioning = BucketProbe::of(s == "Enabled" ? "Enabled" : s == "Suspended" ? "Suspended" : "Never enabled");
  } else {
    info.versioning = failed_probe(v.error(), {});
  }

  if (auto enc = client.get_bucket_encryption(bucket, {})) {
    const auto entries = encryption_algorithms(*enc);
    // A successful answer can still hold no rule with a default, which counts as not configured.
    if (entries.empty()) {
      info.encryption = BucketProbe::none();
    } else {
      std::string joined;
      for (const auto& e : entries) {
        if (!joined.empty()) joined += ", ";
        joined += e;
      }
      info.encryption = BucketProbe::of(std::move(joined));
    }
  } else {
    info.encryption = failed_probe(enc.error(), "ServerSideEncryptionConfigurationNotFoundError");
  }

  if (auto lock = client.get_object_lock_configuration(bucket, {})) {
    // The optional is tested before it is read, so a configuration without the enabled field also
    // gives not configured.
    info.objectLock = (lock->has_configuration && lock->object_lock_enabled) ? BucketProbe::of(*lock->object_lock_enabled)
                                                                             : BucketProbe::none();
  } else {
    info.objectLock = failed_probe(lock.error(), "ObjectLockConfigurationNotFound");
  }
  return info;
}

Json bucket_probe_shape() {
  // These status names must stay the same as the strings written by bucket_probe_json.
  return shape::record("BucketProbe",
                       {{"status", shape::enumeration({"value", "not-configured", "denied", "unsupported", "error"})},
                        {"value", shape::optional("string")}});
}

Json bucket_probe_json(const BucketProbe& p) {
  Json j = Json::object();
  switch (p.status) {
    case BucketProbe::Status::value:
      j["status"] = "value";
      j["value"] = p.value;
      break;
    case BucketProbe::Status::not_configured: j["status"] = "not-configured"; break;
    case BucketProbe::Status::denied: j["status"] = "denied"; break;
    case BucketProbe::Status::unsupported: j["status"] = "unsupported"; break;
    case BucketProbe::Status::error:
      j["status"] = "error";
      j["value"] = p.value;
      break;
  }
  return j;
}

void write_bucket_probe(Json& object, std::string_view key, const BucketProbe& probe) {
  // An entry already stored under this key is replaced.
  object[std::string(key)] = bucket_probe_json(probe);
}

}  // namespace ostrel::aws
