/*
 * Builds, classifies and prints AppError values. Variable text passes redact_secrets while an
 * error is built here, so the printing functions do not redact again. One table ties each
 * ErrorCode to its names and serves lookups in both directions. An errno value runs down a chain:
 * os_error adds the text, file_system_error picks the code, and new_app_error redacts and sets
 * retryable.
 */
#include "core/error.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/redact.hpp"

namespace ostrel::core {
namespace {

struct CodeNames {
  std::string_view wire;
  std::string_view debug;
};

// Indexed by the numeric value of ErrorCode, so the rows must follow the enum's order: Throttled
// is 8, and row 8 is "throttled". A new code needs its row at the same position and a higher
// kErrorCodeCount; a forgotten last row would still compile and leave empty names.
constexpr std::array<CodeNames, kErrorCodeCount> kNames = {{
    {"access_denied", "AccessDenied"},
    {"not_found", "NotFound"},
    {"no_such_bucket", "NoSuchBucket"},
    {"no_such_key", "NoSuchKey"},
    {"invalid_credentials", "InvalidCredentials"},
    {"expired_credentials", "ExpiredCredentials"},
    {"missing_credentials", "MissingCredentials"},
    {"credential_store", "CredentialStore"},
    {"throttled", "Throttled"},
    {"network", "Network"},
    {"timeout", "Timeout"},
    {"cancelled", "Cancelled"},
    {"conflict", "Conflict"},
    {"already_exists", "AlreadyExists"},
    {"bucket_not_empty", "BucketNotEmpty"},
    {"wrong_region", "WrongRegion"},
    {"precondition_failed", "PreconditionFailed"},
    {"invalid_input", "InvalidInput"},
    {"unsupported", "Unsupported"},
    {"archived_object", "ArchivedObject"},
    {"integrity", "Integrity"},
    {"io", "Io"},
    {"database", "Database"},
    {"crypto", "Crypto"},
    {"wrong_password", "WrongPassword"},
    {"unsupported_version", "UnsupportedVersion"},
    {"invalid_format", "InvalidFormat"},
    {"path_not_permitted", "PathNotPermitted"},
    {"update", "Update"},
    {"service", "Service"},
    {"internal", "Internal"},
}};

bool retryable_by_default(ErrorCode c) noexcept {
  return c == ErrorCode::Throttled || c == ErrorCode::Network || c == ErrorCode::Timeout;
}

// Quotes and escapes through the JSON writer. With the replace handler, invalid UTF-8 becomes
// U+FFFD where the default would throw.
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The index is not range-checked, so c must be a declared enumerator.
std::string_view error_code_wire_name(ErrorCode c) noexcept {
  return kNames[static_cast<std::size_t>(c)].wire;
}
std::string_view error_code_debug_name(ErrorCode c) noexcept {
  return kNames[static_cast<std::size_t>(c)].debug;
}
// The match is exact, including case: "not_found" is found at index 1 and gives NotFound, while
// "NotFound" gives nullopt.
std::optional<ErrorCode> error_code_from_wire_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i].wire == name) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

// Replaces an earlier detail, leaves the message alone and returns the same object for chaining.
AppError& AppError::with_detail(std::string_view text) {
  detail = redact_secrets(text);
  return *this;
}

AppError new_app_error(ErrorCode code, std::string_view text) {
  return AppError{code, redact_secrets(text), std::nullopt, retryable_by_default(code)};
}

// The message stays fixed, and what the library said is kept apart in the detail.
AppError database_error(std::string_view library_text) {
  AppError e{ErrorCode::Database, "Local database error.", std::nullopt, false};
  e.with_detail(library_text);
  return e;
}

AppError invalid_data_error(std::string_view reader_text) {
  std::string msg = "Invalid data: ";
  msg.append(reader_text);
  return AppError{ErrorCode::InvalidFormat, redact_secrets(msg), std::nullopt, false};
}

// Comparing with std::errc conditions also matches codes of other categories that map to the same
// condition. What matches none of them, such as a full disk, becomes Io.
ErrorCode file_system_error_code(std::error_code ec) noexcept {
  if (ec == std::errc::no_such_file_or_directory) return ErrorCode::NotFound;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return ErrorCode::AccessDenied;
  if (ec == std::errc::file_exists) return ErrorCode::AlreadyExists;
  if (ec == std::errc::timed_out) return ErrorCode::Timeout;
  return ErrorCode::Io;
}

// Retryable follows from the code found: a timed_out error becomes Timeout and may be retried, a
// missing file may not.
AppError file_system_error(std::error_code ec, std::string_view text) {
  std::string msg = "File system error: ";
  msg.append(text);
  return new_app_error(file_system_error_code(ec), msg);
}

std::string os_error_text(int err) {
  if (err == ENOSPC) return "No space left on the device";
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// For ENOENT this gives NotFound with "File system error: No such file or directory (os error 2)".
AppError os_error(int err) { return file_system_error(std::error_code(err, std::generic_category()), os_error_text(err)); }

Json app_error_to_value(const AppError& e) {
  // Inserted in sorted key order: code, detail, message, retryable.
  Json v = Json::object();
  // Json keeps insertion order, so moving one of these lines changes the written text.
  v["code"] = std::string(error_code_wire_name(e.code));
  // An absent detail leaves the key out instead of writing null.
  if (e.detail) v["detail"] = *e.detail;
  v["message"] = e.message;
  v["retryable"] = e.retryable;
  return v;
}

std::string debug_app_error(const AppError& e) {
  std::string s = "AppError { code: ";
  s += error_code_debug_name(e.code);
  s += ", message: ";
  s += json_string(e.message);
  s += ", detail: ";
  // An empty detail prints as Some("") and an absent one as None, so the two can be told apart.
  if (e.detail) {
    s += "Some(";
    s += json_string(*e.detail);
    s += ")";
  } else {
    s += "None";
  }
  s += ", retryable: ";
  s += e.retryable ? "true" : "false";
  s += " }";
  return s;
}

std::ostream& operator<<(std::ostream& os, const AppError& e) { return os << debug_app_error(e); }

}  // namespace ostrel::core
