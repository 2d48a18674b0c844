/*
 * Turns what a file dialog answered into a path for the file system, and supplies the error for a
 * dialog that gave no answer. A ready path is checked just for emptiness and zero bytes; otherwise
 * the URL text is matched, cut and percent-decoded in turn, and each refusal gives the same
 * not_local error. into_local_paths stops at the first refusal, so its caller gets the whole list
 * or none of it.
 */
#include "commands/dialogs.hpp"

#include <string_view>

#include "platform/base/ascii.hpp"

namespace ostrel::commands {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

namespace {

AppError not_local() { return new_app_error(ErrorCode::InvalidInput, "The selected item is not a local file."); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

AppError dialog_closed_error() { return new_app_error(ErrorCode::Internal, "The dialog closed unexpectedly."); }

Result<std::filesystem::path> into_local_path(const DialogEntry& entry) {
  if (entry.path) {
    const std::string& native = entry.path->native();
    if (native.empty() || native.find('\0') != std::string::npos) return fail(not_local());
    return *entry.path;
  }
  std::string_view url = entry.url;
  constexpr std::string_view kFile = "file://";
  if (url.size() < kFile.size() || !ascii_iequals(url.substr(0, kFile.size()), kFile)) return fail(not_local());
  std::string_view rest = url.substr(kFile.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(not_local());
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return fail(not_local());
  std::string_view raw = rest.substr(slash);
  // The cut comes before decoding, so an escaped %3F or %23 stays part of the file name, while a
  // bare ? or # ends the path.
  if (std::size_t q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  std::string decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // A % without two hex digits after it, such as a trailing %4, is refused. For %2F the digits
      // give 2 * 16 + 15 = 47, a slash.
      int hi = i + 1 < raw.size() ? hex_value(raw[i + 1]) : -1;
      int lo = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return fail(not_local());
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(raw[i]);
    }
  }
  // A zero byte would cut the path short at the system call: refuse it.
  if (decoded.find('\0') != std::string::npos) return fail(not_local());
  return std::filesystem::path(decoded);
}

Result<std::vector<std::filesystem::path>> into_local_paths(const std::vector<DialogEntry>& entries) {
  std::vector<std::filesystem::path> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(TRY(into_local_path(e)));
  return out;
}

}  // namespace ostrel::commands
