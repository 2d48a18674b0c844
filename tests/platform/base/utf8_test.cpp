/*
 * Checks UTF-8 decoding, cutting and counting against hand-encoded byte strings, and ASCII
 * lowering against mixed text. Decoding is tried first on one character at offset 0, then on a
 * walk that carries its offset through a whole string with broken parts in it. The cuts go two
 * ways, from a byte budget and from a number of characters, and both must land on a character
 * start. The tests share no state and need no order.
 */
#include "platform/base/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/ascii.hpp"

namespace ostrel {
namespace {

TEST(Utf8, DecodesWellFormedCharactersAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    char32_t code_point;
    std::size_t length;  // 0: no character starts at the first byte
  };
  // The refused rows have the right shape but a forbidden value: E0 9F BF would give U+07FF, which
  // fits two bytes, F0 8F BF BF would give U+FFFF, which fits three, ED A0 80 is U+D800 and F4 90
  // 80 80 is U+110000.
  const Case cases[] = {
      {"ASCII", "A", U'A', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x80\xAE", 0x202E, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"overlong NUL", std::string("\xC0\x80", 2), 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"stray continuation byte", "\x80", 0, 0},
      {"cut off", "\xE2\x80", 0, 0},
      {"continuation missing", "\xE2\x41\x41", 0, 0},
      {"five-byte form", "\xF8\x88\x80\x80\x80", 0, 0},
      {"FF", "\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    const Utf8Char d = utf8_decode(c.bytes, 0);
    EXPECT_EQ(d.length, c.length) << c.name;
    EXPECT_EQ(d.code_point, c.code_point) << c.name;
    EXPECT_EQ(utf8_char_length(c.bytes, 0), c.length) << c.name;
  }
}

TEST(Utf8, NextOrByteTakesABadByteAloneAndAlwaysAdvances) {
  const std::string s = std::string("a\xC0\x80", 3) + "\xE2\x80\xAE" + "\xED\xA0\x80" + "\xF0\x9F";
  std::vector<char32_t> seen;
  // The loop has no step of its own: the call moves i, and a call that left it in place would loop
  // forever.
  for (std::size_t i = 0; i < s.size();) seen.push_back(utf8_next_or_byte(s, i));
  // Eleven bytes give nine values, since E2 80 AE alone joins into one. The surrogate and the
  // cut-off tail come out byte by byte.
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0xC0, 0x80, 0x202E, 0xED, 0xA0, 0x80, 0xF0, 0x9F}));
}

TEST(Utf8, APrefixNeverEndsInsideACharacter) {
  const std::string s = "ab\xC3\xA9\xF0\x9F\x98\x80";  // a b é 😀
  // A budget of 3 ends after C3, so it falls back to 2; 5 and 7 lie inside the emoji that starts
  // at 4. A budget past the end gives the whole 8 bytes.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {7, 4}, {8, 8}, {100, 8}};
  for (const auto& [max, want] : cases) EXPECT_EQ(utf8_cut_before(s, max), want) << max;
}

TEST(Utf8, CountsScalarsAndControls) {
  EXPECT_EQ(utf8_scalar_count(""), 0u);
  EXPECT_EQ(utf8_scalar_count("h\xC3\xA9llo\xF0\x9F\x98\x80"), 6u);
  for (char32_t c : {char32_t{0}, char32_t{0x1F}, char32_t{0x7F}, char32_t{0x85}, char32_t{0x9F}})
    EXPECT_TRUE(is_control_code_point(c)) << std::hex << static_cast<unsigned>(c);
  // 0xA0 is the first value after the upper control range, and U+202E is a format character, not a
  // control.
  for (char32_t c : {char32_t{0x20}, char32_t{0x7E}, char32_t{0xA0}, char32_t{0x202E}})
    EXPECT_FALSE(is_control_code_point(c)) << std::hex << static_cast<unsigned>(c);
}

// Cuts never split a character: by a count of characters and back to a byte budget.
TEST(Utf8, CutsFallOnCharacterStarts) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, é, an emoji, z: 1 + 2 + 4 + 1 bytes
  struct Row {
    std::size_t n;
    std::size_t prefix;
  };
  // Three characters take 1 + 2 + 4 = 7 bytes; asking for 9 of the 4 stops at the end.
  for (const Row& r : {Row{0, 0}, Row{1, 1}, Row{2, 3}, Row{3, 7}, Row{4, 8}, Row{9, 8}})
    EXPECT_EQ(utf8_prefix_bytes(text, r.n), r.prefix) << r.n;
  struct Cut {
    std::size_t at;
    std::size_t cut;
  };
  for (const Cut& c : {Cut{0, 0}, Cut{2, 1}, Cut{3, 3}, Cut{6, 3}, Cut{7, 7}, Cut{8, 8}, Cut{50, 8}})
    EXPECT_EQ(utf8_cut_before(text, c.at), c.cut) << c.at;
}

TEST(Ascii, LowersOnlyAToZ) {
  EXPECT_EQ(ascii_lowered("Content-LENGTH"), "content-length");
  // UTF-8 text (here "ÀÉ" and a capital sigma) is kept byte for byte.
  EXPECT_EQ(ascii_lowered("\xC3\x80\xC3\x89Z\xCE\xA3"), "\xC3\x80\xC3\x89z\xCE\xA3");
}

}  // namespace
}  // namespace ostrel
