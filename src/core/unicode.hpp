// Unicode text helpers over UTF-8 (ICU underneath).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/utf8.hpp"

namespace ostrel::core {

// Full Unicode lower-case mapping, context-sensitive (a capital sigma at the end of a word becomes
// the final small sigma), independent of the locale. Invalid UTF-8 sequences are kept as U+FFFD.
std::string unicode_lower(std::string_view text);

// White_Space trimming is the platform's (no ICU needed for a fixed set of 25 code points).
using ostrel::trim_unicode_whitespace;

}  // namespace ostrel::core
