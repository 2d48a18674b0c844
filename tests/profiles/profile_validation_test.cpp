// Normalisation and the fixed refusals of profile inputs and keys, and the JSON forms of the
// input records.
#include <gtest/gtest.h>

#include <functional>

#include "profiles/input.hpp"
#include "profiles/validation.hpp"

namespace ostrel::profiles {

using model::AssumeRoleSource;
using model::AuthConfig;
using model::ConnectionOptions;
using model::CredentialHint;
using model::parse_secret_material_text;
using model::Profile;
using model::read_secret_material;
using model::SecretMaterial;
using model::write_secret_material;

using core::ErrorCode;

namespace {

ProfileInput base_input() {
  ProfileInput in;
  in.name = "Prod";
  in.auth = AuthConfig{AuthConfig::Static{}};
  return in;
}

AuthConfig assume_role(std::string arn, std::optional<std::string> session = {},
                       std::optional<std::uint32_t> duration = {}) {
  AuthConfig::AssumeRole r;
  r.role_arn = std::move(arn);
  r.session_name = std::move(session);
  r.duration_seconds = duration;
  r.source = AssumeRoleSource{AssumeRoleSource::DefaultChain{}};
  return AuthConfig{r};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct RefusalCase {
  const char* what;
  std::function<void(ProfileInput&)> change;
  const char* message;  // nullptr: accepted
};

TEST(ValidateProfileInput, RefusalsInOrder) {
  const char* arn_msg = "The role ARN must look like arn:aws:iam::123456789012:role/RoleName.";
  const char* session_msg = "Session names must be 2\u201364 characters of letters, digits and +=,.@-_";
  const char* cli_msg = "Enter a valid AWS CLI profile name.";
  const std::vector<RefusalCase> cases = {
      {"blank name", [](auto& i) { i.name = " \u3000 "; }, "Profile name is required."},
      {"120 three-byte chars", [](auto& i) { i.name = repeat("\u20ac", 120); }, nullptr},
      {"121 chars", [](auto& i) { i.name = std::string(121, 'a'); }, "Profile name must be at most 120 characters."},
      {"tab inside", [](auto& i) { i.name = "a\tb"; }, "Profile name must not contain control characters."},
      {"C1 control", [](auto& i) { i.name = "a\u0085b"; }, "Profile name must not contain control characters."},
      {"upper-case region", [](auto& i) { i.region = "US-EAST-1"; }, "\"US-EAST-1\" is not a valid region. Use lowercase letters, digits and dashes."},
      {"region with underscore", [](auto& i) { i.region = "local_1"; }, nullptr},
      {"region trimmed in message", [](auto& i) { i.region = " eu west "; }, "\"eu west\" is not a valid region. Use lowercase letters, digits and dashes."},
      {"slash endpoint", [](auto& i) { i.endpoint = "/"; }, "The endpoint must be a full URL, e.g. https://s3.example.com"},
      {"http endpoint", [](auto& i) { i.endpoint = "http://127.0.0.1:9000"; }, "Plain HTTP endpoints are disabled. Enable \"Allow insecure HTTP\" in the advanced settings if this is a local development server."},
      {"http allowed", [](auto& i) { i.endpoint = "http://127.0.0.1:9000"; i.options.allow_insecure_http = true; }, nullptr},
      {"bad bucket", [](auto& i) { i.default_bucket = "a b"; }, "\"a b\" is not a valid bucket name."},
      {"arn without role", [](auto& i) { i.auth = assume_role("arn:aws:iam::123:user/x"); }, arn_msg},
      {"arn with few parts", [](auto& i) { i.auth = assume_role("arn:aws:iam:role/x"); }, arn_msg},
      {"ARN upper", [](auto& i) { i.auth = assume_role("ARN:aws:iam::1:role/x"); }, arn_msg},
      {"good arn", [](auto& i) { i.auth = assume_role(" arn:aws:iam::1:role/x "); }, nullptr},
      {"session 1", [](auto& i) { i.auth = assume_role("arn:aws:iam::1:role/x", "a"); }, session_msg},
      {"session 2", [](auto& i) { i.auth = assume_role("arn:aws:iam::1:role/x", "ab"); }, nullptr},
      {"session 64", [](auto& i) { i.auth = assume_role("arn:aws:iam::1:role/x", std::string(64, 'a')); }, nullptr},
      {"session 65", [](auto& i) { i.auth = assume_role("arn:aws:iam::1:role/x", std::string(65, 'a')); }, session_msg},
      {"session slash", [](auto& i) { i.auth = assume_role("arn:aws:iam::1:role/x", "a/b"); }, session_msg},
      {"session non-ascii", [](auto& i) { i.auth = assume_role("arn:aws:iam::1:role/x", "\u00e9t\u00e9"); }, session_msg},
      {"session blanks", [](auto& i) { i.auth = assume_role("arn:aws:iam::1:role/x", "   "); }, nullptr},
      {"duration 899", [](auto& i) { i.auth = assume_role("arn:aws:iam::1:role/x", {}, 899); }, "Session duration must be between 900 and 43200 seconds."},
      {"duration 900", [](auto& i) { i.auth = assume_role("arn:aws:iam::1:role/x", {}, 900); }, nullptr},
      {"duration 43200", [](auto& i) { i.auth = assume_role("arn:aws:iam::1:role/x", {}, 43200); }, nullptr},
      {"duration 43201", [](auto& i) { i.auth = assume_role("arn:aws:iam::1:role/x", {}, 43201); }, "Session duration must be between 900 and 43200 seconds."},
      {"cli 128", [](auto& i) { i.auth = AuthConfig{AuthConfig::AwsCliProfile{std::string(128, 'p')}}; }, nullptr},
      {"cli 129", [](auto& i) { i.auth = AuthConfig{AuthConfig::AwsCliProfile{std::string(129, 'p')}}; }, cli_msg},
      {"cli blank inside", [](auto& i) { i.auth = AuthConfig{AuthConfig::AwsCliProfile{"a b"}}; }, cli_msg},
      {"cli bracket", [](auto& i) { i.auth = AuthConfig{AuthConfig::AwsCliProfile{"[a"}}; }, cli_msg},
      {"sso empty", [](auto& i) { i.auth = AuthConfig{AuthConfig::Sso{""}}; }, cli_msg},
      {"cli non-ascii", [](auto& i) { i.auth = AuthConfig{AuthConfig::Sso{"pr\u00f6d"}}; }, nullptr},
      {"source cli blank", [](auto& i) {
         auto a = assume_role("arn:aws:iam::1:role/x");
         std::get<AuthConfig::AssumeRole>(a.kind).source = AssumeRoleSource{AssumeRoleSource::AwsCliProfile{" "}};
         i.auth = a; }, cli_msg},
      {"timeout 0", [](auto& i) { i.options.connect_timeout_secs = 0; }, "Connect timeout must be between 1 and 300 seconds."},
      {"timeout 301", [](auto& i) { i.options.connect_timeout_secs = 301; }, "Connect timeout must be between 1 and 300 seconds."},
      {"attempts 0", [](auto& i) { i.options.max_attempts = 0; }, "Max attempts must be between 1 and 10."},
      {"attempts 11", [](auto& i) { i.options.max_attempts = 11; }, "Max attempts must be between 1 and 10."},
      {"name before region", [](auto& i) { i.name = ""; i.region = "BAD"; }, "Profile name is required."},
  };
  for (const auto& c : cases) {
    ProfileInput in = base_input();
    c.change(in);
    auto r = validate_profile_input(std::move(in));
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message, c.message) << c.what;
      EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
      EXPECT_FALSE(r.error().detail);
      EXPECT_FALSE(r.error().retryable);
    }
  }
}

TEST(ValidateProfileInput, Normalisation) {
  ProfileInput in = base_input();
  in.name = "\u00a0 Prod \u2003";
  in.region = "  ";
  in.endpoint = " https://s3.example.com/base/// ";
  in.default_bucket = " bucket ";
  in.default_prefix = " photos/ ";
  in.color = " ";
  auto r = validate_profile_input(std::move(in));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "Prod");
  EXPECT_FALSE(r->region);
  EXPECT_EQ(r->endpoint, "https://s3.example.com/base");
  EXPECT_EQ(r->default_bucket, "bucket");
  EXPECT_EQ(r->default_prefix, " photos/ ");  // kept exactly
  EXPECT_FALSE(r->color);

