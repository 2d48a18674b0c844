// AssumeRole chains and GetCallerIdentity against moto's STS on loopback (MOTO_ENDPOINT), and the
// AWS CLI's own answer for the same profile where it is installed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/awsconfig/config.hpp"
#include "platform/awsconfig/profile_chain.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::awsconfig {
namespace {

namespace fs = std::filesystem;

LoadOptions moto_opts(std::optional<std::string> profile, std::optional<std::string> region, Environment env) {
  LoadOptions o;
  o.profile_name = std::move(profile);
  o.region = std::move(region);
  o.environment = std::move(env);
  return o;
}

class MotoStsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ep = std::getenv("MOTO_ENDPOINT");
    if (ep == nullptr || *ep == '\0') GTEST_SKIP() << "MOTO_ENDPOINT is not set";
    endpoint_ = ep;
    dir_ = ostrel::testing::make_temp_dir("ostrel-moto");
    fs::create_directories(dir_ / ".aws");
    std::ofstream(dir_ / ".aws" / "config")
        << "[profile base]\nregion = us-east-1\n"
           "[profile first]\nrole_arn = arn:aws:iam::123456789012:role/first\nsource_profile = base\n"
           "role_session_name = first-session\n"
           "[profile second]\nrole_arn = arn:aws:iam::123456789012:role/second\nsource_profile = first\n"
           "role_session_name = second-session\n"
           "[profile fromenv]\nrole_arn = arn:aws:iam::123456789012:role/envrole\ncredential_source = Environment\n"
           "role_session_name = env-session\n";
    std::ofstream(dir_ / ".aws" / "credentials")
        << "[base]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  Environment env() const {
    return Environment::from_map({{"HOME", dir_.string()},
                                  {"AWS_CONFIG_FILE", (dir_ / ".aws" / "config").string()},
                                  {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / ".aws" / "credentials").string()},
                                  {"AWS_EC2_METADATA_DISABLED", "true"},
                                  {"AWS_ENDPOINT_URL_STS", endpoint_}});
  }
  std::optional<std::string> caller_arn(const std::string& profile, Environment e) {
    AwsConfig cfg = load_config(moto_opts(profile, std::string("us-east-1"), std::move(e)));
    auto id = get_caller_identity(cfg, {});
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id ? id->arn : std::nullopt;
  }
  std::string endpoint_;
  fs::path dir_;
};

TEST_F(MotoStsTest, GetCallerIdentityWithStaticKeys) {
  auto arn = caller_arn("base", env());
  ASSERT_TRUE(arn);
  EXPECT_NE(arn->find(":user/"), std::string::npos) << *arn;
}

TEST_F(MotoStsTest, AssumeRoleFromStaticSource) {
  auto arn = caller_arn("first", env());
  ASSERT_TRUE(arn);
  EXPECT_NE(arn->find("assumed-role/first/first-session"), std::string::npos) << *arn;
}

TEST_F(MotoStsTest, ChainTwoRolesDeep) {
  auto arn = caller_arn("second", env());
  ASSERT_TRUE(arn);
  EXPECT_NE(arn->find("assumed-role/second/second-session"), std::string::npos) << *arn;
}

TEST_F(MotoStsTest, AssumeRoleFromEnvironmentSource) {
  Environment e = env();
  e.set("AWS_ACCESS_KEY_ID", "AKIAIOSFODNN7EXAMPLE");
  e.set("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  auto arn = caller_arn("fromenv", e);
  ASSERT_TRUE(arn);
  EXPECT_NE(arn->find("assumed-role/envrole/env-session"), std::string::npos) << *arn;
}

TEST_F(MotoStsTest, ProgrammaticAssumeRoleProvider) {
  Environment e = env();
  AwsConfig source = load_config(moto_opts(std::string("base"), std::string("us-east-1"), e));
  StsSettings sts = sts_settings(source);
  AssumeRoleParams params;
  params.role_arn = "arn:aws:iam::123456789012:role/direct";
  params.role_session_name = "ostrel";
  params.external_id = "ext";
  params.duration_seconds = 900;
  auto provider = caching_provider(assume_role_provider(source.credentials, params, sts));
  auto creds = provider->provide({});
  ASSERT_TRUE(creds) << display(creds.error());
  EXPECT_TRUE(creds->session_token.has_value());
  EXPECT_TRUE(creds->expiration.has_value());
}

// The AWS CLI resolves the same chain; its caller identity must be the one we get. The CLI is
// part of the test environment: its absence or failure fails the test.
TEST_F(MotoStsTest, AgreesWithTheAwsCli) {
  auto ours = caller_arn("second", env());
  ASSERT_TRUE(ours);
  std::string cmd = "env -i PATH=\"$PATH\" HOME='" + dir_.string() + "' AWS_CONFIG_FILE='" + (dir_ / ".aws/config").string() +
                    "' AWS_SHARED_CREDENTIALS_FILE='" + (dir_ / ".aws/credentials").string() +
                    "' AWS_EC2_METADATA_DISABLED=true AWS_ENDPOINT_URL_STS='" + endpoint_ +
                    "' aws --profile second --region us-east-1 sts get-caller-identity --endpoint-url '" + endpoint_ +
                    "' --query Arn --output text 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  int rc = ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  ASSERT_EQ(rc, 0) << "the AWS CLI is missing or failed: " << out;
  EXPECT_EQ(out, *ours);
  EXPECT_EQ(out, "arn:aws:sts::123456789012:assumed-role/second/second-session");
}

}  // namespace
}  // namespace ostrel::awsconfig
