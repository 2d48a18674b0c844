// UTF-8 helpers.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// True when the bytes are well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per offending byte).
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrel
