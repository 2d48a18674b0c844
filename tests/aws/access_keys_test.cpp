/*
 * Pins down the rules for object keys, entry names and bucket names, and the helpers that join and
 * split keys, with tables of inputs and wanted results. No server is involved: the checks return a
 * Status, which message_of turns into one comparable string.
 */
#include "model/keys.hpp"

#include <gtest/gtest.h>

namespace ostrel::aws {

using model::check_bucket_name;
using model::join_key;
using model::key_name;
using model::parent_prefix;
using model::validate_key;
using model::validate_name;

using core::ErrorCode;
using core::Status;

namespace {

// Success becomes "ok", so a single text column in a table can state both passing and failing
// cases.
std::string message_of(const Status& s) { return s ? std::string("ok") : s.error().message; }

// The limit counts bytes, not characters: 400 three-byte characters make 1200 bytes and are
// refused. The NUL case passes an explicit length of 3, since the string would otherwise end at
// "a" and be valid.
TEST(ValidateKey, Rules) {
  std::string k1024(1024, 'a');
  std::string k1025(1025, 'a');
  std::string k400x3;
  for (int i = 0; i < 400; ++i) k400x3 += "\xE2\x82\xAC";  // 400 x U+20AC = 1200 bytes
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"", "The object key must not be empty."},
      {"a", "ok"},
      {"/a//b/", "ok"},
      {k1024, "ok"},
      {k1025, "Object keys are limited to 1024 bytes (this one is 1025)."},
      {k400x3, "Object keys are limited to 1024 bytes (this one is 1200)."},
      {std::string("a\0b", 3), "Object keys must not contain NUL characters."},
  };
  for (const auto& c : cases) {
    auto r = validate_key(c.key);
    EXPECT_EQ(message_of(r), c.want) << c.key.size();
    if (!r) {
      EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
      EXPECT_FALSE(r.error().retryable);
      EXPECT_FALSE(r.error().detail);
    }
  }
}

// "a/\tb" breaks two rules and reports the slash, so that check comes first. U+009F and U+00A0
// share the lead byte C2, yet only the former is refused: control characters are judged by code
// point, not by byte.
TEST(ValidateName, Rules) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"", "Enter a name."},
      {"a/\tb", "Names cannot contain \"/\"."},
      {"a\tb", "Names cannot contain control characters."},
      {"a\x7f", "Names cannot contain control characters."},
      {"a\xC2\x85", "Names cannot contain control characters."},  // U+0085
      {"a\xC2\x9F", "Names cannot contain control characters."},  // U+009F
      {"a\xC2\xA0", "ok"},                                        // U+00A0
      {"   ", "ok"},
      {"..", "ok"},
      {"caf\xC3\xA9", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_name(c.name)), c.want) << c.name;
}

// The length limit is 255, tested on both sides. Upper case and underscores pass, but a non-ASCII
// letter does not.
TEST(CheckBucketName, Rules) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(255, 'b'), true}, {std::string(256, 'b'), false}, {"My_Bucket.v-2", true},
      {"has space", false},          {"b\xC3\xBC", false},            {"a+b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_bucket_name(c.name).has_value(), c.ok) << c.name;
  EXPECT_EQ(message_of(check_bucket_name("a b")), "\"a b\" is not a valid bucket name.");
}

TEST(KeyHelpers, JoinNameParent) {
  // A slash is added unless the prefix is empty or already ends in one. A slash that starts the
  // name is kept, so "p" and "/a" give "p//a".
  EXPECT_EQ(join_key("photos", "a.jpg"), "photos/a.jpg");
  EXPECT_EQ(join_key("photos/", "a.jpg"), "photos/a.jpg");
  EXPECT_EQ(join_key("", "a.jpg"), "a.jpg");
  EXPECT_EQ(join_key("p", "/a"), "p//a");

  // One trailing slash is ignored before the last segment is taken: "a/b/c/" gives "c", while
  // "a//" still ends in a slash after that and gives an empty name.
  const std::pair<const char*, const char*> names[] = {
      {"a/b/c", "c"}, {"a/b/c/", "c"}, {"c", "c"}, {"a//", ""}, {"/", ""}};
  for (auto [k, want] : names) EXPECT_EQ(key_name(k), want) << k;

  // The same single trailing slash is ignored here, and the result keeps its own: "a//" is read as
  // "a/", whose parent is "a/".
  const std::pair<const char*, const char*> parents[] = {
      {"a/b/c", "a/b/"}, {"a/b/c/", "a/b/"}, {"a", ""}, {"a/", ""}, {"a//", "a/"}};
  for (auto [k, want] : parents) EXPECT_EQ(parent_prefix(k), want) << k;
}

}  // namespace
}  // namespace ostrel::aws
