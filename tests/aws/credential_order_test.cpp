// Which credentials a profile resolves to, cross-checked against botocore (the AWS CLI's own
// resolver) for the same files and environment; and where a profile's S3 endpoint comes from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "aws/client.hpp"
#include "aws/errors.hpp"
#include "credentials/provider.hpp"
#include "model/profile_records.hpp"
#include "profiles/aws_cli.hpp"
#include "profiles/aws_cli_import.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::aws {

using model::AssumeRoleSource;
using model::AuthConfig;
using model::Profile;
using model::SecretMaterial;

using core::AppError;
using core::ErrorCode;
using core::Result;
using core::Status;

using credentials::load_profile_aws_config;
using credentials::CredentialStore;

namespace {

namespace fs = std::filesystem;

// Reads succeed with no value, so a key id that comes out of a test can only have come from the
// AWS files, the environment or the process script.
class NoKeysStore final : public CredentialStore {
 public:
  Result<std::optional<SecretMaterial>> read(std::string_view) override { return std::optional<SecretMaterial>{}; }
  Status write(std::string_view, const SecretMaterial&) override { return {}; }
  Status remove(std::string_view) override { return {}; }
  std::string display_name() const override { return "test"; }
};

// The environment kind asks EnvProvider alone; the other kinds go through a session's whole chain,
// where an empty profile becomes None. An exception raised while resolving is printed by class
// name and the script still exits with zero, so a non-zero status means that Python or the
// botocore import itself failed.
const char* kBotocoreResolve = R"PY(
import sys
import botocore.credentials, botocore.session
kind, profile = sys.argv[1], sys.argv[2]
try:
    if kind == "environment":
        c = botocore.credentials.EnvProvider().load()
    else:
        c = botocore.session.Session(profile=profile or None).get_credentials()
    print(c.access_key if c else "none")
except Exception as e:
    print("error " + type(e).__name__)
)PY";

// One row drives both resolvers, so the two are always asked about the same setup.
struct OrderCase {
  const char* name;
  const char* kind;     // aws-cli-profile, default-chain, environment, assume-role
  const char* profile;  // the AWS CLI profile ("" for none)
  // Two separate flags, so that a row can set a key without its secret.
  bool env_key, env_secret;
  const char* want;  // the access key id, or "invalid"
};

