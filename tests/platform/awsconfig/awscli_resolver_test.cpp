// Credential sources of the resolver against local stand-ins: credential processes, STS and the
// single sign-on portal played by the scripted server, and the default chain's metadata steps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/awsconfig/config.hpp"
#include "platform/awsconfig/credentials.hpp"
#include "platform/awsconfig/process.hpp"
#include "platform/awsconfig/profile_chain.hpp"
#include "platform/awsconfig/shared_config.hpp"
#include "platform/awsconfig/sso.hpp"
#include "platform/awsconfig/time.hpp"
#include "support/fifo.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::awsconfig {
namespace {

namespace fs = std::filesystem;

LoadOptions opts(std::optional<std::string> profile, std::optional<std::string> region, Environment env) {
  LoadOptions o;
  o.profile_name = std::move(profile);
  o.region = std::move(region);
  o.environment = std::move(env);
  return o;
}

class TempHome {
 public:
  TempHome() {
    dir_ = ostrel::testing::make_temp_dir("ostrel-awscfg");
    fs::create_directories(dir_ / ".aws" / "sso" / "cache");
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  void write(const fs::path& rel, const std::string& text, bool executable = false) const {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
    if (executable) ::chmod((dir_ / rel).c_str(), 0755);
  }
  Environment env() const {
    return Environment::from_map({{"HOME", dir_.string()},
                                  {"AWS_CONFIG_FILE", (dir_ / ".aws" / "config").string()},
                                  {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / ".aws" / "credentials").string()},
                                  {"AWS_EC2_METADATA_DISABLED", "true"}});
  }

 private:
  fs::path dir_;
};

std::shared_ptr<ResolverContext> context(Environment env) {
  auto ctx = make_context(std::move(env));
  ctx->process_timeout = std::chrono::seconds(5);
  return ctx;
}

std::string sts_credentials_xml(const std::string& action, const std::string& key, const std::string& expiration) {
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials><AccessKeyId>" + key +
         "</AccessKeyId><SecretAccessKey>secret-" + key + "</SecretAccessKey><SessionToken>token-" + key +
         "</SessionToken><Expiration>" + expiration + "</Expiration></Credentials><AssumedRoleUser><Arn>arn:aws:sts::123456789012:assumed-role/r/s</Arn></AssumedRoleUser></" +
         action + "Result></" + action + "Response>";
}

std::string future() { return format_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(1)); }
std::string past() { return format_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(1)); }

// --- credential_process ----------------------------------------------------------------------

TEST(CredentialProcessSplit, Table) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"/bin/tool --flag value", {"/bin/tool", "--flag", "value"}},
      {"  tool   'a b'  \"c d\" ", {"tool", "a b", "c d"}},
      {"tool \"say \\\"hi\\\" \\\\ \\n\"", {"tool", "say \"hi\" \\ \\n"}},
      {"tool a\\ b 'it''s'", {"tool", "a b", "its"}},
      {"tool '$HOME' `x` ; y", {"tool", "$HOME", "`x`", ";", "y"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = split_command_line(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(*r, c.words) << c.line;
  }
  EXPECT_FALSE(split_command_line("tool 'open"));
  EXPECT_FALSE(split_command_line("tool \"open"));
}

class CredentialProcessTest : public ::testing::Test {
 protected:
  CredentialsResult run(const std::string& script) {
    home_.write("proc.sh", "#!/bin/sh\n" + script, true);
    auto ctx = context(home_.env());
    // As the resolver runs it: behind the cache, which refuses credentials already expired.
    const std::string line = (home_.dir() / "proc.sh").string() + " 'arg one'";
    auto p = caching_provider(function_provider(
        "CredentialProcess", [line, ctx](std::stop_token stop) { return run_credential_process(line, *ctx, stop); }));
    return p->provide({});
  }
  TempHome home_;
};

TEST_F(CredentialProcessTest, PrintsJson) {
  auto r = run("[ \"$1\" = 'arg one' ] || exit 3\n"
               "printf '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"s\", "
               "\"SessionToken\": \"t\", \"Expiration\": \"" + future() + "\"}'\n");
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->access_key_id, "AKIDPROC");
  EXPECT_EQ(r->secret_access_key.view(), "s");
  ASSERT_TRUE(r->session_token);
  EXPECT_TRUE(r->expiration.has_value());
}

TEST_F(CredentialProcessTest, FailingCommandIsAProviderError) {
  auto r = run("echo 'no session for you' >&2\nexit 2\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialsErrorKind::provider_error);
  EXPECT_NE(display(r.error()).find("exit status 2"), std::string::npos);
  EXPECT_NE(display(r.error()).find("no session for you"), std::string::npos);
}

TEST_F(CredentialProcessTest, GarbageIsRefused) {
  auto r = run("echo 'this is not json'\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialsErrorKind::provider_error);
  auto v2 = run("echo '{\"Version\": 2, \"AccessKeyId\": \"a\", \"SecretAccessKey\": \"b\"}'\n");
  ASSERT_FALSE(v2);
  EXPECT_NE(display(v2.error()).find("Version"), std::string::npos);
}

TEST_F(CredentialProcessTest, ExpirationInThePastIsRefused) {
  auto r = run("echo '{\"Version\": 1, \"AccessKeyId\": \"a\", \"SecretAccessKey\": \"b\", \"Expiration\": \"" +
               past() + "\"}'\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialsErrorKind::provider_error);
  EXPECT_NE(display(r.error()).find("expired"), std::string::npos);
}

TEST_F(CredentialProcessTest, MissingProgramAndTimeout) {
  auto ctx = context(home_.env());
  auto missing = run_credential_process("/nonexistent/tool", *ctx, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialsErrorKind::provider_error);
  ctx->process_timeout = std::chrono::milliseconds(300);
  auto slow = run_credential_process("/bin/sleep 10", *ctx, {});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, CredentialsErrorKind::provider_timed_out);
}

TEST_F(CredentialProcessTest, OutputBound) {
  auto ctx = context(home_.env());
  ctx->process_output_limit = 1000;
  auto r = run_credential_process("/bin/sh -c 'head -c 5000 /dev/zero'", *ctx, {});
  ASSERT_FALSE(r);
  EXPECT_NE(display(r.error()).find("more than 1000 bytes"), std::string::npos);
}

TEST_F(CredentialProcessTest, ProfileWithCredentialProcess) {
  home_.write("proc.sh", "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"FROMPROFILE\", \"SecretAccessKey\": \"x\"}'\n", true);
  home_.write(".aws/config", "[profile p]\ncredential_process = " + (home_.dir() / "proc.sh").string() + "\n");
  auto cfg = load_config(opts(std::string("p"), std::nullopt, home_.env()));
  auto r = cfg.credentials->provide({});
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->access_key_id, "FROMPROFILE");
}

// --- profile chain failures that need no service ---------------------------------------------

TEST(ProfileChain, ConfigurationErrors) {
  TempHome home;
  home.write(".aws/config",
             "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
             "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
             "[profile nosource]\nrole_arn = arn:aws:iam::1:role/a\n"
             "[profile badsource]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Somewhere\n"
             "[profile halfkeys]\naws_access_key_id = AKID\n"
             "[profile empty]\nregion = us-east-1\n");
  auto ctx = context(home.env());
  SharedConfig cfg = SharedConfig::load(ctx->env);
  auto kind = [&](const std::string& p, bool named = true) {
    auto r = resolve_profile_credentials(cfg, p, named, "us-east-1", *ctx, {});
    EXPECT_FALSE(r) << p;
    return r ? CredentialsErrorKind::unhandled : r.error().kind;
  };
  EXPECT_EQ(kind("loop-a"), CredentialsErrorKind::invalid_configuration);
  EXPECT_EQ(kind("nosource"), CredentialsErrorKind::invalid_configuration);
  EXPECT_EQ(kind("badsource"), CredentialsErrorKind::invalid_configuration);
  EXPECT_EQ(kind("halfkeys"), CredentialsErrorKind::invalid_configuration);
  EXPECT_EQ(kind("missing"), CredentialsErrorKind::invalid_configuration);
  EXPECT_EQ(kind("empty"), CredentialsErrorKind::not_loaded);
  EXPECT_EQ(kind("default", false), CredentialsErrorKind::not_loaded);
}

TEST(ProfileChain, StaticKeysAndEnvironmentFirstInTheDefaultChain) {
  TempHome home;
  home.write(".aws/credentials", "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\naws_session_token = t\n");
  auto env = home.env();
  auto cfg = load_config(opts(std::nullopt, std::nullopt, env));
  auto r = cfg.credentials->provide({});
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->access_key_id, "AKIDFILE");
  EXPECT_EQ(r->session_token->view(), "t");
  env.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env.set("AWS_SECRET_ACCESS_KEY", "s2");
  auto from_env = load_config(opts(std::nullopt, std::nullopt, env)).credentials->provide({});
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->access_key_id, "AKIDENV");
  // A named profile does not take the environment's keys.
  auto named = load_config(opts(std::string("default"), std::nullopt, env)).credentials->provide({});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->access_key_id, "AKIDFILE");
}

