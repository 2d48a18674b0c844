// UTF-8 helpers.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per offending byte).
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrel
