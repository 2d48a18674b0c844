#include <gtest/gtest.h>

#include "model/profile_ordering.hpp"
#include "model/profile_records.hpp"

namespace ostrel::profiles {

using model::AssumeRoleSource;
using model::AuthConfig;
using model::ChecksumMode;
using model::CredentialHint;
using model::Group;
using model::parse_profile_json;
using model::Profile;
using model::sort_profiles;
using model::sort_profiles_by_ids;
using model::takes_stored_keys;
using model::write_profile;

using core::json_dump;
using core::json_parse;

namespace {

constexpr const char* kId = "3b241101-e2bb-4255-8caf-4136c566a962";

std::string minimal(const std::string& extra = "") {
  return std::string(R"({"id":")") + kId +
         R"(","name":"n","auth":{"type":"static"},"createdAt":"2026-01-02T03:04:05Z",)"
         R"("updatedAt":"2026-01-02T03:04:05Z")" +
         extra + "}";
}

TEST(ProfileJson, MinimalObjectReadsWithDefaultsAndWritesAllFifteenKeys) {
  auto p = parse_profile_json(minimal());
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(write_profile(*p),
            std::string(R"({"id":")") + kId +
                R"(","name":"n","region":null,"endpoint":null,"auth":{"type":"static"},)"
                R"("defaultBucket":null,"defaultPrefix":null,"pathStyle":false,"groupId":null,)"
                R"("color":null,"options":{"allowInsecureHttp":false,"checksumMode":"auto",)"
                R"("connectTimeoutSecs":10,"maxAttempts":3,"fixedRegion":false},"sortOrder":0,)"
                R"("credentialHint":null,"createdAt":"2026-01-02T03:04:05Z",)"
                R"("updatedAt":"2026-01-02T03:04:05Z"})");
}

TEST(ProfileJson, FullProfileRoundTrips) {
  Profile p;
  p.id = Uuid::new_v4();
  p.name = "Zoë's \"prod\"";
  p.region = "eu-west-1";
  p.endpoint = "https://s3.example.test";
  p.auth = AuthConfig{AuthConfig::AssumeRole{"arn:aws:iam::1:role/r", "ext", std::nullopt, 900,
                                             AssumeRoleSource{AssumeRoleSource::AwsCliProfile{"base"}}}};
  p.default_bucket = "b";
  p.default_prefix = "p/";
  p.path_style = true;
  p.group_id = Uuid::new_v4();
  p.color = "#ff0000";
  p.options = {true, ChecksumMode::WhenRequired, 30, 5, true};
  p.sort_order = -5;
  p.credential_hint = CredentialHint{"AKIA…WXYZ", true};
  p.created_at = *parse_rfc3339("2026-01-02T03:04:05.120Z");
  p.updated_at = *parse_rfc3339("2026-01-02T03:04:05.000000001Z");
  std::string text = write_profile(p);
  EXPECT_NE(text.find(R"("createdAt":"2026-01-02T03:04:05.120Z","updatedAt":"2026-01-02T03:04:05.000000001Z")"),
            std::string::npos);
  auto back = parse_profile_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, p);
}

struct Case {
  const char* name;
  std::string text;
  bool readable;
};

class ProfileReadTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProfileReadTest, Reads) {
  auto r = parse_profile_json(GetParam().text);
  EXPECT_EQ(r.has_value(), GetParam().readable) << (r ? std::string("read") : r.error());
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileReadTest,
    ::testing::Values(
        Case{"unknown_object_member", minimal(R"(,"x":{"a":[1]})"), true},
        Case{"name_twice", minimal(R"(,"name":"m")"), false},
        Case{"region_null", minimal(R"(,"region":null)"), true},
        Case{"path_style_null", minimal(R"(,"pathStyle":null)"), false},
        Case{"sort_order_null", minimal(R"(,"sortOrder":null)"), false},
        Case{"options_null", minimal(R"(,"options":null)"), false},
        Case{"sort_order_negative", minimal(R"(,"sortOrder":-5)"), true},
        Case{"sort_order_fraction", minimal(R"(,"sortOrder":2.0)"), false},
        Case{"sort_order_above_i64", minimal(R"(,"sortOrder":9223372036854775808)"), false},
        Case{"timeout_zero", minimal(R"(,"options":{"connectTimeoutSecs":0})"), true},
        Case{"timeout_negative", minimal(R"(,"options":{"connectTimeoutSecs":-1})"), false},
        Case{"timeout_above_u32", minimal(R"(,"options":{"connectTimeoutSecs":4294967296})"), false},
        Case{"checksum_when_required", minimal(R"(,"options":{"checksumMode":"when-required"})"), true},
        Case{"checksum_capital", minimal(R"(,"options":{"checksumMode":"When-required"})"), false},
        Case{"hint_without_token", minimal(R"(,"credentialHint":{"accessKeyIdHint":"a"})"), false},
        Case{"hint_null", minimal(R"(,"credentialHint":null)"), true},
        Case{"bad_group_id", minimal(R"(,"groupId":"x")"), false},
        Case{"trailing", minimal() + " x", false},
        Case{"missing_updated_at",
             std::string(R"({"id":")") + kId +
                 R"(","name":"n","auth":{"type":"static"},"createdAt":"2026-01-02T03:04:05Z"})",
             false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileJson, ChecksumModeFormsAndAuthTexts) {
  struct ModeCase {
    const char* in;
    std::optional<ChecksumMode> mode;
    const char* error;
  } cases[] = {
      {R"("when-required")", ChecksumMode::WhenRequired, nullptr},
      {R"({"when-required":null})", ChecksumMode::WhenRequired, nullptr},
      {R"({"auto":null})", ChecksumMode::Auto, nullptr},
      {R"({"When-required":null})", std::nullopt,
       "unknown variant, expected one of `auto`, `when-supported`, `when-required`"},
      {R"({"auto":null,"when-required":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"auto":1})", std::nullopt, "invalid type: integer, expected unit"},
      {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
      {R"(3)", std::nullopt, "invalid type: integer, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = json_read<ChecksumMode>(*json_parse(c.in));
    if (c.mode) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, *c.mode) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.error) << c.in;
    }
  }
  // The object form is for the checksum mode only: the kind's "type" stays a text.
  EXPECT_FALSE(json_read<AuthConfig>(*json_parse(R"({"type":{"static":null}})")));
  auto auth = json_read<AuthConfig>(*json_parse(R"("static")"));
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error(), "invalid type: string, expected internally tagged enum AuthConfig");
}

TEST(ProfileJson, UpperCaseIdAndOffsetTimeAreNormalisedOnWrite) {
  std::string text = R"({"id":"3B241101E2BB42558CAF4136C566A962","name":"n","auth":{"type":"static"},)"
                     R"("createdAt":"2026-01-02T10:00:00+02:00","updatedAt":"2026-01-02 08:00:00Z"})";
  auto p = parse_profile_json(text);
  ASSERT_TRUE(p.has_value()) << p.error();
  std::string out = write_profile(*p);
  EXPECT_EQ(out.rfind(std::string(R"({"id":")") + kId + "\"", 0), 0u);
  EXPECT_NE(out.find(R"("createdAt":"2026-01-02T08:00:00Z","updatedAt":"2026-01-02T08:00:00Z")"),
            std::string::npos);
}

TEST(ProfileJson, MissingRequiredFieldsFailInDeclaredOrder) {
  auto r = parse_profile_json(R"({"createdAt":"x"})");
  ASSERT_FALSE(r.has_value());
  r = parse_profile_json(R"({"name":"n"})");
  EXPECT_NE(r.error().find("missing field `id`"), std::string::npos) << r.error();
}

// ---- AuthConfig ----

struct AuthCase {
  const char* name;
  const char* in;
  const char* out;  // nullptr: the read fails
};

class AuthJsonTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthJsonTest, ReadsAndWritesBack) {
  auto v = json_parse(GetParam().in);
  ASSERT_TRUE(v.has_value());
  auto a = json_read<AuthConfig>(*v);
  if (GetParam().out == nullptr) {
    EXPECT_FALSE(a.has_value());
    return;
  }
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(json_dump(json_write(*a)), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Auth, AuthJsonTest,
    ::testing::Values(
        AuthCase{"static_stray_member", R"({"type":"static","profileName":"x"})", R"({"type":"static"})"},
        AuthCase{"sso_type_last", R"({"profileName":"dev","type":"sso"})",
                 R"({"type":"sso","profileName":"dev"})"},
        AuthCase{"capital_tag", R"({"type":"Static"})", nullptr},
        AuthCase{"numeric_tag", R"({"type":1})", nullptr},
        AuthCase{"no_tag", R"({"profileName":"x"})", nullptr},
        AuthCase{"not_object", R"("static")", nullptr},
        AuthCase{"temporary_without_expiry", R"({"type":"temporary"})",
                 R"({"type":"temporary","expiresAt":null})"},
        AuthCase{"temporary_with_offset", R"({"type":"temporary","expiresAt":"2026-05-01T12:00:00-01:00"})",
                 R"({"type":"temporary","expiresAt":"2026-05-01T13:00:00Z"})"},
        AuthCase{"temporary_bad_time", R"({"type":"temporary","expiresAt":"soon"})", nullptr},
        AuthCase{"cli_empty_name", R"({"type":"aws-cli-profile","profileName":""})",
                 R"({"type":"aws-cli-profile","profileName":""})"},
        AuthCase{"cli_without_name", R"({"type":"aws-cli-profile"})", nullptr},
        AuthCase{"sso_null_name", R"({"type":"sso","profileName":null})", nullptr},
        AuthCase{"environment", R"({"type":"environment"})", R"({"type":"environment"})"},
        AuthCase{"default_chain", R"({"type":"default-chain"})", R"({"type":"default-chain"})"},
        AuthCase{"assume_minimal", R"({"source":{"type":"static"},"roleArn":"arn","type":"assume-role"})",
                 R"({"type":"assume-role","roleArn":"arn","externalId":null,"sessionName":null,)"
                 R"("durationSeconds":null,"source":{"type":"static"}})"},
        AuthCase{"assume_full",
                 R"({"type":"assume-role","roleArn":"arn","externalId":"e","sessionName":"s",)"
                 R"("durationSeconds":3600,"source":{"profileName":"base","type":"aws-cli-profile"}})",
                 R"({"type":"assume-role","roleArn":"arn","externalId":"e","sessionName":"s",)"
                 R"("durationSeconds":3600,"source":{"type":"aws-cli-profile","profileName":"base"}})"},
        AuthCase{"assume_zero_duration",
                 R"({"type":"assume-role","roleArn":"a","durationSeconds":0,"source":{"type":"environment"}})",
                 R"({"type":"assume-role","roleArn":"a","externalId":null,"sessionName":null,)"
                 R"("durationSeconds":0,"source":{"type":"environment"}})"},
        AuthCase{"assume_negative_duration",
                 R"({"type":"assume-role","roleArn":"a","durationSeconds":-1,"source":{"type":"static"}})", nullptr},
        AuthCase{"assume_fraction_duration",
                 R"({"type":"assume-role","roleArn":"a","durationSeconds":3600.5,"source":{"type":"static"}})", nullptr},
        AuthCase{"assume_large_duration",
                 R"({"type":"assume-role","roleArn":"a","durationSeconds":4294967296,"source":{"type":"static"}})", nullptr},
        AuthCase{"assume_without_source", R"({"type":"assume-role","roleArn":"a"})", nullptr},
        AuthCase{"assume_source_cli_without_name",
                 R"({"type":"assume-role","roleArn":"a","source":{"type":"aws-cli-profile"}})", nullptr},
        AuthCase{"assume_source_unknown",
                 R"({"type":"assume-role","roleArn":"a","source":{"type":"sso"}})", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AuthJson, RepeatedTypeInStoredTextFails) {
  auto p = parse_profile_json(std::string(R"({"id":")") + kId +
                              R"(","name":"n","auth":{"type":"static","type":"sso"},)"
                              R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05Z"})");
  EXPECT_FALSE(p.has_value());
}

TEST(AuthJson, MissingRoleArnIsNamedBeforeMissingSource) {
  auto a = json_read<AuthConfig>(*json_parse(R"({"type":"assume-role"})"));
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().find("roleArn"), std::string::npos) << a.error();
  auto t = json_read<AuthConfig>(*json_parse(R"({"type":"nope"})"));
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().find("`static`, `temporary`, `aws-cli-profile`, `sso`, `environment`, "
                           "`assume-role`, `default-chain`"),
            std::string::npos)
      << t.error();
}

