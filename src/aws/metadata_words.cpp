/*
 * Turns metadata values that are not printable ASCII into encoded words (the RFC 2047 form) and
 * back. Encoding cuts a value at character boundaries into base64 words separated by spaces.
 * Decoding splits at blanks, also reads the quoted form and Latin-1 text, and joins the pieces. It
 * is all or nothing: unless every piece decodes and the joined text is valid UTF-8, the value
 * comes back as it was. The map versions convert values and leave keys alone.
 */
#include "aws/metadata_words.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <sodium.h>

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"

namespace ostrel::aws {
namespace {

constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::string_view kWordEnd = "?=";
// With 12 characters of framing, 63 remain: 15 whole base64 groups, so 45 bytes become 60
// characters and a full word is 72 long.
constexpr std::size_t kMaxWordLength = 75;
// Bytes whose base64 fits one word: (75 - 12) / 4 * 3.
constexpr std::size_t kMaxWordBytes = (kMaxWordLength - kWordStart.size() - kWordEnd.size()) / 4 * 3;

// Control characters such as tab and newline are not plain, so they get encoded too; an empty
// value is plain.
bool plain_ascii(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  // The length macro counts the terminating NUL, which sodium_bin2base64 writes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  // Three bytes for every four characters, plus room for a remainder: "QQ==" gets 6 bytes and is
  // cut to the 1 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium reports where it stopped instead of failing on leftover
  // characters, so the comparison with the text's end is what rejects them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unquote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In the quoted form an underscore stands for a space.
    if (text[i] == '_') {
      out.push_back(' ');
    } else if (text[i] == '=') {
      // Two digits must follow: "=C3" gives 12 * 16 + 3 = 195, while a trailing "=C" makes the
      // whole word invalid.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // A Latin-1 byte is its own code point, so two UTF-8 bytes are enough: 0xE9 becomes 0xC3
      // 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// One encoded word "=?charset?enc?text?=" decoded to UTF-8; nullopt when it is not one.
std::optional<std::string> decode_word(std::string_view word) {
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=")) return std::nullopt;
  const std::string_view inner = word.substr(2, word.size() - 4);
  const auto q1 = inner.find('?');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = inner.find('?', q1 + 1);
  // The encoding must be exactly one character between its question marks.
  if (q2 == std::string_view::npos || q2 != q1 + 2) return std::nullopt;
  std::string_view charset = inner.substr(0, q1);
  // A language tag may follow the charset, as in "UTF-8*en"; it is dropped.
  if (const auto star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
  const char enc = inner[q1 + 1];
  const std::string_view text = inner.substr(q2 + 1);
  if (text.find('?') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> bytes;
  if (enc == 'B' || enc == 'b') {
    bytes = unbase64(text);
  } else if (enc == 'Q' || enc == 'q') {
    bytes = unquote(text);
  }
  if (!bytes) return std::nullopt;
  // The bytes are not checked here; decode_metadata_value validates the joined text.
  if (ascii_iequals(charset, "UTF-8") || ascii_iequals(charset, "US-ASCII")) return bytes;
  if (ascii_iequals(charset, "ISO-8859-1")) return latin1_to_utf8(*bytes);
  return std::nullopt;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Length of the UTF-8 character that starts with this byte (1 for a stray byte).
std::size_t char_length(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string encode_metadata_value(std::string_view value) {
  if (plain_ascii(value)) return std::string(value);
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t end = i;
    while (end < value.size()) {
      const std::size_t n = char_length(static_cast<unsigned char>(value[end]));
      // Stops before a character that would overflow the word: of 16 three-byte characters, 15
      // fill the 45 bytes and the last opens a second word.
      if (end + n - i > kMaxWordBytes && end > i) break;
      // The clamp keeps a character cut off at the end of the value from reaching past it.
      end = std::min(value.size(), end + n);
    }
    if (!out.empty()) out.push_back(' ');
    out += kWordStart;
    out += base64(value.substr(i, end - i));
    out += kWordEnd;
    i = end;
  }
  return out;
}

std::string decode_metadata_value(std::string_view value) {
  if (value.find("=?") == std::string_view::npos) return std::string(value);
  std::string out;
  std::size_t i = 0;
  bool any = false;
  while (i < value.size()) {
    while (i < value.size() && blank(value[i])) ++i;
    if (i == value.size()) break;
    std::size_t j = i;
    while (j < value.size() && !blank(value[j])) ++j;
    auto word = decode_word(value.substr(i, j - i));
    // One piece that is no encoded word returns the whole value, so ordinary text that merely
    // contains "=?" survives.
    if (!word) return std::string(value);
    // The blanks between words are dropped; they are separators, and an encoded space lies inside
    // a word.
    out += *word;
    any = true;
    i = j;
  }
  // Checked after joining, so a character whose bytes were split over two words still passes.
  if (!any || !utf8_valid(out)) return std::string(value);
  return out;
}

std::map<std::string, std::string> encode_metadata(const std::map<std::string, std::string>& metadata) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : metadata) out.emplace(k, encode_metadata_value(v));
  return out;
}

std::map<std::string, std::string> decode_metadata(const std::map<std::string, std::string>& metadata) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : metadata) out.emplace(k, decode_metadata_value(v));
  return out;
}

}  // namespace ostrel::aws