// A configuration or credentials file past the size bound is not parsed: the profile's
// credentials fail with the file's refusal, and a file of exactly the bound is still read.
TEST(ProfileChain, AFileOverTheSizeBoundIsRefusedByName) {
  const std::string keys = "[profile p]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n";
  struct Row {
    const char* file;
    std::size_t size;
    std::optional<std::string_view> refusal;  // none: the keys are read
  } rows[] = {
      {".aws/config", kMaxSharedFileBytes, std::nullopt},
      {".aws/config", kMaxSharedFileBytes + 1, kConfigFileTooLarge},
      {".aws/credentials", kMaxSharedFileBytes + 1, kCredentialsFileTooLarge},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " " + std::to_string(r.size));
    TempHome home;
    std::string text = keys;
    text.resize(r.size, '\n');
    home.write(r.file, text);
    auto got = load_config(opts(std::string("p"), std::string("us-east-1"), home.env())).credentials->provide({});
    if (!r.refusal) {
      ASSERT_TRUE(got) << display(got.error());
      EXPECT_EQ(got->access_key_id, "AKIDFILE");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CredentialsErrorKind::invalid_configuration);
    EXPECT_NE(display(got.error()).find(*r.refusal), std::string::npos) << display(got.error());
  }
}

// A FIFO, a folder or a device at either path reads as an empty file: the resolver neither blocks
// on it nor loses the keys the other file holds.
TEST(ProfileChain, APathThatIsNoRegularFileReadsAsEmpty) {
  const std::string keys = "aws_access_key_id = AKIDFILE\naws_secret_access_key = s\n";
  for (const char* odd : {".aws/config", ".aws/credentials"}) {
    for (const char* kind : {"fifo", "folder"}) {
      SCOPED_TRACE(std::string(odd) + " " + kind);
      TempHome home;
      const fs::path path = home.dir() / odd;
      if (std::string_view(kind) == "fifo") {
        ASSERT_TRUE(testing::make_fifo(path));
      } else {
        fs::create_directories(path);
      }
      if (std::string_view(odd) == ".aws/config") home.write(".aws/credentials", "[p]\n" + keys);
      else home.write(".aws/config", "[profile p]\n" + keys);
      const fs::path fifo = std::string_view(kind) == "fifo" ? path : home.dir() / "none";
      auto got = testing::call_beside_fifo(fifo, [&] {
        return load_config(opts(std::string("p"), std::string("us-east-1"), home.env())).credentials->provide({});
      });
      ASSERT_TRUE(got) << display(got.error());
      EXPECT_EQ(got->access_key_id, "AKIDFILE");
    }
  }
}

TEST(ProfileChain, NothingAnywhereIsNotLoaded) {
  TempHome home;
  auto r = load_config(opts(std::nullopt, std::nullopt, home.env())).credentials->provide({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialsErrorKind::not_loaded);
}

// --- scripted STS, SSO and metadata ----------------------------------------------------------

class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::ScriptedServer::start();
    if (!server_) GTEST_SKIP() << "the scripted server could not start";
  }
  Environment env_with_endpoints() const {
    Environment env = home_.env();
    env.set("AWS_ENDPOINT_URL_STS", server_->endpoint());
    env.set("AWS_ENDPOINT_URL_SSO", server_->endpoint());
    return env;
  }
  TempHome home_;
  std::unique_ptr<test::ScriptedServer> server_;
};