TEST(AuthConfigKinds, TakesStoredKeys) {
  using S = AssumeRoleSource;
  auto role = [](S src) { return AuthConfig{AuthConfig::AssumeRole{"a", {}, {}, {}, std::move(src)}}; };
  EXPECT_TRUE(takes_stored_keys(AuthConfig{AuthConfig::Static{}}));
  EXPECT_TRUE(takes_stored_keys(AuthConfig{AuthConfig::Temporary{}}));
  EXPECT_TRUE(takes_stored_keys(role(S{S::Static{}})));
  EXPECT_FALSE(takes_stored_keys(AuthConfig{AuthConfig::AwsCliProfile{"p"}}));
  EXPECT_FALSE(takes_stored_keys(AuthConfig{AuthConfig::Sso{"p"}}));
  EXPECT_FALSE(takes_stored_keys(AuthConfig{AuthConfig::Environment{}}));
  EXPECT_FALSE(takes_stored_keys(AuthConfig{AuthConfig::DefaultChain{}}));
  EXPECT_FALSE(takes_stored_keys(role(S{S::DefaultChain{}})));
  EXPECT_FALSE(takes_stored_keys(role(S{S::Environment{}})));
  EXPECT_FALSE(takes_stored_keys(role(S{S::AwsCliProfile{"p"}})));
}

TEST(GroupJson, WritesDeclaredOrder) {
  Group g{*Uuid::parse(kId), "Work", -2, true};
  EXPECT_EQ(json_dump(json_write(g)),
            std::string(R"({"id":")") + kId + R"(","name":"Work","sortOrder":-2,"collapsed":true})");
}

// ---- ordering ----

std::vector<Profile> named(std::initializer_list<std::pair<const char*, std::int64_t>> items) {
  std::vector<Profile> out;
  for (auto [n, o] : items) {
    Profile p;
    p.id = Uuid::new_v4();
    p.name = n;
    p.sort_order = o;
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> names(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

TEST(ProfileOrdering, SortOrderThenFullyLowerCasedNameByCodePoint) {
  struct OrderCase {
    std::vector<Profile> in;
    std::vector<std::string> out;
  };
  std::vector<OrderCase> cases = {
      {named({{"b", 1}, {"A", 1}, {"z", 0}}), {"z", "A", "b"}},
      {named({{"x", 0}, {"y", -1}}), {"y", "x"}},
      // Case-only differences keep their previous order (stable).
      {named({{"abc", 0}, {"ABC", 0}, {"Abc", 0}}), {"abc", "ABC", "Abc"}},
      // Greek capital omega lower-cases to U+03C9, after U+03AC; unmapped it would sort first.
      {named({{"\u03A9a", 0}, {"\u03ACb", 0}}), {"\u03ACb", "\u03A9a"}},
      // Code-point order, not UTF-16 order: U+FF41 before U+1F600.
      {named({{"\U0001F600", 0}, {"\uFF21", 0}}), {"\uFF21", "\U0001F600"}},
      // A prefix sorts first.
      {named({{"ab", 0}, {"A", 0}}), {"A", "ab"}},
  };
  for (auto& c : cases) {
    sort_profiles(c.in);
    EXPECT_EQ(names(c.in), c.out);
  }
}

TEST(ProfileOrdering, ByRequestedIds) {
  auto ps = named({{"first", 0}, {"second", 0}, {"third", 0}});
  Uuid a = ps[0].id, c = ps[2].id;
  struct IdCase {
    std::vector<Uuid> ids;
    std::vector<std::string> out;
  };
  std::vector<IdCase> cases = {
      {{c, a}, {"third", "first", "second"}},
      {{c, Uuid::new_v4(), a, c}, {"third", "first", "second"}},
      {{}, {"first", "second", "third"}},
  };
  for (const auto& k : cases) {
    auto copy = ps;
    sort_profiles_by_ids(copy, k.ids);
    EXPECT_EQ(names(copy), k.out);
  }
}

}  // namespace
}  // namespace ostrel::profiles
