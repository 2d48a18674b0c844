// Object keys to local file names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::transfers {

inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxKeptExtensionBytes = 16;

// One key segment as a safe local file name; none for an empty segment. "." and ".." become "_"
// and "__"; the characters " * / : < > ? \ |, control characters (C0, DEL, C1), format characters
// (general category Cf: bidirectional controls, zero-width characters, U+FEFF) and each byte that
// starts no valid UTF-8 character become "_"; a trailing space or dot becomes "_"; a reserved device name before the first dot (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, any ASCII case, trailing white space ignored) gets "_" in front; a name over
// 255 bytes is cut to 255 bytes on a character boundary, keeping an extension of at most 16 bytes.
// Pure; never fails.
std::optional<std::string> sanitize_path_component(std::string_view segment);

}  // namespace ostrel::transfers
