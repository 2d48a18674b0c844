#include "core/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "platform/base/utf8.hpp"

namespace ostrel::core {

using core::trim_unicode_whitespace;
using core::unicode_lower;

namespace {

TEST(UnicodeLower, FullMapping) {
  EXPECT_EQ(unicode_lower("Q1-REPORT.pdf"), "q1-report.pdf");
  // Final sigma at the end of a word, ordinary small sigma inside it.
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");
  // U+0130 (capital I with dot above) maps to "i" followed by U+0307.
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(unicode_lower(""), "");
}

TEST(TrimUnicodeWhitespace, BothEnds) {
  EXPECT_EQ(trim_unicode_whitespace(" \t Report \n"), "Report");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, NBSP
  EXPECT_EQ(trim_unicode_whitespace(" \t "), "");
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // a byte-order mark is no space
  EXPECT_EQ(trim_unicode_whitespace("\xC2 x \xA0"), "\xC2 x \xA0");        // nor are broken sequences
}

// The platform's fixed table of White_Space is the property as ICU knows it, code point by code point.
TEST(TrimUnicodeWhitespace, TableIsTheWhiteSpaceProperty) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c)
    ASSERT_EQ(is_white_space_code_point(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c))) << c;
}

}  // namespace
}  // namespace ostrel::core