TEST_F(ScriptedTest, AssumeRoleWithWebIdentityFromEnvironment) {
  home_.write("token.jwt", "header.payload.signature\n");
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{
      {"method", "POST"}, {"body_contains", "Action=AssumeRoleWithWebIdentity"},
      {"response", {{"status", 200}, {"body", sts_credentials_xml("AssumeRoleWithWebIdentity", "AKIDWEB", future())}}}}})}}));
  Environment env = env_with_endpoints();
  env.set("AWS_WEB_IDENTITY_TOKEN_FILE", (home_.dir() / "token.jwt").string());
  env.set("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web");
  env.set("AWS_ROLE_SESSION_NAME", "my-session");
  auto r = load_config(opts(std::nullopt, std::string("eu-west-1"), env)).credentials->provide({});
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->access_key_id, "AKIDWEB");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("Authorization"));  // unsigned
  EXPECT_TRUE(reqs[0].body.ends_with("&WebIdentityToken=header.payload.signature")) << reqs[0].body;
  EXPECT_NE(reqs[0].body.find("RoleSessionName=my-session"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fweb"), std::string::npos);
}

TEST_F(ScriptedTest, AssumeRoleFromProfileSendsItsSettingsAndCaches) {
  home_.write(".aws/config",
              "[profile role]\nrole_arn = arn:aws:iam::123456789012:role/r\nsource_profile = base\n"
              "external_id = ext-1\nrole_session_name = sess\nduration_seconds = 1800\nregion = eu-west-2\n"
              "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = basesecret\n");
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{
      {"method", "POST"}, {"body_contains", "Action=AssumeRole&"},
      {"response", {{"status", 200}, {"body", sts_credentials_xml("AssumeRole", "AKIDROLE", future())}}}}})}}));
  auto cfg = load_config(opts(std::string("role"), std::nullopt, env_with_endpoints()));
  EXPECT_EQ(cfg.region, "eu-west-2");
  auto r = cfg.credentials->provide({});
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->access_key_id, "AKIDROLE");
  ASSERT_TRUE(cfg.credentials->provide({}));  // cached: one request only
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& body = reqs[0].body;
  EXPECT_NE(body.find("ExternalId=ext-1"), std::string::npos);
  EXPECT_NE(body.find("RoleSessionName=sess"), std::string::npos);
  EXPECT_NE(body.find("DurationSeconds=1800"), std::string::npos);
  auto auth = reqs[0].header("Authorization");
  ASSERT_TRUE(auth);
  EXPECT_NE(auth->find("Credential=AKIDBASE/"), std::string::npos);
  EXPECT_NE(auth->find("/eu-west-2/sts/aws4_request"), std::string::npos);
}

TEST_F(ScriptedTest, StsErrorsTable) {
  home_.write(".aws/config",
              "[profile role]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n"
              "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = s\n");
  struct Case {
    int status;
    const char* code;
  } cases[] = {{400, "ExpiredToken"}, {403, "InvalidClientTokenId"}, {403, "AccessDenied"}};
  for (const auto& c : cases) {
    std::string body = std::string("<ErrorResponse><Error><Type>Sender</Type><Code>") + c.code +
                       "</Code><Message>said no</Message></Error><RequestId>r1</RequestId></ErrorResponse>";
    ASSERT_TRUE(server_->load(Json{{"default", {{"status", c.status}, {"body", body}}}}));
    auto r = load_config(opts(std::string("role"), std::nullopt, env_with_endpoints())).credentials->provide({});
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().kind, CredentialsErrorKind::provider_error);
    EXPECT_NE(display(r.error()).find(std::string(c.code) + ": said no"), std::string::npos) << display(r.error());
    // GetCallerIdentity reports the same answer as a service failure for the classifier.
    StsSettings sts;
    sts.endpoint_url = server_->endpoint();
    sts.http = make_context(home_.env())->http;
    auto id = StsClient(sts).get_caller_identity(
        s3::Credentials{"AKID", SecretString("s"), std::nullopt, std::nullopt}, {});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, s3::FailureKind::service);
    EXPECT_EQ(id.error().status, c.status);
    EXPECT_EQ(id.error().code, c.code);
  }
}

class SsoTest : public ScriptedTest {
 protected:
  void write_session_profile() {
    home_.write(".aws/config",
                "[profile dev]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = ReadOnly\n"
                "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = us-east-1\n");
  }
  void write_token(const std::string& key, const std::string& expires) {
    home_.write(fs::path(".aws/sso/cache") / (sha1_hex(key) + ".json"),
                "{\"accessToken\": \"bearer-token-1\", \"expiresAt\": \"" + expires + "\", \"region\": \"us-east-1\"}");
  }
  CredentialsResult provide(const std::string& profile = "dev") {
    return load_config(opts(profile, std::nullopt, env_with_endpoints())).credentials->provide({});
  }
};

TEST_F(SsoTest, GoodToken) {
  write_session_profile();
  write_token("corp", future());
  const long long exp_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch()).count();
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{
      {"method", "GET"}, {"path", "/federation/credentials"},
      {"query", {{"account_id", "111122223333"}, {"role_name", "ReadOnly"}}},
      {"headers", {{"x-amz-sso_bearer_token", "bearer-token-1"}}},
      {"response", {{"status", 200}, {"body", "{\"roleCredentials\":{\"accessKeyId\":\"AKIDSSO\",\"secretAccessKey\":\"s\","
                                              "\"sessionToken\":\"t\",\"expiration\":" + std::to_string(exp_ms) + "}}"}}}}})}}));
  auto r = provide();
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->access_key_id, "AKIDSSO");
  ASSERT_TRUE(r->expiration);
}

TEST_F(SsoTest, LegacyStartUrlKey) {
  home_.write(".aws/config",
              "[profile old]\nsso_start_url = https://old.awsapps.com/start\nsso_region = us-east-1\n"
              "sso_account_id = 1\nsso_role_name = R\n");
  write_token("https://old.awsapps.com/start", future());
  ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200},
      {"body", "{\"roleCredentials\":{\"accessKeyId\":\"AKIDOLD\",\"secretAccessKey\":\"s\",\"sessionToken\":\"t\",\"expiration\":1}}"}}}}));
  auto r = load_config(opts(std::string("old"), std::nullopt, env_with_endpoints())).credentials->provide({});
  // The portal's expiration of 1 ms after the epoch is long past: refused as expired.
  ASSERT_FALSE(r);
  EXPECT_NE(display(r.error()).find("expired"), std::string::npos);
  ASSERT_EQ(server_->requests().size(), 1u);
}

TEST_F(SsoTest, ExpiredOrMissingTokenTellsToSignIn) {
  write_session_profile();
  auto missing = provide();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialsErrorKind::provider_error);
  EXPECT_NE(display(missing.error()).find("aws sso login --profile dev"), std::string::npos);
  write_token("corp", past());
  auto expired = provide();
  ASSERT_FALSE(expired);
  EXPECT_NE(display(expired.error()).find("expired"), std::string::npos);
  EXPECT_NE(display(expired.error()).find("aws sso login"), std::string::npos);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SsoTest, PortalRefusal) {
  write_session_profile();
  write_token("corp", future());
  ASSERT_TRUE(server_->load(Json{{"default", {{"status", 403},
      {"headers", {{"x-amzn-ErrorType", "ForbiddenException:http://internal"}}},
      {"body", "{\"message\":\"No access\"}"}}}}));
  auto r = provide();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialsErrorKind::provider_error);
  const std::string text = display(r.error());
  EXPECT_NE(text.find("HTTP 403 ForbiddenException: No access"), std::string::npos) << text;
  EXPECT_EQ(text.find("bearer-token-1"), std::string::npos);
}

