// The AWS configuration built for each authentication kind of a profile.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "credentials/provider.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::credentials {

using model::AssumeRoleSource;
using model::AuthConfig;
using model::Profile;
using model::SecretMaterial;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;

namespace {

namespace fs = std::filesystem;

class FakeStore final : public CredentialStore {
 public:
  Result<std::optional<SecretMaterial>> read(std::string_view) override {
    ++reads;
    if (fail_with) return fail(*fail_with);
    if (!keys) return std::optional<SecretMaterial>{};
    return std::optional<SecretMaterial>(keys->clone());
  }
  Status write(std::string_view, const SecretMaterial&) override { return {}; }
  Status remove(std::string_view) override { return {}; }
  std::string display_name() const override { return "fake"; }

  std::optional<SecretMaterial> keys;
  std::optional<AppError> fail_with;
  int reads = 0;
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ostrel::testing::make_temp_dir("ostrel-provider");
    fs::create_directories(dir_ / ".aws");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  awsconfig::Environment env() const {
    return awsconfig::Environment::from_map({{"HOME", dir_.string()},
                                             {"AWS_CONFIG_FILE", (dir_ / ".aws/config").string()},
                                             {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / ".aws/credentials").string()},
                                             {"AWS_EC2_METADATA_DISABLED", "true"}});
  }
  Profile profile(AuthConfig::Kind kind, std::optional<std::string> region = std::nullopt) {
    Profile p;
    p.id = Uuid::parse("6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b").value();
    p.name = "test";
    p.region = std::move(region);
    p.auth.kind = std::move(kind);
    return p;
  }
  Result<AwsConfig> load(const Profile& p, const SecretMaterial* keys = nullptr,
                         std::optional<awsconfig::Environment> e = std::nullopt) {
    return load_profile_aws_config(store_, p, keys, e ? std::move(e) : env());
  }
  FakeStore store_;
  fs::path dir_;
};

SecretMaterial material(const char* id, const char* secret, std::optional<const char*> token = std::nullopt) {
  return SecretMaterial(SecretString(id), SecretString(secret),
                        token ? std::optional<SecretString>(SecretString(*token)) : std::nullopt);
}

TEST_F(ProviderTest, StaticUsesStoredKeysAndProviderName) {
  store_.keys = material("AKIASTORED", "secret");
  auto cfg = load(profile(AuthConfig::Static{}, "eu-west-1"));
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->region, "eu-west-1");
  EXPECT_EQ(cfg->provider_name(), "ostrel");
  auto creds = cfg->credentials->provide({});
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->access_key_id, "AKIASTORED");
  EXPECT_FALSE(creds->expiration);
}

TEST_F(ProviderTest, OverrideKeysSkipTheStore) {
  auto keys = material("AKIAOVERRIDE", "s");
  auto cfg = load(profile(AuthConfig::Static{}), &keys);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(store_.reads, 0);
  EXPECT_EQ(cfg->credentials->provide({})->access_key_id, "AKIAOVERRIDE");
}

TEST_F(ProviderTest, StoredKeyFailuresTable) {
  auto none = load(profile(AuthConfig::Static{}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::MissingCredentials);
  EXPECT_EQ(none.error().message, "No access keys are stored for this connection. Edit the connection and enter them.");

  AuthConfig::AssumeRole role;
  role.role_arn = "arn:aws:iam::1:role/r";
  role.source.kind = AssumeRoleSource::Static{};
  auto role_none = load(profile(role));
  ASSERT_FALSE(role_none);
  EXPECT_EQ(role_none.error().code, ErrorCode::MissingCredentials);

  store_.fail_with = new_app_error(ErrorCode::CredentialStore, "The keyring is locked.");
  auto broken = load(profile(AuthConfig::Static{}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::CredentialStore);
  EXPECT_EQ(broken.error().message, "The keyring is locked.");
}

TEST_F(ProviderTest, TemporaryKinds) {
  const SysTime now = now_utc();
  auto expired = load(profile(AuthConfig::Temporary{now}));  // equal to now counts as expired
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, ErrorCode::ExpiredCredentials);  // before the missing keys
  EXPECT_EQ(store_.reads, 0);

  store_.keys = material("AKIATEMP", "s");
  auto no_token = load(profile(AuthConfig::Temporary{now + std::chrono::hours(1)}));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message, "Temporary credentials require a session token.");

  store_.keys = material("AKIATEMP", "s", "tok");
  const SysTime later = now + std::chrono::hours(1);
  auto ok = load(profile(AuthConfig::Temporary{later}));
  ASSERT_TRUE(ok);
  auto creds = ok->credentials->provide({});
  ASSERT_TRUE(creds);
  ASSERT_TRUE(creds->expiration);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*creds->expiration),
            std::chrono::floor<std::chrono::seconds>(later));
  auto no_expiry = load(profile(AuthConfig::Temporary{std::nullopt}));
  ASSERT_TRUE(no_expiry);
  EXPECT_FALSE(no_expiry->credentials->provide({})->expiration);
}

