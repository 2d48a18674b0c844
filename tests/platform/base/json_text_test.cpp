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

// An object with n members "m0".."m{n-1}", the member `dup` (if any) given a second time last.
std::string wide_object(std::size_t n, const char* dup = nullptr) {
  std::string s = "{";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  if (dup) s += std::string(",\"") + dup + "\":-1";
  return s + "}";
}

TEST(JsonText, WideObjectsKeepOrderAndFindRepeatedMembers) {
  // Small objects and objects past the point where names are found by hash, the repeated member
  // early, late and at the threshold.
  for (std::size_t n : {3u, 16u, 17u, 20000u}) {
    for (const char* dup : {static_cast<const char*>(nullptr), "m0", "m15", "m16"}) {
      if (dup && std::stoul(dup + 1) >= n) continue;
      std::optional<std::string> seen;
      auto v = parse_json_text<OrderedJson>(wide_object(n, dup), JsonTextOptions{.first_duplicate = &seen});
      ASSERT_TRUE(v) << n;
      ASSERT_EQ(v->size(), n);
      EXPECT_EQ(v->begin().key(), "m0");
      EXPECT_EQ((--v->end()).key(), "m" + std::to_string(n - 1));
      EXPECT_EQ(seen.has_value(), dup != nullptr) << n;
      if (dup) {
        EXPECT_EQ(*seen, dup);
        EXPECT_EQ((*v)[dup], -1);
      }
    }
  }
}

TEST(JsonText, ValueAndMemberBoundsStopTheReading) {
  const JsonTextOptions bounded{.max_values = 10, .max_members = 3};
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"a":1,"b":2,"c":3})", true},
      {R"({"a":1,"b":2,"c":3,"d":4})", false},       // a fourth member
      {R"({"a":{"x":1,"y":2,"z":3}})", true},
      {"[1,2,3,4,5,6,7,8,9]", true},                  // ten values with the array
      {"[1,2,3,4,5,6,7,8,9,10]", false},
      {"[[[[[[[[[[]]]]]]]]]]", true},                 // ten arrays
      {"[[[[[[[[[[[]]]]]]]]]]]", false},
  };
  for (const auto& c : cases) {
    auto r = parse_json_text<OrderedJson>(c.text, bounded);
    EXPECT_EQ(r.has_value(), c.accepted) << c.text;
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("too many")) << r.error();
    }
  }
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