TEST_F(ScriptedTest, ContainerAndInstanceMetadataOnLoopback) {
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({
      Json{{"path", "/creds"}, {"headers", {{"Authorization", "container-auth"}}},
           {"response", {{"status", 200}, {"body", "{\"AccessKeyId\":\"AKIDECS\",\"SecretAccessKey\":\"s\",\"Token\":\"t\",\"Expiration\":\"" + future() + "\"}"}}}},
      Json{{"method", "PUT"}, {"path", "/latest/api/token"}, {"response", {{"status", 200}, {"body", "imds-token"}}}},
      Json{{"path", "/latest/meta-data/iam/security-credentials/"}, {"headers", {{"x-aws-ec2-metadata-token", "imds-token"}}},
           {"response", {{"status", 200}, {"body", "my-role"}}}},
      Json{{"path", "/latest/meta-data/iam/security-credentials/my-role"}, {"headers", {{"x-aws-ec2-metadata-token", "imds-token"}}},
           {"response", {{"status", 200}, {"body", "{\"Code\":\"Success\",\"AccessKeyId\":\"AKIDIMDS\",\"SecretAccessKey\":\"s\",\"Token\":\"t\",\"Expiration\":\"" + future() + "\"}"}}}},
  })}}));
  Environment env = home_.env();
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server_->endpoint() + "/creds");
  env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth");
  auto ecs = load_config(opts(std::nullopt, std::nullopt, env)).credentials->provide({});
  ASSERT_TRUE(ecs) << display(ecs.error());
  EXPECT_EQ(ecs->access_key_id, "AKIDECS");

  Environment imds = home_.env();
  imds.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", server_->endpoint());
  // Disabled: never asked.
  auto off = load_config(opts(std::nullopt, std::nullopt, imds)).credentials->provide({});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind, CredentialsErrorKind::not_loaded);
  EXPECT_EQ(server_->requests().size(), 1u);
  imds.set("AWS_EC2_METADATA_DISABLED", "false");
  auto on = load_config(opts(std::nullopt, std::nullopt, imds)).credentials->provide({});
  ASSERT_TRUE(on) << display(on.error());
  EXPECT_EQ(on->access_key_id, "AKIDIMDS");
  EXPECT_EQ(server_->requests().size(), 4u);
}

// The token files the chain reads besides the AWS CLI files: a FIFO there fails the provider at
// once instead of blocking its thread, and nothing is sent.
TEST_F(SsoTest, TokenFilesThatAreNoRegularFileFailWithoutBlocking) {
  struct Case {
    const char* name;
    fs::path fifo;
    std::string expected;
  };
  const Case cases[] = {
      {"web identity token", home_.dir() / "token.jwt", "the web identity token file cannot be read"},
      {"single sign-on cache", home_.dir() / ".aws/sso/cache" / (sha1_hex("corp") + ".json"),
       "no cached single sign-on token was found"},
      {"container authorization token", home_.dir() / "container.token", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    ASSERT_TRUE(testing::make_fifo(c.fifo));
    Environment env = env_with_endpoints();
    std::optional<std::string> profile;
    if (std::string_view(c.name) == "web identity token") {
      env.set("AWS_WEB_IDENTITY_TOKEN_FILE", c.fifo.string());
      env.set("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web");
    } else if (std::string_view(c.name) == "single sign-on cache") {
      write_session_profile();
      profile = "dev";
    } else {
      env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server_->endpoint() + "/creds");
      env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", c.fifo.string());
    }
    auto r = testing::call_beside_fifo(c.fifo, [&] {
      return load_config(opts(profile, std::string("us-east-1"), env)).credentials->provide({});
    });
    ASSERT_FALSE(r);
    EXPECT_NE(display(r.error()).find(c.expected), std::string::npos) << display(r.error());
    EXPECT_TRUE(server_->requests().empty());
    fs::remove(c.fifo);
  }
}

TEST(ContainerEndpoint, PlainHttpOnlyToLoopback) {
  TempHome home;
  Environment env = home.env();
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.10/creds");
  auto r = load_config(opts(std::nullopt, std::nullopt, env)).credentials->provide({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialsErrorKind::invalid_configuration);
}

}  // namespace
}  // namespace ostrel::awsconfig
