// UTF-8 helpers.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Length of the well-formed UTF-8 character at bytes[i] (1 to 4), or 0 when none starts there:
// overlong forms, surrogates, values above U+10FFFF, stray continuation bytes, F5-FF and cut-off
// sequences are not characters. Requires i < bytes.size().
std::size_t utf8_char_length(std::string_view bytes, std::size_t i);

// True when the bytes are well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per offending byte).
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrel
