// The JSON text reader: what it accepts, what it refuses, and how it reports repeated members.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/json_text.hpp"

namespace ostrel {
namespace {

using OrderedJson = nlohmann::ordered_json;

TEST(JsonText, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"( {"a":[1,-2,3.5,1e3,true,false,null,"\u00fc\ud83d\ude00\/\n"]} )", true},
      {"\"\xC3\xBC\"", true},
      {"\"\xC3\"", false},          // cut UTF-8 sequence
      {"\"\xED\xA0\x80\"", false},  // an encoded surrogate
      {R"("\ud83d")", false},       // a lone leading surrogate
      {R"("\ude00")", false},
      {"\"a\tb\"", false},  // raw control character
      {"01", false},
      {"1.", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{} {}", false},
      {"", false},
      {"nul", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_text<OrderedJson>(c.text).has_value(), c.accepted) << c.text;
}

TEST(JsonText, NumbersKeepTheirKind) {
  auto v = parse_json_text<OrderedJson>("[18446744073709551615,-9223372036854775808,18446744073709551616,1.0]");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_EQ((*v)[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
}

TEST(JsonText, RepeatedMemberKeepsTheLastValueAndIsReported) {
  std::optional<std::string> dup;
  auto v = parse_json_text<OrderedJson>(R"({"a":{"x":1,"x":2},"b":3})", JsonTextOptions{.first_duplicate = &dup});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"]["x"], 2);
  EXPECT_EQ(dup, "x");
  dup.reset();
  ASSERT_TRUE(parse_json_text<OrderedJson>(R"({"a":{"x":1},"x":2})", JsonTextOptions{.first_duplicate = &dup}));
  EXPECT_FALSE(dup);
}

TEST(JsonText, NestingIsBoundedWithoutRecursingDeep) {
  std::string ok(128, '['), too_deep(129, '[');
  ok += std::string(128, ']');
  too_deep += std::string(129, ']');
  EXPECT_TRUE(parse_json_text<OrderedJson>(ok));
  auto r = parse_json_text<OrderedJson>(too_deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
  EXPECT_FALSE(parse_json_text<OrderedJson>(std::string(1 << 20, '{')));
}

TEST(JsonText, FailureNamesThePlaceNotTheText) {
  auto r = parse_json_text<OrderedJson>("{\n  \"password\": secret}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "expected value at line 2 column 15");
}

}  // namespace
}  // namespace ostrel
