// UTF-8 helpers.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Length of the well-formed UTF-8 character at bytes[i] (1 to 4), or 0 when none starts there:
// overlong forms, surrogates, values above U+10FFFF, stray continuation bytes, F5-FF and cut-off
// sequences are not characters. Requires i < bytes.size().
std::size_t utf8_char_length(std::string_view bytes, std::size_t i);

// The well-formed UTF-8 character at bytes[i]: its code point and length (1 to 4), or length 0
// (code point 0) when none starts there, by the rule of utf8_char_length. Requires i < bytes.size().
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};
Utf8Char utf8_decode(std::string_view bytes, std::size_t i);

// The code point at bytes[i], moving i past it; a byte that starts no well-formed character is
// taken alone as the code point of its own value (0x80-0xFF), so the caller always advances.
// Requires i < bytes.size().
char32_t utf8_next_or_byte(std::string_view bytes, std::size_t& i);

// Number of bytes that are not continuation bytes: the number of characters of valid UTF-8.
std::size_t utf8_scalar_count(std::string_view bytes);

// The bytes of the first n characters, counted as utf8_scalar_count counts them (all the bytes
// when there are fewer): a cut there never splits a character of valid UTF-8.
std::size_t utf8_prefix_bytes(std::string_view bytes, std::size_t n);

// The largest cut at or before `at` (at most bytes.size()) that does not fall on a continuation
// byte: where text cut to a byte budget keeps whole characters.
std::size_t utf8_cut_before(std::string_view bytes, std::size_t at);

// C0 controls, DEL and C1 controls.
constexpr bool is_control_code_point(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The Unicode White_Space property (25 code points, fixed since Unicode 6.3); a byte-order mark
// is not white space.
constexpr bool is_white_space_code_point(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The text without White_Space characters at either end. Invalid UTF-8 is never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per offending byte).
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrel
