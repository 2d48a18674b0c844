/*
 * Decodes, validates, repairs, cuts and trims UTF-8 text. utf8_decode holds the strict rule that
 * validation, repair and trimming go through. Counting and cutting only tell continuation bytes
 * (10xxxxxx) from others, so their results are whole characters only for valid input.
 */
#include "platform/base/utf8.hpp"

#include <cstdint>

namespace ostrel {

Utf8Char utf8_decode(std::string_view raw, std::size_t i) {
  auto c = static_cast<unsigned char>(raw[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > raw.size()) return {0, 0};
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C3 A9: 0xC3
  // & 0x1F = 3, then 3 << 6 | 0x29 = U+00E9.
  std::uint32_t cp = len > 1 ? (c & (0x7Fu >> len)) : c;
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(raw[i + k]);
    if ((cc & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The bit pattern alone would accept overlong forms: C0 80 decodes to 0, which fits in one byte,
  // and is refused here.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return {0, 0};
  return {static_cast<char32_t>(cp), len};
}

std::size_t utf8_char_length(std::string_view raw, std::size_t i) { return utf8_decode(raw, i).length; }

char32_t utf8_next_or_byte(std::string_view raw, std::size_t& i) {
  const Utf8Char ch = utf8_decode(raw, i);
  if (ch.length == 0) return static_cast<unsigned char>(raw[i++]);
  i += ch.length;
  return ch.code_point;
}

std::size_t utf8_scalar_count(std::string_view raw) {
  std::size_t n = 0;
  for (unsigned char c : raw) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t utf8_prefix_bytes(std::string_view raw, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if ((static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80) continue;
    // Stops at the start of character n + 1, so the continuation bytes of the nth are included:
    // for "a", C3 A9, "b" and n = 2 the answer is 3.
    if (count == n) return i;
    ++count;
  }
  return raw.size();
}

std::size_t utf8_cut_before(std::string_view raw, std::size_t at) {
  // Also keeps raw[at] below within bounds.
  if (at >= raw.size()) return raw.size();
  while (at > 0 && (static_cast<unsigned char>(raw[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool utf8_valid(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t len = utf8_char_length(raw, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    if (std::size_t len = utf8_char_length(raw, i); len != 0) {
      out.append(raw.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moving a single byte lets decoding resume at once: C3 followed by "a" gives U+FFFD and
      // then "a".
      ++i;
    }
  }
  return out;
}

namespace {

// Length of the white-space code point that ends at s[end) (0 when there is none).
std::size_t white_space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const Utf8Char d = utf8_decode(s, start);
  // The character must end exactly at `end`. A space followed by a stray 80 decodes as a space of
  // length 1, two bytes before the end, and so is not trimmed.
  if (d.length == 0 || start + d.length != end) return 0;
  return is_white_space_code_point(d.code_point) ? d.length : 0;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
  const Utf8Char d = utf8_decode(s, i);
  return is_white_space_code_point(d.code_point) ? d.length : 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = white_space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t n = white_space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace ostrel
