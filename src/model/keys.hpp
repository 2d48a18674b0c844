// Checks of object keys, new names and bucket names, and the key helpers built on "/" levels.
// Every check fails with invalid_input, no detail, not retryable, and reports only its first rule.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::model {

using core::Status;

inline constexpr std::size_t kMaxKeyBytes = 1024;

// Non-empty, at most 1024 UTF-8 bytes, no U+0000.
Status validate_key(std::string_view key);
// The last level of a new key: non-empty, no "/", no control character (C0, DEL, C1).
Status validate_name(std::string_view name);
// True when a code point of the text (bytes that are no UTF-8 read as themselves) passes `pred`.
bool contains_code_point(std::string_view text, bool (*pred)(char32_t) noexcept);
// True when the text holds a control character (C0, DEL, C1).
bool contains_control_character(std::string_view text);
// 1 to 255 bytes of ASCII letters, digits, '.', '_' and '-' (names existing buckets may have).
Status check_bucket_name(std::string_view name);

// A prefix as a folder's: "" stays, "a/" stays, "a" becomes "a/".
std::string prefix_folder_form(std::string_view prefix);
// prefix + name, with one "/" between them unless the prefix is empty or already ends with one.
std::string join_key(std::string_view prefix, std::string_view name);
// The last level's name: "a/b/c" and "a/b/c/" give "c"; a view into the given text.
std::string_view key_name(std::string_view key);
// The parent's prefix: "a/b/c" and "a/b/c/" give "a/b/"; "a" gives "".
std::string parent_prefix(std::string_view key);

}  // namespace ostrel::model
