// AppError: the one error of the back end. Every text stored in it has passed redact_secrets.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json.hpp"

#include "platform/base/try.hpp"

namespace ostrel::core {

enum class ErrorCode : std::uint8_t {
  AccessDenied,
  NotFound,
  NoSuchBucket,
  NoSuchKey,
  InvalidCredentials,
  ExpiredCredentials,
  MissingCredentials,
  CredentialStore,
  Throttled,
  Network,
  Timeout,
  Cancelled,
  Conflict,
  AlreadyExists,
  BucketNotEmpty,
  WrongRegion,
  PreconditionFailed,
  InvalidInput,
  Unsupported,
  ArchivedObject,
  Integrity,
  Io,
  Database,
  Crypto,
  WrongPassword,
  UnsupportedVersion,
  InvalidFormat,
  PathNotPermitted,
  Update,
  Service,
  Internal,
};

inline constexpr int kErrorCodeCount = 31;

// Wire name ("access_denied") and debug name ("AccessDenied").
std::string_view error_code_wire_name(ErrorCode c) noexcept;
std::string_view error_code_debug_name(ErrorCode c) noexcept;
std::optional<ErrorCode> error_code_from_wire_name(std::string_view name) noexcept;

struct AppError {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  std::optional<std::string> detail;
  bool retryable = false;

  // Sets the detail, redacted.
  AppError& with_detail(std::string_view text);
  // Display text: the message alone.
  const std::string& what() const noexcept { return message; }
  bool operator==(const AppError&) const = default;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

// General constructor: message redacted, no detail, retryable for throttled/network/timeout.
AppError new_app_error(ErrorCode code, std::string_view text);
// database "Local database error." with the library text as redacted detail.
AppError database_error(std::string_view library_text);
// invalid_format "Invalid data: {}".
AppError invalid_data_error(std::string_view reader_text);
// "File system error: {}" with the code taken from the error kind.
AppError file_system_error(std::error_code ec, std::string_view text);
// Error code of a system error by kind (not_found, access_denied, already_exists, timeout, io).
ErrorCode file_system_error_code(std::error_code ec) noexcept;
// The operating system's own text for an errno value: "No such file or directory (os error 2)";
// a full disk reads "No space left on the device".
std::string os_error_text(int err);
// The file-system error of an errno value, with os_error_text.
AppError os_error(int err);

// {code, detail?, message, retryable} with sorted keys: the rejection value of a failed command.
Json app_error_to_value(const AppError& e);
// AppError { code: NotFound, message: "…", detail: None, retryable: false }
std::string debug_app_error(const AppError& e);

std::ostream& operator<<(std::ostream& os, const AppError& e);

}  // namespace ostrel::core