TEST_F(ProviderTest, CliAndSsoProfilesResolveTheNamedProfile) {
  std::ofstream(dir_ / ".aws/credentials") << "[work]\naws_access_key_id = AKIAWORK\naws_secret_access_key = s\n";
  std::ofstream(dir_ / ".aws/config") << "[profile work]\nregion = ap-south-1\n";
  for (auto kind : {AuthConfig::Kind(AuthConfig::AwsCliProfile{"work"}), AuthConfig::Kind(AuthConfig::Sso{"work"})}) {
    auto cfg = load(profile(kind));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->region, "ap-south-1");
    EXPECT_EQ(cfg->profile, "work");
    auto creds = cfg->credentials->provide({});
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->access_key_id, "AKIAWORK");
  }
  auto missing = load(profile(AuthConfig::AwsCliProfile{"nope"}));
  ASSERT_TRUE(missing);  // problems show when credentials are asked for
  auto r = missing->credentials->provide({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, s3::CredentialsErrorKind::invalid_configuration);
}

TEST_F(ProviderTest, EnvironmentDefaultChainAndFallbackRegion) {
  auto e = env();
  e.set("AWS_ACCESS_KEY_ID", "AKIAENV");
  e.set("AWS_SECRET_ACCESS_KEY", "s");
  auto env_cfg = load(profile(AuthConfig::Environment{}), nullptr, e);
  ASSERT_TRUE(env_cfg);
  EXPECT_EQ(env_cfg->region, "us-east-1");
  EXPECT_EQ(env_cfg->credentials->provide({})->access_key_id, "AKIAENV");
  auto chain = load(profile(AuthConfig::DefaultChain{}), nullptr, e);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->credentials->provide({})->access_key_id, "AKIAENV");
  e.set("AWS_REGION", "sa-east-1");
  EXPECT_EQ(load(profile(AuthConfig::DefaultChain{}), nullptr, e)->region, "sa-east-1");
  EXPECT_EQ(load(profile(AuthConfig::DefaultChain{}, "eu-north-1"), nullptr, e)->region, "eu-north-1");
}

TEST_F(ProviderTest, AssumeRoleDefaultsAgainstScriptedSts) {
  auto server = test::ScriptedServer::start();
  if (!server) GTEST_SKIP() << "the scripted server could not start";
  const std::string exp = "2999-01-01T00:00:00Z";
  ASSERT_TRUE(server->load(Json{{"default", {{"status", 200}, {"body",
      "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>AKIAROLE</AccessKeyId>"
      "<SecretAccessKey>s</SecretAccessKey><SessionToken>t</SessionToken><Expiration>" + exp +
      "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>"}}}}));
  store_.keys = material("AKIASOURCE", "s");
  AuthConfig::AssumeRole role;
  role.role_arn = "arn:aws:iam::1:role/r";
  role.source.kind = AssumeRoleSource::Static{};
  auto e = env();
  e.set("AWS_ENDPOINT_URL_STS", server->endpoint());
  auto cfg = load(profile(role), nullptr, e);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->region, "us-east-1");
  auto creds = cfg->credentials->provide({});
  ASSERT_TRUE(creds) << awsconfig::display(creds.error());
  EXPECT_EQ(creds->access_key_id, "AKIAROLE");
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("RoleSessionName=ostrel"), std::string::npos);
  EXPECT_EQ(reqs[0].body.find("DurationSeconds"), std::string::npos);
  EXPECT_EQ(reqs[0].body.find("ExternalId"), std::string::npos);
  EXPECT_NE(reqs[0].header("Authorization")->find("/us-east-1/sts/"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::credentials
