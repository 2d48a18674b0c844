// The checks of a favorite place and its label, shared by every way a favorite is stored (the
// favorite command and the import). Bounds far above any real text: a bucket name of at most
// kMaxBucketNameBytes, a prefix that passes as an object key, a label of at most kMaxLabelBytes
// (after trimming) without control or bidirectional formatting characters. Refusals are
// invalid_input with the name and key checks' texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::model {

using core::Result;
using core::Status;

inline constexpr std::size_t kMaxBucketNameBytes = 255;
inline constexpr std::size_t kMaxLabelBytes = 1024;

Status check_place_texts(std::string_view bucket, std::string_view prefix);
// The trimmed label, or none for a missing or blank one. The text is valid UTF-8.
Result<std::optional<std::string>> checked_favorite_label(const std::optional<std::string>& label);

}  // namespace ostrel::model
