/*
 * Decides whether the upload ID a service returned can be used, and gets the upload aborted when
 * it cannot. accept_upload_id checks for presence, then asks implausible for a reason to refuse;
 * that reason becomes the detail of the error. The abort itself is left to the caller's callback,
 * which runs before the error is returned.
 */
#include "aws/upload_ids.hpp"

#include <fmt/format.h>

#include "core/logging.hpp"

namespace ostrel::aws {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::log_warn;
using core::new_app_error;

namespace {

AppError refused(std::string_view message, std::optional<std::string> detail) {
  AppError e = new_app_error(ErrorCode::Service, message);
  if (detail) e.with_detail(*detail);
  e.retryable = false;
  return e;
}

// Why the id is not used, or none when it is.
std::optional<std::string> implausible(std::string_view id) {
  if (id.size() > MAX_UPLOAD_ID_BYTES)
    return fmt::format("the upload ID has {} bytes; at most {} are used", id.size(), MAX_UPLOAD_ID_BYTES);
  for (const char c : id) {
    // The unsigned value makes a byte above 0x7F appear as two hex digits in the message. A space,
    // 0x20, is just outside the accepted range.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return fmt::format("the upload ID holds the byte 0x{:02X}", b);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> accept_upload_id(const std::optional<std::string>& id,
                                     const std::function<void(const std::string&)>& abort) {
  if (!id || id->empty()) return fail(refused("The service did not return an upload ID.", std::nullopt));
  std::optional<std::string> why = implausible(*id);
  if (!why) return *id;
  // An ID of 3000 bytes is refused but still aborted; one of 7000 bytes is only logged.
  if (id->size() <= MAX_ABORTABLE_UPLOAD_ID_BYTES) {
    abort(*id);
  } else {
    log_warn("ostrel_lib::aws::upload_ids", "a multipart upload cannot be aborted: its upload ID is too long to send",
             {{"bytes", std::to_string(id->size())}});
  }
  return fail(refused("The service returned an upload ID that cannot be used.", std::move(why)));
}

}  // namespace ostrel::aws
