#include "commands/browse_presign.hpp"

#include "aws/errors.hpp"
#include "model/keys.hpp"
#include "commands/browse_common.hpp"
#include "core/record_json.hpp"
#include "platform/base/time.hpp"
#include "model/profile_records.hpp"

namespace ostrel::commands {

using model::check_bucket_name;
using model::validate_key;

using core::ErrorCode;
using core::fail;
using core::json_type_phrase;
using core::new_app_error;
using core::Result;

using aws::classify_sdk_error;
using aws::kChooseBucketFirst;
using aws::S3Handle;


Result<Json> presign_with(const S3Handle& handle, std::string_view auth_tag, const std::string& bucket,
                          const std::string& key, PresignMethod method, std::uint64_t expires_secs,
                          const std::optional<std::string>& content_type) {
  if (bucket.empty()) return fail(new_app_error(ErrorCode::InvalidInput, kChooseBucketFirst));
  TRY_VOID(check_bucket_name(bucket));
  TRY_VOID(validate_key(key));
  if (expires_secs < 1 || expires_secs > MAX_PRESIGN_SECS) {
    return fail(new_app_error(ErrorCode::InvalidInput, "Presigned URLs can be valid for at most 7 days."));
  }
  s3::PresignRequest req;
  req.start = s3::Clock::now();
  req.method = method == PresignMethod::Get ? "GET" : "PUT";
  req.bucket = bucket;
  req.key = key;
  if (method == PresignMethod::Put && content_type && !content_type->empty()) req.content_type = *content_type;
  req.expires_secs = static_cast<std::int64_t>(expires_secs);
  auto signed_req = handle.client->presign(req, {});
  if (!signed_req) return fail(classify_sdk_error(signed_req.error()));

  const SysTime expires_at = now_utc() + std::chrono::seconds(expires_secs);
  Json out = Json::object();
  out["url"] = signed_req->url;
  out["method"] = signed_req->method;
  out["expiresAt"] = format_rfc3339(expires_at);
  if (auth_tag == "static" || auth_tag == "environment") {
    out["warning"] = nullptr;
  } else {
    out["warning"] = std::string(kTemporaryCredentialsWarning);
  }
  return out;
}

namespace {

struct PresignUrlArgs {
  Uuid profile_id;
  std::string bucket;
  std::string key;
  PresignMethod method = PresignMethod::Get;
  std::uint64_t expires_secs = 0;
  std::optional<std::string> content_type;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("key", key);
    f("method", method);
    f("expiresSecs", expires_secs);
    f("contentType", content_type);
  }
};

}  // namespace

void register_presign_commands(CommandTable& table) {
  const Json answer = shape::record(
      "PresignedUrl",
      {{"url", "string"}, {"method", "string"}, {"expiresAt", "time"}, {"warning", shape::nullable("string")}});
  table.add<PresignUrlArgs>("presign_url", answer, [](AppState& state, const PresignUrlArgs& a) -> CommandOutcome {
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, a.bucket));
    const std::string_view tag = handle.profile ? handle.profile->auth.tag() : std::string_view("default-chain");
    return outcome_of(presign_with(handle, tag, a.bucket, a.key, a.method, a.expires_secs, a.content_type));
  });
}

}  // namespace ostrel::commands

namespace ostrel {

using commands::PresignMethod;
using core::json_type_phrase;

}  // namespace ostrel

std::expected<ostrel::commands::PresignMethod, std::string> ostrel::JsonCodec<ostrel::commands::PresignMethod>::read(const Json& v) {
  static constexpr std::array<std::string_view, 2> kMethods = {"get", "put"};
  return core::record_json::read_enum<PresignMethod>(v, kMethods, "`get` or `put`");
}

ostrel::Json ostrel::JsonCodec<ostrel::commands::PresignMethod>::write(PresignMethod v) {
  return v == PresignMethod::Get ? Json("get") : Json("put");
}
