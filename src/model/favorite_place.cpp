/*
 * Guards the texts of a favorite before they are stored. The bucket and prefix are only checked,
 * while the label is also trimmed and handed back, so callers must store the returned label and
 * not their input. Key rules and control-character tests are shared with the key helpers.
 */
#include "model/favorite_place.hpp"

#include "core/unicode.hpp"
#include "model/keys.hpp"
#include "platform/base/utf8.hpp"

namespace ostrel::model {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::trim_unicode_whitespace;

namespace {

std::unexpected<AppError> refuse_place(std::string_view text) {
  return fail(new_app_error(ErrorCode::InvalidInput, text));
}

// A control character (C0, DEL, C1) or a bidirectional formatting character, which would make a
// label show other text than it holds.
bool has_hidden_character(std::string_view s) {
  return contains_code_point(s, [](char32_t cp) noexcept {
    return is_control_code_point(cp) || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
  });
}

}  // namespace

Status check_place_texts(std::string_view bucket, std::string_view prefix) {
  if (bucket.size() > kMaxBucketNameBytes) return refuse_place("The name is too long.");
  // An empty prefix is accepted here because validate_key would refuse it.
  if (!prefix.empty()) TRY_VOID(validate_key(prefix));
  return {};
}

Result<std::optional<std::string>> checked_favorite_label(const std::optional<std::string>& label) {
  if (!label) return std::optional<std::string>{};
  std::string_view t = trim_unicode_whitespace(*label);
  if (t.empty()) return std::optional<std::string>{};
  // The length counts bytes after trimming, so surrounding blanks do not use up the limit; a
  // two-byte letter counts twice.
  if (t.size() > kMaxLabelBytes) return refuse_place("The name is too long.");
  if (has_hidden_character(t)) return refuse_place("Names cannot contain control characters.");
  return std::optional<std::string>(std::string(t));
}

}  // namespace ostrel::model
