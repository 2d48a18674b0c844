#include "transfers/paths.hpp"

#include <gtest/gtest.h>

namespace ostrel::transfers {

namespace {

TEST(SanitizePathComponent, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {".", "_"},
      {"..", "__"},
      {"a:b?.txt", "a_b_.txt"},
      {"a\tb", "a_b"},
      {"a\xC2\x85" "b", "a_b"},           // U+0085 is one "_"
      {"a\x7F" "b", "a_b"},
      {"q\"*<>|\\", "q______"},
      {"name.", "name_"},
      {"name ", "name_"},
      {"name..", "name._"},
      {"con", "_con"},
      {"CON.txt", "_CON.txt"},
      {"com1.log", "_com1.log"},
      {"LPT9", "_LPT9"},
      {"nul .txt", "_nul .txt"},
      {"Aux .log", "_Aux .log"},
      {"COM10", "COM10"},
      {"com0", "com0"},
      {"CONSOLE", "CONSOLE"},
      {"console.txt", "console.txt"},
      {"CON.", "CON_"},  // the trailing dot is replaced before the reserved check
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"\xC2\xA0", "\xC2\xA0"},  // no-break space is kept
      // Format characters would make the name show other text than it holds.
      {"bidi\xE2\x80\xAEgnp.exe", "bidi_gnp.exe"},  // U+202E right-to-left override
      {"a\xE2\x81\xA6" "b\xE2\x81\xA9", "a_b_"},     // U+2066, U+2069 isolates
      {"a\xE2\x80\x8E" "b\xE2\x80\x8F", "a_b_"},     // U+200E, U+200F marks
      {"a\xD8\x9C" "b", "a_b"},                      // U+061C Arabic letter mark
      {"a\xE2\x80\x8B" "b\xE2\x80\x8D" "c", "a_b_c"}, // U+200B, U+200D zero width
      {"a\xE2\x81\xA0" "b", "a_b"},                 // U+2060 word joiner
      {"\xEF\xBB\xBF" "a.txt", "_a.txt"},           // U+FEFF byte-order mark
      {"a\xF3\xA0\x80\x81" "b", "a_b"},             // U+E0001 language tag (Cf)
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},  // Hebrew letters are kept
  };
  for (const auto& c : cases) {
    auto r = sanitize_path_component(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(SanitizePathComponent, EmptyGivesNothing) { EXPECT_FALSE(sanitize_path_component("").has_value()); }

TEST(SanitizePathComponent, LongNameKeepsShortExtension) {
  const std::string name = std::string(300, 'a') + ".jpeg";
  auto r = sanitize_path_component(name);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string(250, 'a') + ".jpeg");
  EXPECT_EQ(r->size(), 255u);
}

TEST(SanitizePathComponent, LongExtensionIsNotKept) {
  const std::string name = std::string(280, 'a') + "." + std::string(19, 'e');  // 20-byte extension
  ASSERT_EQ(name.size(), 300u);
  auto r = sanitize_path_component(name);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, name.substr(0, 255));
}

TEST(SanitizePathComponent, CutMovesBackToCharacterStart) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xC3\xA9";
  auto r = sanitize_path_component(name);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 254u);
  EXPECT_EQ(*r, name.substr(0, 254));
}

// Bytes that start no valid UTF-8 character become "_" before the cut, so the cut can never walk
// back over them to leave "", "." or "..".
TEST(SanitizePathComponent, InvalidUtf8IsReplacedBeforeTheCut) {
  const std::string stray300(300, '\x95');
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {".." "x" + stray300, "..x" + std::string(252, '_')},
      {"." + stray300, "." + std::string(254, '_')},
      {stray300, std::string(255, '_')},
      {"a\xFF" "b", "a_b"},
      {"a\xC3" "b", "a_b"},              // a lead byte without its continuation
      {"\xE2\x82", "__"},                // a cut-off three-byte character
      {"\xF0\x9F\x98\x80" + stray300, "\xF0\x9F\x98\x80" + std::string(251, '_')},
  };
  for (const auto& c : cases) {
    auto r = sanitize_path_component(c.in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.out) << "input of " << c.in.size() << " bytes";
    EXPECT_NE(*r, ".");
    EXPECT_NE(*r, "..");
  }
}

// Sequences a lenient decoder would take as one character are no characters: each of their bytes
// becomes "_", so no overlong "." or "/" and no surrogate reaches a local name.
TEST(SanitizePathComponent, MalformedSequencesBecomeOneUnderscorePerByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xC0\xAE\xC0\xAE", "____"},                   // overlong "..": no folder named ".."
      {"a\xC0\xAF" "b", "a__b"},                      // overlong "/"
      {"\xC1\xBF", "__"},                             // overlong U+007F
      {"\xE0\x80\xAE", "___"},                       // three-byte overlong "."
      {"\xE0\x9F\xBF", "___"},                       // three-byte overlong U+07FF
      {"\xF0\x80\x80\xAE", "____"},                   // four-byte overlong "."
      {"\xF0\x8F\xBF\xBF", "____"},                   // four-byte overlong U+FFFF
      {"\xED\xA0\x80", "___"},                       // surrogate U+D800
      {"\xED\xBF\xBF" "x", "___x"},                  // surrogate U+DFFF
      {"\xED\xA0\xBD\xED\xB8\x80", "______"},         // a surrogate pair spelt in UTF-8
      {"\xF4\x90\x80\x80", "____"},                   // above U+10FFFF
      {"\xF5\x80\x80\x80", "____"},                   // F5-F7 lead bytes
      {"\xF7\xBF\xBF\xBF", "____"},
      {"\xF8\x88\x80\x80\x80", "_____"},               // five-byte form
      {"\xFE\xFF", "__"},
      {"\xF0\x9F\x98", "___"},                       // a cut-off four-byte character
      {"\xE2\x82\xAC\xED\x9F\xBF\xF4\x8F\xBF\xBF", "\xE2\x82\xAC\xED\x9F\xBF\xF4\x8F\xBF\xBF"},  // valid edges kept
      {"\xC2\x80", "_"},                              // U+0080 is a C1 control: one "_"
  };
  for (const auto& c : cases) {
    auto r = sanitize_path_component(c.in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.out) << "input of " << c.in.size() << " bytes";
  }
}

// Only the original name's last character is replaced when it is a space or a dot; the cut to 255
// bytes is the last step, and a dot or a space it leaves at the end stays.
TEST(SanitizePathComponent, ACutKeepsTheDotOrSpaceItEndsOn) {
  for (const char end : {'.', ' '}) {
    const std::string name = std::string(254, 'a') + end + std::string(45, 'b');
    auto r = sanitize_path_component(name);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string(254, 'a') + end);
  }
}

TEST(SanitizePathComponent, ExactlyMaxUnchanged) {
  const std::string name(255, 'x');
  EXPECT_EQ(sanitize_path_component(name).value(), name);
}

}  // namespace
}  // namespace ostrel::transfers
