/*
 * Holds the rules for object keys, names and bucket names, and splits or joins keys at "/". The
 * checks return at the first broken rule and change nothing. The splitting helpers treat one
 * trailing "/" as the mark of a folder, so a folder and an object of the same name give the same
 * last level and parent.
 */
#include "model/keys.hpp"

#include <fmt/format.h>

#include "platform/base/utf8.hpp"

namespace ostrel::model {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Status;

namespace {

std::unexpected<AppError> invalid(std::string_view text) {
  return fail(new_app_error(ErrorCode::InvalidInput, text));
}

}  // namespace

Status validate_key(std::string_view key) {
  if (key.empty()) return invalid("The object key must not be empty.");
  // The limit is in bytes, not characters: 1024 bytes pass, 1025 are refused.
  if (key.size() > kMaxKeyBytes) {
    return invalid(fmt::format("Object keys are limited to {} bytes (this one is {}).", kMaxKeyBytes,
                               key.size()));
  }
  if (key.find('\0') != std::string_view::npos) {
    return invalid("Object keys must not contain NUL characters.");
  }
  return {};
}

Status validate_name(std::string_view name) {
  if (name.empty()) return invalid("Enter a name.");
  if (name.find('/') != std::string_view::npos) return invalid("Names cannot contain \"/\".");
  if (contains_control_character(name)) return invalid("Names cannot contain control characters.");
  return {};
}

bool contains_code_point(std::string_view text, bool (*pred)(char32_t) noexcept) {
  // The loop has no step of its own: utf8_next_or_byte moves i past what it read.
  for (std::size_t i = 0; i < text.size();)
    if (pred(utf8_next_or_byte(text, i))) return true;
  return false;
}

bool contains_control_character(std::string_view text) {
  return contains_code_point(text, [](char32_t cp) noexcept { return is_control_code_point(cp); });
}

Status check_bucket_name(std::string_view name) {
  // Holds the verdict so far; an empty or overlong name starts as false, and the loop then stops
  // at once.
  bool ok = !name.empty() && name.size() <= 255;
  for (char ch : name) {
    if (!ok) break;
    const bool good = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '.' || ch == '_' || ch == '-';
    ok = good;
  }
  if (ok) return {};
  return invalid(fmt::format("\"{}\" is not a valid bucket name.", name));
}

std::string prefix_folder_form(std::string_view prefix) {
  std::string out(prefix);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

std::string join_key(std::string_view prefix, std::string_view name) {
  std::string out;
  out.reserve(prefix.size() + 1 + name.size());
  out.append(prefix);
  if (!prefix.empty() && prefix.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string_view key_name(std::string_view key) {
  // Only one slash is removed, so "a/b/" gives "b", while "a//" has an empty last level and gives
  // "".
  if (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const auto pos = key.rfind('/');
  return pos == std::string_view::npos ? key : key.substr(pos + 1);
}

std::string parent_prefix(std::string_view key) {
  if (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const auto pos = key.rfind('/');
  // The cut keeps the slash: for "a/b/c" the last one is at 3, so four characters, "a/b/", remain.
  return pos == std::string_view::npos ? std::string() : std::string(key.substr(0, pos + 1));
}

}  // namespace ostrel::model
