#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

namespace ostrel::core {

using core::app_error_to_value;
using core::AppError;
using core::database_error;
using core::debug_app_error;
using core::error_code_debug_name;
using core::error_code_from_wire_name;
using core::error_code_wire_name;
using core::ErrorCode;
using core::file_system_error;
using core::invalid_data_error;
using core::json_dump;
using core::kErrorCodeCount;
using core::new_app_error;

namespace {

TEST(ErrorRecord, CodesHaveWireAndDebugNamesInOrder) {
  struct Row {
    ErrorCode code;
    const char* wire;
    const char* debug;
    bool retryable;
  };
  const Row rows[] = {
      {ErrorCode::AccessDenied, "access_denied", "AccessDenied", false},
      {ErrorCode::NoSuchKey, "no_such_key", "NoSuchKey", false},
      {ErrorCode::Throttled, "throttled", "Throttled", true},
      {ErrorCode::Network, "network", "Network", true},
      {ErrorCode::Timeout, "timeout", "Timeout", true},
      {ErrorCode::Cancelled, "cancelled", "Cancelled", false},
      {ErrorCode::PathNotPermitted, "path_not_permitted", "PathNotPermitted", false},
      {ErrorCode::Internal, "internal", "Internal", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(error_code_wire_name(r.code), r.wire);
    EXPECT_EQ(error_code_debug_name(r.code), r.debug);
    EXPECT_EQ(error_code_from_wire_name(r.wire), r.code);
    EXPECT_EQ(new_app_error(r.code, "x").retryable, r.retryable) << r.wire;
  }
  // The wire name is the debug name in snake case, for every code.
  for (int i = 0; i < kErrorCodeCount; ++i) {
    auto c = static_cast<ErrorCode>(i);
    std::string snake;
    for (char ch : error_code_debug_name(c)) {
      if (ch >= 'A' && ch <= 'Z') {
        if (!snake.empty()) snake += '_';
        snake += static_cast<char>(ch - 'A' + 'a');
      } else {
        snake += ch;
      }
    }
    EXPECT_EQ(snake, error_code_wire_name(c));
  }
  EXPECT_FALSE(error_code_from_wire_name("Internal").has_value());
}

TEST(ErrorRecord, ConstructorsRedactAndSetFields) {
  auto e = new_app_error(ErrorCode::NotFound, "");
  EXPECT_EQ(e.message, "");
  EXPECT_FALSE(e.detail.has_value());

  auto db = database_error("disk I/O error near AKIAABCDEFGHIJKLMNOP");
  EXPECT_EQ(db.code, ErrorCode::Database);
  EXPECT_EQ(db.message, "Local database error.");
  EXPECT_EQ(db.detail, "disk I/O error near AKIA****************");
  EXPECT_FALSE(db.retryable);

  auto inv = invalid_data_error("key AKIAABCDEFGHIJKLMNOP at line 1");
  EXPECT_EQ(inv.code, ErrorCode::InvalidFormat);
  EXPECT_EQ(inv.message, "Invalid data: key AKIA**************** at line 1");

  auto d = new_app_error(ErrorCode::Service, "m").with_detail("ASIAABCDEFGHIJKLMNOP");
  EXPECT_EQ(d.detail, "ASIA****************");
  EXPECT_EQ(d.what(), "m");
}

TEST(ErrorRecord, FileSystemErrorKinds) {
  struct Row {
    std::errc err;
    ErrorCode code;
    bool retryable;
  };
  const Row rows[] = {
      {std::errc::no_such_file_or_directory, ErrorCode::NotFound, false},
      {std::errc::permission_denied, ErrorCode::AccessDenied, false},
      {std::errc::file_exists, ErrorCode::AlreadyExists, false},
      {std::errc::timed_out, ErrorCode::Timeout, true},
      {std::errc::is_a_directory, ErrorCode::Io, false},
      {std::errc::no_space_on_device, ErrorCode::Io, false},
  };
  for (const auto& r : rows) {
    auto e = file_system_error(std::make_error_code(r.err), "text");
    EXPECT_EQ(e.code, r.code);
    EXPECT_EQ(e.retryable, r.retryable);
    EXPECT_EQ(e.message, "File system error: text");
    EXPECT_FALSE(e.detail);
  }
}

TEST(ErrorRecord, OsErrorTexts) {
  const std::pair<int, std::string> rows[] = {
      {ENOENT, "File system error: No such file or directory (os error 2)"},
      {ENOSPC, "File system error: No space left on the device"},
  };
  for (const auto& [err, text] : rows) EXPECT_EQ(core::os_error(err).message, text) << err;
}

TEST(ErrorRecord, JsonForms) {
  struct Row {
    AppError e;
    const char* value;   // app_error_to_value, sorted keys
  };
  const Row rows[] = {
      {new_app_error(ErrorCode::Network, "Network down."),
       R"({"code":"network","message":"Network down.","retryable":true})"},
      {new_app_error(ErrorCode::Io, "Bad \"q\"\n").with_detail("d\u00e9tail"),
       R"({"code":"io","detail":"détail","message":"Bad \"q\"\n","retryable":false})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(json_dump(app_error_to_value(r.e)), r.value);
  }
}

TEST(ErrorRecord, DebugText) {
  EXPECT_EQ(debug_app_error(new_app_error(ErrorCode::NotFound, "No \"x\".")),
            R"(AppError { code: NotFound, message: "No \"x\".", detail: None, retryable: false })");
  EXPECT_EQ(debug_app_error(new_app_error(ErrorCode::Timeout, "t").with_detail("d")),
            R"(AppError { code: Timeout, message: "t", detail: Some("d"), retryable: true })");
}

}  // namespace
}  // namespace ostrel::core
