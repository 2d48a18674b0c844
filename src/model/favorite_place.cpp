#include "model/favorite_place.hpp"

#include <cstdint>

#include "core/unicode.hpp"
#include "model/keys.hpp"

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
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = b;
    std::size_t n = 1;
    if (b >= 0xF0) { cp = b & 0x07; n = 4; }
    else if (b >= 0xE0) { cp = b & 0x0F; n = 3; }
    else if (b >= 0xC0) { cp = b & 0x1F; n = 2; }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      return true;
  }
  return false;
}

}  // namespace

Status check_place_texts(std::string_view bucket, std::string_view prefix) {
  if (bucket.size() > kMaxBucketNameBytes) return refuse_place("The name is too long.");
  if (!prefix.empty()) TRY_VOID(validate_key(prefix));
  return {};
}

Result<std::optional<std::string>> checked_favorite_label(const std::optional<std::string>& label) {
  if (!label) return std::optional<std::string>{};
  std::string_view t = trim_unicode_whitespace(*label);
  if (t.empty()) return std::optional<std::string>{};
  if (t.size() > kMaxLabelBytes) return refuse_place("The name is too long.");
  if (has_hidden_character(t)) return refuse_place("Names cannot contain control characters.");
  return std::optional<std::string>(std::string(t));
}

}  // namespace ostrel::model