class CredentialOrder : public ::testing::Test {
 protected:
  // Each source holds a different access key id, so the id that comes back tells which source won.
  void SetUp() override {
    dir_ = ostrel::testing::make_temp_dir("ostrel-order");
    const fs::path script = dir_ / "process.sh";
    // The temporary stream closes at the end of the statement, so the script is fully written
    // before it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\necho '{\"Version\":1,\"AccessKeyId\":\"AKIDPROCESS0000\","
                             "\"SecretAccessKey\":\"s\"}'\n";
    ::chmod(script.c_str(), 0700);
    // default and mixed have only the process in this file, procfirst has both the process and
    // keys, and configonly has keys alone. Only botocore reads fromenv, because ours() builds the
    // same role directly.
    std::ofstream(dir_ / "config") << "[default]\ncredential_process = " << script.string()
                                   << "\n[profile mixed]\ncredential_process = " << script.string()
                                   << "\n[profile procfirst]\naws_access_key_id = AKIDCONFIGFILE0\n"
                                      "aws_secret_access_key = s\ncredential_process = "
                                   << script.string()
                                   << "\n[profile configonly]\naws_access_key_id = AKIDCONFIGONLY0\n"
                                      "aws_secret_access_key = s\n"
                                      "[profile fromenv]\nrole_arn = arn:aws:iam::123456789012:role/r\n"
                                      "credential_source = Environment\n";
    // Only mixed has keys here. Together with its process in the config file, this makes it the
    // profile that tests one file against the other.
    std::ofstream(dir_ / "credentials") << "[mixed]\naws_access_key_id = AKIDCREDFILE000\naws_secret_access_key = s\n";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Both resolvers get their whole AWS setup from this map. HOME and the two file paths keep the
  // developer's own configuration out, instance metadata is turned off, and the endpoint on the
  // loopback address keeps a stray request away from AWS.
  std::map<std::string, std::string, std::less<>> vars(const OrderCase& c) const {
    std::map<std::string, std::string, std::less<>> v = {
        {"HOME", dir_.string()},
        {"AWS_CONFIG_FILE", (dir_ / "config").string()},
        {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string()},
        {"AWS_EC2_METADATA_DISABLED", "true"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:9"},
    };
    if (c.env_key) v["AWS_ACCESS_KEY_ID"] = "AKIDENVIRONMENT";
    if (c.env_secret) v["AWS_SECRET_ACCESS_KEY"] = "s";
    return v;
  }

  // Returns the access key id, "invalid", or a prefixed error text. The prefixed texts equal no
  // expected value, so they fail the comparison and show their reason in its output.
  std::string ours(const OrderCase& c) const {
    Profile p;
    p.id = Uuid::new_v4();
    p.name = c.name;
    p.region = "us-east-1";
    const std::string kind = c.kind;
    // A kind that matches none of the three names is taken as assume-role, so a misspelt kind in a
    // row would test a role without notice.
    if (kind == "aws-cli-profile") {
      p.auth.kind = AuthConfig::AwsCliProfile{c.profile};
    } else if (kind == "default-chain") {
      p.auth.kind = AuthConfig::DefaultChain{};
    } else if (kind == "environment") {
      p.auth.kind = AuthConfig::Environment{};
    } else {
      AuthConfig::AssumeRole role;
      role.role_arn = "arn:aws:iam::123456789012:role/r";
      role.source.kind = AssumeRoleSource::Environment{};
      p.auth.kind = role;
    }
    NoKeysStore store;
    // The variables are handed over as a map, and the test process's own environment is left
    // unchanged.
    auto cfg = load_profile_aws_config(store, p, nullptr, awsconfig::Environment::from_map(vars(c)));
    if (!cfg) return "load failed: " + cfg.error().message;
    // A failure to load is reported under its own prefix above, so an "invalid" row passes only if
    // loading works and this call refuses.
    auto creds = cfg->credentials->provide({});
    if (creds) return creds->access_key_id;
    const AppError e = credentials_error(creds.error());
    // Code and message must both match; another failure with the same code is reported as an error
    // with its message.
    if (e.code == ErrorCode::InvalidCredentials && e.message == "The credential configuration is invalid.")
      return "invalid";
    return "error: " + e.message;
  }

  std::string botocore(const OrderCase& c) const {
    const fs::path script = dir_ / "resolve.py";
    std::ofstream(script) << kBotocoreResolve;
    // Starts from an empty environment so that an inherited AWS_PROFILE or key cannot change the
    // answer. The calling shell expands PATH, which is still needed to find python3.
    std::string cmd = "env -i PATH=\"$PATH\"";
    // The single quotes work only as long as no value contains one, which also holds for the
    // temporary directory's path.
    for (const auto& [k, v] : vars(c)) cmd += " " + k + "='" + v + "'";
    // Standard error joins the output, so a Python traceback ends up in the returned text.
    cmd += " python3 '" + script.string() + "' " + c.kind + " '" + c.profile + "' 2>&1";
    std::string out;
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return "popen failed";
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // This is a wait status, not the plain exit code: a script that exits with 1 is reported as
    // 256.
    const int rc = ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (rc != 0) return "botocore did not run (" + std::to_string(rc) + "): " + out;
    // Botocore's name for a key without its secret is mapped to the word that ours() uses.
    if (out == "error PartialCredentialsError") return "invalid";
    return out;
  }

  fs::path dir_;
};

TEST_F(CredentialOrder, AgreesWithBotocore) {
  const OrderCase cases[] = {
      // Within a profile: credentials-file keys, then the process, then config-file keys.
      {"cred-file-keys-before-process", "aws-cli-profile", "mixed", false, false, "AKIDCREDFILE000"},
      {"process-before-config-file-keys", "aws-cli-profile", "procfirst", false, false, "AKIDPROCESS0000"},
      {"config-file-keys", "aws-cli-profile", "configonly", false, false, "AKIDCONFIGONLY0"},
      // A named profile ignores the environment's keys, complete or not.
      {"named-profile-ignores-env", "aws-cli-profile", "mixed", true, true, "AKIDCREDFILE000"},
      {"named-profile-ignores-partial-env", "aws-cli-profile", "mixed", true, false, "AKIDCREDFILE000"},
      // The default chain reads the environment first; a key without its secret is invalid.
      {"default-chain-env-first", "default-chain", "", true, true, "AKIDENVIRONMENT"},
      {"default-chain-profile", "default-chain", "", false, false, "AKIDPROCESS0000"},
      {"default-chain-partial-env", "default-chain", "", true, false, "invalid"},
      {"environment-partial", "environment", "", true, false, "invalid"},
      {"environment-complete", "environment", "", true, true, "AKIDENVIRONMENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For default-chain-profile the kind is default-chain, the profile is empty and no key is set,
    // so both resolvers fall through to [default], run its process and give AKIDPROCESS0000.
    EXPECT_EQ(ours(c), c.want);
    EXPECT_EQ(botocore(c), c.want);
  }
}

TEST_F(CredentialOrder, AssumeRoleFromAPartialEnvironmentIsInvalid) {
  // The role's source fails before any request is sent; botocore refuses the same profile.
  const OrderCase c{"assume-role-partial-env", "assume-role", "fromenv", true, false, "invalid"};
  // The profile name plays no part here: ours() builds the role with the environment as its
  // source, and vars() sets the key but no secret.
  EXPECT_EQ(ours(c), "invalid");
  EXPECT_EQ(botocore(c), "invalid");
}

// A connection that references an AWS CLI profile whose S3 endpoint comes from a services section
// talks to that endpoint, whether the connection carries it (imported) or leaves it to the AWS
// configuration (a connection without an endpoint of its own).
TEST(CliServicesEndpoint, TheClientSendsToTheServicesSectionsEndpoint) {
  // The server has to run first, because its address is written into the config file below.
  auto server = test::ScriptedServer::start();
  ASSERT_TRUE(server);
  const fs::path dir = ostrel::testing::make_temp_dir("ostrel-services");
  // The profile names the services section, and the endpoint stands only there. The credentials
  // file named in the environment below is not written, so the keys come from this file too.
  std::ofstream(dir / "config") << "[profile lab]\nregion = us-east-1\nservices = lab\n"
                                << "aws_access_key_id = AKIDLAB\naws_secret_access_key = s\n"
                                << "[services lab]\ns3 =\n  endpoint_url = " << server->endpoint() << "\n";
  const auto env = awsconfig::Environment::from_map({{"HOME", dir.string()},
                                                     {"AWS_CONFIG_FILE", (dir / "config").string()},
                                                     {"AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string()},
                                                     {"AWS_EC2_METADATA_DISABLED", "true"}});
  auto discovered = profiles::discover_cli_files(env);
  ASSERT_TRUE(discovered) << discovered.error().message;
  // The services section must not count as a profile, and the next line relies on there being an
  // element 0.
  ASSERT_EQ(discovered->profiles.size(), 1u);
  const profiles::ProfileInput imported = profiles::cli_import_input({"lab", std::nullopt}, discovered->profiles[0]);
  ASSERT_EQ(imported.endpoint, server->endpoint());

  for (const bool carried : {true, false}) {
    SCOPED_TRACE(carried ? "endpoint on the connection" : "endpoint from the AWS configuration");
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->load(Json{{"default", {{"status", 200},
                                               {"body", "<ListAllMyBucketsResult><Buckets><Bucket><Name>lab-bucket"
                                                        "</Name></Bucket></Buckets></ListAllMyBucketsResult>"}}}}));
    Profile p;
    p.id = Uuid::new_v4();
    p.name = "AWS \xC2\xB7 lab";
    p.auth.kind = AuthConfig::AwsCliProfile{"lab"};
    // In the second round the connection has only its name and its profile reference, so the
    // server can be reached only if loading the configuration finds the services endpoint.
    if (carried) {
      p.endpoint = imported.endpoint;
      p.path_style = imported.path_style;
      p.options = imported.options;
    }
    NoKeysStore store;
    auto cfg = credentials::load_profile_aws_config(store, p, nullptr, env);
    ASSERT_TRUE(cfg) << cfg.error().message;
    auto client = build_s3_client(*cfg, p, "us-east-1");
    ASSERT_TRUE(client) << client.error().message;
    auto listed = (*client)->list_buckets({}, {});
    ASSERT_TRUE(listed);
    // Stops the test before the element access below if the list is empty.
    ASSERT_EQ(listed->buckets.size(), 1u);
    EXPECT_EQ(listed->buckets[0].name, "lab-bucket");
    EXPECT_FALSE(server->requests().empty());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ostrel::aws
