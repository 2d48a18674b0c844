// Object keys to local paths below a chosen folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::transfers {

using core::Result;

// base joined with the key's segments, each through sanitize_path_component (empty segments
// dropped). No usable segment: invalid_input "The key \"{key}\" has no usable file name."; a
// component that is not a plain name or a result outside base: invalid_input "The key cannot be
// mapped to a safe local path.". Pure: reads and creates nothing.
Result<std::filesystem::path> key_to_local_path(const std::filesystem::path& base, std::string_view key);

}  // namespace ostrel::transfers