  ProfileInput empty_prefix = base_input();
  empty_prefix.default_prefix = "";
  empty_prefix.auth = AuthConfig{AuthConfig::Sso{"  dev  "}};
  auto e = validate_profile_input(std::move(empty_prefix));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->default_prefix);
  EXPECT_EQ(std::get<AuthConfig::Sso>(e->auth.kind).profile_name, "dev");
}

TEST(StaticCredentials, TrimCheckAndHint) {
  SecretMaterial typed(SecretString(" AKIAIOSFODNN7EXAMPLE\n"), SecretString("\tsecret "),
                       SecretString(" \u3000 "));
  SecretMaterial t = trim_secret_material(typed);
  EXPECT_EQ(t.access_key_id.view(), "AKIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(t.secret_access_key.view(), "secret");
  EXPECT_FALSE(t.session_token);
  EXPECT_TRUE(validate_static_credentials(typed, false));

  struct Case { const char* id; const char* secret; std::optional<const char*> token; bool required; const char* message; };
  const Case cases[] = {
      {"AK", "s", std::nullopt, false, "Enter a valid access key ID."},
      {"AKI A", "s", std::nullopt, false, "Enter a valid access key ID."},
      {"AKIA", "", std::nullopt, false, "Enter a valid secret access key."},
      {"AKIA", "se cret", std::nullopt, false, "Enter a valid secret access key."},
      {"AKIA", "s", std::nullopt, true, "Temporary credentials require a session token."},
      {"AKIA", "s", "  ", true, "Temporary credentials require a session token."},
      {"AKIA", "s", "tok", true, nullptr},
  };
  for (const auto& c : cases) {
    SecretMaterial k(SecretString(c.id), SecretString(c.secret));
    if (c.token) k.session_token = SecretString(*c.token);
    auto r = validate_static_credentials(k, c.required);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  EXPECT_EQ(access_key_hint("AKIAIOSF"), "\u2026");
  EXPECT_EQ(access_key_hint("AKIAIOSFO"), "AKIA\u2026OSFO");
  EXPECT_EQ(access_key_hint("AKIAIOSFODNN7EXAMPLE"), "AKIA\u2026MPLE");
  EXPECT_EQ(access_key_hint("\u00e9\u00e9\u00e9\u00e9\u00e9xyz\u00e9"), "\u00e9\u00e9\u00e9\u00e9\u2026xyz\u00e9");
}

TEST(CheckRequiredKeys, ByKindAndHint) {
  Profile p;
  p.auth = AuthConfig{AuthConfig::Static{}};
  auto r = check_required_keys(p, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Enter an access key ID and secret access key for this connection.");
  p.credential_hint = CredentialHint{"AKIA\u2026MPLE", false};
  EXPECT_TRUE(check_required_keys(p, nullptr));
  p.auth = AuthConfig{AuthConfig::Temporary{}};
  SecretMaterial no_token("AKIAX", "s");
  EXPECT_EQ(check_required_keys(p, &no_token).error().message,
            "Temporary credentials require a session token.");
  p.auth = AuthConfig{AuthConfig::Sso{"dev"}};
  SecretMaterial junk("a", "");
  EXPECT_TRUE(check_required_keys(p, &junk));  // not checked, not used
}

TEST(InputJson, ProfileInputForms) {
  auto r = json_read<ProfileInput>(Json::parse(R"({"name":"n","auth":{"type":"static"},"id":"x","sortOrder":3})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->options, ConnectionOptions{});
  EXPECT_FALSE(r->region);
  auto with_opts = json_read<ProfileInput>(Json::parse(R"({"name":"n","auth":{"type":"static"},"options":{},"region":null})"));
  ASSERT_TRUE(with_opts);
  EXPECT_EQ(*with_opts, *r);
  EXPECT_FALSE(json_read<ProfileInput>(Json::parse(R"({"name":"n","auth":{"type":"static"},"pathStyle":null})")));
  EXPECT_FALSE(json_read<ProfileInput>(Json::parse(R"({"name":"n","auth":{"type":"static"},"groupId":"nope"})")));
  EXPECT_TRUE(json_read<ProfileInput>(Json::parse(R"({"name":"n","auth":{"type":"static"},"groupId":"0b5e8f7a-3c1d-4e2f-9a8b-7c6d5e4f3a2b"})")));
  auto missing = json_read<ProfileInput>(Json::parse(R"({"name":"n"})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("auth"), std::string::npos);
  EXPECT_FALSE(json_read<ProfileInput>(Json::parse("[]")));
}

TEST(InputJson, SecretMaterialAndCredentialUpdate) {
  auto none = read_secret_material(Json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(read_secret_material(Json::parse(R"({"accessKeyId":"a"})")));
  auto empty_token = read_secret_material(Json::parse(R"({"accessKeyId":"a","secretAccessKey":"b","sessionToken":""})"));
  ASSERT_TRUE(empty_token && *empty_token);
  ASSERT_TRUE((*empty_token)->session_token);
  EXPECT_TRUE((*empty_token)->session_token->empty());

  SecretString two, three;
  write_secret_material(SecretMaterial("a\"b", "c\\d"), two);
  EXPECT_EQ(two.view(), R"({"accessKeyId":"a\"b","secretAccessKey":"c\\d"})");
  write_secret_material(SecretMaterial("a", "b", SecretString("t\n")), three);
  EXPECT_EQ(three.view(), R"({"accessKeyId":"a","secretAccessKey":"b","sessionToken":"t\n"})");
  auto back = parse_secret_material_text(three.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_token->view(), "t\n");
  EXPECT_TRUE(parse_secret_material_text(R"( {"x":[1,{"y":null}],"accessKeyId":"\u00e9","secretAccessKey":"b","sessionToken":null} )"));
  EXPECT_FALSE(parse_secret_material_text(R"({"accessKeyId":"a","accessKeyId":"a","secretAccessKey":"b"})"));
  EXPECT_FALSE(parse_secret_material_text(R"({"accessKeyId":"a","secretAccessKey":1})"));
  EXPECT_FALSE(parse_secret_material_text(R"({"accessKeyId":"a","secretAccessKey":"b"} x)"));
  EXPECT_FALSE(parse_secret_material_text("{\"accessKeyId\":\"\xff\",\"secretAccessKey\":\"b\"}"));

  auto keep = JsonCodec<CredentialUpdate>::read(Json::parse(R"({"action":"keep","extra":1})"));
  ASSERT_TRUE(keep);
  EXPECT_TRUE(std::holds_alternative<CredentialUpdate::Keep>(keep->action));
  auto rep = JsonCodec<CredentialUpdate>::read(
      Json::parse(R"({"credentials":{"accessKeyId":"a","secretAccessKey":"b"},"action":"replace"})"));
  ASSERT_TRUE(rep);
  EXPECT_EQ(std::get<CredentialUpdate::Replace>(rep->action).credentials.access_key_id.view(), "a");
  EXPECT_FALSE(JsonCodec<CredentialUpdate>::read(Json::parse(R"({"action":"replace"})")));
  EXPECT_FALSE(JsonCodec<CredentialUpdate>::read(Json::parse(R"({"action":"Keep"})")));
  EXPECT_FALSE(JsonCodec<CredentialUpdate>::read(Json::parse(R"({})")));
}

}  // namespace
// A repeated key that is read fails wherever it stands, also after another member was repeated;
// repeated skipped members and repetitions inside skipped values do not.
TEST(SecretMaterialText, RepeatedReadKeysFailInEveryOrder) {
  const std::string id = R"("accessKeyId":"a")", secret = R"("secretAccessKey":"b")",
                    token = R"("sessionToken":"t")", other = R"("x":1)";
  struct Case {
    std::vector<std::string> members;
    std::string repeated;  // empty: the text reads
  };
  const std::vector<Case> cases = {
      {{id, id, secret}, "accessKeyId"},
      {{id, secret, secret}, "secretAccessKey"},
      {{id, secret, token, token}, "sessionToken"},
      {{other, other, id, id, secret}, "accessKeyId"},
      {{other, other, id, secret, secret}, "secretAccessKey"},
      {{other, other, id, secret, token, token}, "sessionToken"},
      {{id, secret, other, other, token, token}, "sessionToken"},
      {{id, secret, secret, id}, "secretAccessKey"},
      {{token, id, token, secret}, "sessionToken"},
      {{id, other, secret, other}, ""},
      {{R"("x":{"accessKeyId":"a","accessKeyId":"b"})", id, secret}, ""},
  };
  for (const auto& c : cases) {
    std::string text = "{";
    for (std::size_t i = 0; i < c.members.size(); ++i) text += (i ? "," : "") + c.members[i];
    text += "}";
    auto r = parse_secret_material_text(text);
    if (c.repeated.empty()) {
      EXPECT_TRUE(r) << text;
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error(), "duplicate field `" + c.repeated + "`") << text;
    }
  }
}

}  // namespace ostrel::profiles
