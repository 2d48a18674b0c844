// Reading the page's messages: bounded, refusing what is not a command message, never quoting it.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/message.hpp"

namespace ostrel::shell {
namespace {

std::string members(std::size_t n) {
  std::string s = "{\"cmd\":\"get_settings\",\"args\":{";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}}";
}

std::string values(std::size_t n) {
  std::string s = "{\"cmd\":\"get_settings\",\"args\":{\"a\":[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]}}";
}

std::string nested(std::size_t depth) {
  return "{\"cmd\":\"get_settings\",\"args\":{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

TEST(PageMessage, RefusalsAndAnswers) {
  struct Case {
    const char* name;
    std::string text;
    bool read;              // read as a command message
    const char* refusal;    // the start of the refusal when not read
  };
  const Case cases[] = {
      {"plain", R"({"cmd":"get_settings","token":"t","args":{"x":1}})", true, ""},
      {"no args", R"({"cmd":"get_settings"})", true, ""},
      {"100,000 nested arrays", nested(100000), false, "invalid message"},
      {"nesting just inside the bound", nested(kMaxMessageDepth - 2), true, ""},
      {"nesting just past the bound", nested(kMaxMessageDepth - 1), false, "invalid message"},
      {"invalid UTF-8 in a string", "{\"cmd\":\"get_settings\",\"args\":{\"k\":\"\xff\xfe\"}}", false, "invalid message"},
      {"a cut UTF-8 sequence", "{\"cmd\":\"get_settings\",\"args\":{\"k\":\"\xe2\x82\"}}", false, "invalid message"},
      {"a lone surrogate escape", R"({"cmd":"get_settings","args":{"k":"\udc00"}})", false, "invalid message"},
      {"not JSON", "{\"cmd\":", false, "invalid message"},
      {"not an object", "[1,2]", false, "invalid message"},
      {"cmd not a text", R"({"cmd":5})", false, "invalid message"},
      {"args not an object", R"({"cmd":"c","args":[1]})", false, "invalid args for command `c`: expected an object"},
      {"members at the bound", members(kMaxMessageMembers), true, ""},
      {"one member past the bound", members(kMaxMessageMembers + 1), false, "invalid message"},
      {"200,000 members", members(200000), false, "invalid message"},
      // The message, its cmd, args and the list are four values.
      {"values at the bound", values(kMaxMessageValues - 4), true, ""},
      {"one value past the bound", values(kMaxMessageValues - 3), false, "invalid message"},
      {"longer than the size bound", "{\"cmd\":\"get_settings\",\"args\":{\"a\":\"" +
                                         std::string(kMaxMessageBytes, 'x') + "\"}}", false, "invalid message"},
  };
  for (const auto& c : cases) {
    auto m = read_page_message(c.text);
    EXPECT_EQ(m.has_value(), c.read) << c.name;
    if (!m) {
      EXPECT_TRUE(m.error().starts_with(c.refusal)) << c.name << ": " << m.error();
      EXPECT_LT(m.error().size(), 200u) << c.name;
    }
  }
}

TEST(PageMessage, FieldsAreTakenOver) {
  auto m = read_page_message(R"({"args":{"credentials":{"secretAccessKey":"s3cr3t"}},"cmd":"create_profile","token":"abc"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd, "create_profile");
  EXPECT_EQ(m->token, "abc");
  EXPECT_EQ(m->args["credentials"]["secretAccessKey"], "s3cr3t");
}

}  // namespace
}  // namespace ostrel::shell
