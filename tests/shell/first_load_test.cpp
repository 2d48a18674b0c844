// The script that hands the first load its answers: whatever the names in them hold, it is one
// ASCII assignment of the same data.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/shell.hpp"

namespace ostrel::shell {
namespace {

constexpr std::string_view kPrefix = "window.ostrelFirstAnswers = ";

struct Case {
  const char* what;
  std::string name;
  std::string expected;  // the name read back
};

TEST(FirstLoadScript, AnyNameBecomesOneAsciiAssignmentOfTheSameData) {
  const Case cases[] = {
      {"plain", "Work", "Work"},
      {"quotes and backslashes", "a\"b\\c'd", "a\"b\\c'd"},
      {"a closing script tag and a comment", "</script><!-- */ //", "</script><!-- */ //"},
      {"line and paragraph separators", "a\u2028b\u2029c\nd", "a\u2028b\u2029c\nd"},
      {"text that is not UTF-8", std::string("x\xff" "y"), "x\uFFFDy"},
  };
  for (const Case& c : cases) {
    Json data = {{"list_profiles", {{"profiles", Json::array({{{"name", c.name}}})}}}};
    const std::string script = first_load_script(data);
    ASSERT_TRUE(script.starts_with(kPrefix)) << c.what;
    ASSERT_TRUE(script.ends_with(";")) << c.what;
    for (unsigned char ch : script) ASSERT_LT(ch, 0x80) << c.what;
    EXPECT_EQ(script.find('\n'), std::string::npos) << c.what;
    const std::string text = script.substr(kPrefix.size(), script.size() - kPrefix.size() - 1);
    Json back = Json::parse(text, nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << c.what;
    EXPECT_EQ(back["list_profiles"]["profiles"][0]["name"], c.expected) << c.what;
  }
}

}  // namespace
}  // namespace ostrel::shell
