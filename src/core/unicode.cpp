/*
 * Lower-cases UTF-8 text by converting it to UTF-16, letting ICU map it and converting back. Pure
 * ASCII text takes a shorter path without ICU. If ICU fails, the input is returned unchanged.
 */
#include "core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "platform/base/ascii.hpp"

namespace ostrel::core {

namespace {

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT moves past a malformed sequence and reports it as a negative value.
    if (c < 0) c = 0xFFFD;
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Code points above 0xFFFF need a surrogate pair: U+1F600 becomes D83D DE00.
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

std::string to_utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  const auto len = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U16_NEXT(text.data(), i, len, c);
    char buf[4];
    std::int32_t n = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, c, err);
    if (err) {
      // An unpaired surrogate cannot be encoded, so the UTF-8 bytes of U+FFFD take its place.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return out;
}

bool all_ascii(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (all_ascii(text)) return ascii_lowered(text);
  const std::u16string src = to_utf16(text);
  // Lower-casing can lengthen text (U+0130 becomes two units), hence the spare room.
  std::u16string dst(src.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n =
        u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<std::int32_t>(dst.size()),
                     reinterpret_cast<const UChar*>(src.data()), static_cast<std::int32_t>(src.size()), "",
                     &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs, so the second attempt fits. A buffer filled
      // exactly gives only a missing-terminator warning, which U_FAILURE ignores.
      dst.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    dst.resize(static_cast<std::size_t>(n));
    return to_utf8(dst);
  }
  return std::string(text);
}

}  // namespace ostrel::core
