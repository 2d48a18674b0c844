#include "commands/browse_preview.hpp"

#include <algorithm>

#include "aws/errors.hpp"
#include "model/keys.hpp"
#include "commands/browse_common.hpp"

namespace ostrel::commands {

using model::validate_key;

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

using aws::classify_sdk_error;
using aws::S3Handle;


std::uint64_t preview_length(std::uint64_t max_bytes) {
  if (max_bytes == 0) return 1;
  return std::min(max_bytes, MAX_PREVIEW_BYTES);
}

namespace {

// A range request for an empty object is answered 416: with the Content-Range "bytes */0", or, by
// services that send no Content-Range, for an object whose HEAD reports no bytes. Any other 416
// stays an error.
bool empty_object_answer(const S3Handle& handle, const std::string& bucket, const std::string& key,
                         const s3::Failure& f) {
  if ((f.kind != s3::FailureKind::service && f.kind != s3::FailureKind::response) || f.status != 416) return false;
  auto cr = f.headers.get("content-range");
  if (cr) return *cr == "bytes */0";
  s3::HeadObjectRequest head;
  head.bucket = bucket;
  head.key = key;
  auto h = handle.client->head_object(head, {});
  return h && h->content_length.value_or(-1) == 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> preview_with(const S3Handle& handle, const std::string& bucket,
                                               const std::string& key, std::uint64_t max_bytes) {
  const std::uint64_t n = preview_length(max_bytes);
  TRY_VOID(validate_key(key));
  s3::GetObjectRequest req;
  req.bucket = bucket;
  req.key = key;
  req.range = "bytes=0-" + std::to_string(n - 1);
  auto body = handle.client->get_object(req, {});
  if (!body) {
    if (empty_object_answer(handle, bucket, key, body.error())) return std::vector<std::uint8_t>{};
    return fail(classify_sdk_error(body.error()));
  }
  std::vector<std::uint8_t> buf;
  buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kPreviewInitialCapacity)));
  while (buf.size() < n) {
    auto chunk = (*body)->next({});
    if (!chunk) {
      return fail(new_app_error(ErrorCode::Network, "The download was interrupted.").with_detail(chunk.error().display()));
    }
    if (!*chunk) break;
    const std::string_view c = **chunk;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(c.size(), n - buf.size()));
    buf.insert(buf.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return buf;
}

void register_preview_commands(CommandTable& table) {
  table.add("preview_object", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid profile_id = TRY(args.required<Uuid>("profileId"));
    const std::string bucket = TRY(args.required<std::string>("bucket"));
    const std::string key = TRY(args.required<std::string>("key"));
    const std::uint64_t max_bytes = TRY(args.required<std::uint64_t>("maxBytes"));
    S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
    auto bytes = TRY(preview_with(handle, bucket, key, max_bytes));
    return Answer{RawBytes{std::move(bytes)}};
  });
}

}  // namespace ostrel::commands
