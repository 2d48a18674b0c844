// Unicode text helpers over UTF-8 (ICU underneath).
#pragma once

#include <string>
#include <string_view>

namespace ostrel::core {

// Full Unicode lower-case mapping, context-sensitive (a capital sigma at the end of a word becomes
// the final small sigma), independent of the locale. Invalid UTF-8 sequences are kept as U+FFFD.
std::string unicode_lower(std::string_view text);

// The text without characters of the White_Space property at either end. Invalid UTF-8 is never
// treated as white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace ostrel::core
