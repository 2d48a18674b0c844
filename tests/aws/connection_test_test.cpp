// The connection test end to end: against the real S3 server with a static-key profile, and with
// an assume-role profile against moto (its STS and its S3).
#include "aws/connection.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "platform/awsconfig/shared_config.hpp"
#include "support/scripted_server.hpp"
#include "commands/connection.hpp"
#include "commands/state.hpp"

namespace ostrel::aws {

using commands::AppState;
using commands::test_connection;
using commands::TestConnectionArgs;

using profiles::ProfileInput;

using model::AssumeRoleSource;
using model::AuthConfig;
using model::Profile;
using model::SecretMaterial;

using core::json_dump;
using core::Result;
using core::Status;

using credentials::CredentialStore;

namespace {

// Keys are always passed by the caller in these tests; the store only answers "nothing stored".
class EmptyStore final : public CredentialStore {
 public:
  // Nothing stored is reported as a success holding an empty optional, not as an error, so the
  // code under test sees a working store without keys. Each call is counted in reads.
  Result<std::optional<SecretMaterial>> read(std::string_view) override {
    ++reads;
    return std::optional<SecretMaterial>{};
  }
  // Both calls report success and keep nothing, so a read after a write still finds no keys.
  Status write(std::string_view, const SecretMaterial&) override { return {}; }
  Status remove(std::string_view) override { return {}; }
  std::string display_name() const override { return "test"; }
  // StaticKeysEndToEnd expects this to stay 0, which shows that keys passed by the caller take the
  // place of the store.
  int reads = 0;
};

// An environment that reads no user file and reaches no instance metadata.
awsconfig::Environment isolated_env(std::map<std::string, std::string, std::less<>> extra = {}) {
  // The static is initialised once per process, so all calls share one directory, and the process
  // id in its name keeps test programs running side by side apart. The config and credentials
  // paths below it are named but not created here. A test that needs real files makes its own
  // directory and points the variables there.
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("ostrel-conn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  // Only what is listed here or passed in extra reaches the result. Nothing is taken over from the
  // process, which is why the moto test reads MOTO_ENDPOINT itself and hands it in.
  std::map<std::string, std::string, std::less<>> vars = {
      {"HOME", dir.string()},
      {"AWS_CONFIG_FILE", (dir / "config").string()},
      {"AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string()},
      {"AWS_EC2_METADATA_DISABLED", "true"},
  };
  // Applied after the defaults so that the caller wins: passing AWS_CONFIG_FILE replaces that
  // path, while HOME and the metadata switch keep the values above.
  for (auto& [k, v] : extra) vars[k] = v;
  return awsconfig::Environment::from_map(std::move(vars));
}

// Builds the profile the tests start from. The endpoint is set to whatever is passed, and a set
// endpoint makes the connection test skip the identity step. Tests that want that step call
// endpoint.reset() afterwards.
Profile static_profile(const std::string& endpoint, const std::string& region) {
  Profile p;
  p.id = Uuid::new_v4();
  p.name = "conn";
  p.region = region;
  p.endpoint = endpoint;
  p.path_style = true;
  p.options.allow_insecure_http = true;
  // A single attempt keeps failures quick and request counts exact; the stalled endpoint test
  // relies on it when it expects one request.
  p.options.max_attempts = 1;
  p.auth.kind = AuthConfig::Static{};
  return p;
}

// No session token is set. The command test depends on that when it pairs these keys with
// temporary credentials and expects a refusal.
SecretMaterial keys(const std::string& id, const std::string& secret) {
  return SecretMaterial(SecretString(id), SecretString(secret));
}

// Flattens the steps to texts such as "bucket:skipped", so that one comparison checks their
// number, their order and each status.
std::vector<std::string> statuses(const ConnectionTestResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.steps) out.push_back(s.id + ":" + std::string(step_status_name(s.status)));
  return out;
}

TEST(ConnectionTest, MissingKeysEndAfterTheCredentialsStep) {
  EmptyStore store;
  Profile p = static_profile("https://s3.example.com", "eu-west-1");
  // The null pointer means no keys from the caller, so the lookup falls to the store, which has
  // none. The run ends there with a single step; later steps are absent, not listed as skipped as
  // they are after a timeout.
  auto r = run_connection_test(store, p, nullptr, std::nullopt, isolated_env());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->steps.size(), 1u);
  EXPECT_EQ(r->steps[0].status, StepStatus::failed);
  EXPECT_EQ(r->steps[0].message, "No access keys are stored for this connection. Edit the connection and enter them.");
  // For missing keys the summary repeats the step's message, while the AWS CLI profile test below
  // expects a general sentence instead.
  EXPECT_EQ(r->summary, r->steps[0].message);
  EXPECT_EQ(r->region, "eu-west-1");
  EXPECT_FALSE(r->ok);
  // With no region in the profile and none in the isolated environment, the result holds an empty
  // text, and the JSON below shows it as "" rather than null.
  p.region.reset();
  r = run_connection_test(store, p, nullptr, std::nullopt, isolated_env());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->region, "");
  const Json j = connection_test_result_json(*r);
  // Comparing the whole text fixes the order of the keys and the rule that absent optional values
  // are written as null instead of being left out.
  EXPECT_EQ(json_dump(j),
            R"({"ok":false,"summary":"No access keys are stored for this connection. Edit the connection and enter them.",)"
            R"("region":"","identityArn":null,"bucketCount":null,"bucketRegion":null,"steps":[{"id":"credentials",)"
            R"("label":"Load credentials","status":"failed","message":"No access keys are stored for this connection. )"
            R"(Edit the connection and enter them."}]})");
}

// The SSO hint follows the failures of AWS CLI profiles that are about single sign-on (a profile
// with SSO settings and no cached token), not every failure (a profile that is not there).
TEST(ConnectionTest, CliProfileFailuresGetTheSsoHintOnlyWhenAboutSingleSignOn) {
  // A directory of its own, apart from the one isolated_env shares, so that the profile written
  // here is not seen by the other tests.
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-conn-sso-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the connection test reads it.
  std::ofstream(dir / "config") << "[profile ssop]\nsso_start_url = https://start.example/start\nsso_region = us-east-1\n"
                                   "sso_account_id = 111111111111\nsso_role_name = reader\n";
  const std::string hint = " If this is an SSO profile, run `aws sso login --profile <name>` first.";
  struct Row {
    const char* profile;
    bool hinted;
  } rows[] = {{"ssop", true}, {"nowhere", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.profile);
    EmptyStore store;
    Profile p = static_profile("https://s3.example.com", "eu-west-1");
    p.auth.kind = AuthConfig::AwsCliProfile{row.profile};
    // HOME moves to the new directory as well, so a token cached in the real home directory cannot
    // make the SSO profile succeed. The credentials file keeps its default path from isolated_env.
    auto r = run_connection_test(store, p, nullptr, std::nullopt,
                                 isolated_env({{"HOME", dir.string()}, {"AWS_CONFIG_FILE", (dir / "config").string()}}));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->steps.size(), 1u);
    EXPECT_EQ(r->summary, "Credentials could not be loaded.");
    const std::string& m = r->steps[0].message;
    // Comparing with the flag checks both directions: the hint must close the message for "ssop"
    // and must not for "nowhere".
    EXPECT_EQ(m.ends_with(hint), row.hinted) << m;
    EXPECT_EQ(r->region, "eu-west-1");
  }
  // The error_code overload reports a failed removal through ec instead of throwing, so cleanup
  // cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// An endpoint that takes the request and never answers: the test ends at its time limit, the step
// that waited says what for, the steps after it are not run, and the summary says it gave up.
TEST(ConnectionTest, AnEndpointThatNeverAnswersEndsTheTestAtItsTimeLimit) {
  auto server = test::ScriptedServer::start();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->load(Json{{"default", {{"action", "stall"}}}}));
  EmptyStore store;
  const Profile p = static_profile(server->endpoint(), "us-east-1");
  const SecretMaterial k = keys("AKIDTESTTESTTEST", "secret");
  // The last argument is the limit for the run. Listing the buckets is the first step that sends a
  // request here, because the custom endpoint rules out the identity step, so the 300 ms are spent
  // there.
  auto r = run_connection_test(store, p, &k, std::string("bk"), isolated_env(), std::chrono::milliseconds(300));
  ASSERT_TRUE(r) << r.error();
  // The two skipped steps have different causes: identity is skipped because of the custom
  // endpoint, the bucket because no time was left.
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"credentials:ok", "identity:skipped", "list-buckets:failed",
                                                     "bucket:skipped"}));
  EXPECT_EQ(r->steps[2].message, "No answer within 300 ms while waiting for the storage endpoint to list the buckets.");
  EXPECT_EQ(r->steps[3].message, "Not run: the test ran out of time.");
  EXPECT_EQ(r->summary, "The test gave up after 300 ms waiting for the storage endpoint to list the buckets.");
  EXPECT_FALSE(r->ok);
  // The listing is the one request sent: the skipped steps send none, and max_attempts of 1 rules
  // out a second try.
  EXPECT_EQ(server->requests().size(), 1u);
}

// An AWS CLI file over the size bound is named as such; signing in would not help, so the SSO
// hint is left off.
TEST(ConnectionTest, AFileOverTheSizeBoundGetsNoSsoHint) {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-conn-big-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Row {
    const char* file;
    std::string_view refusal;
  } rows[] = {
      {"config", awsconfig::kConfigFileTooLarge},
      {"credentials", awsconfig::kCredentialsFileTooLarge},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    // Both files are cleared on each pass so that only the one named by the row is too large.
    // Removing a file that is not there just returns false, which covers the first pass.
    std::filesystem::remove(dir / "config");
    std::filesystem::remove(dir / "credentials");
    // One byte over the bound, the smallest size that must be refused. The content is only line
    // ends and defines no profile "p", yet the message has to name the size and not a missing
    // profile.
    std::ofstream(dir / r.file, std::ios::binary) << std::string(awsconfig::kMaxSharedFileBytes + 1, '\n');
    // Both kinds name a profile in the shared files, so both must give the refusal without the
    // hint.
    for (AuthConfig::Kind kind : {AuthConfig::Kind(AuthConfig::AwsCliProfile{"p"}), AuthConfig::Kind(AuthConfig::Sso{"p"})}) {
      EmptyStore store;
      Profile p = static_profile("https://s3.example.com", "eu-west-1");
      p.auth.kind = kind;
      auto got = run_connection_test(store, p, nullptr, std::nullopt,
                                     isolated_env({{"AWS_CONFIG_FILE", (dir / "config").string()},
                                                   {"AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string()}}));
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->steps.size(), 1u);
      const std::string& m = got->steps[0].message;
      EXPECT_NE(m.find(r.refusal), std::string::npos) << m;
      EXPECT_EQ(m.find("aws sso login"), std::string::npos) << m;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(ConnectionTestCommand, NothingToTestAndKeyChecks) {
  AppState state;
  state.credentials = std::make_shared<EmptyStore>();
  // A bucket and keys alone do not say which connection is meant: neither a profile id nor an
  // input is set. The command answers with an error, not with a result whose ok is false, so there
  // are no steps to show.
  TestConnectionArgs none;
  none.bucket = "b";
  none.credentials = keys("AKIDTESTTESTTEST", "secret");
  auto r = test_connection(state, std::move(none), isolated_env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Nothing to test.");

  // The input is read from JSON with the temporary type, while keys() supplies only an id and a
  // secret. The command must notice the lack of a session token and return an error.
  auto input = json_read<ProfileInput>(Json::parse(R"({"name":"t","auth":{"type":"temporary"},"region":"eu-west-1"})"));
  ASSERT_TRUE(input) << input.error();
  TestConnectionArgs temp;
  temp.input = std::move(*input);
  temp.credentials = keys("AKIDTESTTESTTEST", "secret");
  auto t = test_connection(state, std::move(temp), isolated_env());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "Temporary credentials require a session token.");

  // A null id or bucket reads as absent and an unknown key is ignored. An id that is present but
  // malformed fails the read, so it cannot pass for no profile.
  auto args = JsonCodec<TestConnectionArgs>::read(Json::parse(R"({"profileId":null,"bucket":null,"other":1})"));
  ASSERT_TRUE(args) << args.error();
  EXPECT_FALSE(args->profileId);
  EXPECT_FALSE(JsonCodec<TestConnectionArgs>::read(Json::parse(R"({"profileId":"not-a-uuid"})")));
}

// The answer to the identity request. Verdicts expects its Arn word for word in "Signed in as
// ...", so the two have to change together.
const char* kCallerIdentity =
    "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><GetCallerIdentityResult>"
    "<Arn>arn:aws:iam::123456789012:user/tester</Arn><UserId>AIDTEST</UserId><Account>123456789012</Account>"
    "</GetCallerIdentityResult></GetCallerIdentityResponse>";

// Headers are a list of name and value pairs. The content type is added after those of the caller,
// whose own list is untouched because the parameter is a copy.
Json xml_answer(int status, std::string body, Json headers = Json::array()) {
  headers.push_back(Json::array({"Content-Type", "text/xml"}));
  return Json{{"status", status}, {"headers", std::move(headers)}, {"body", std::move(body)}};
}

// A static-key profile tested against the scripted server, reached through the shared
// configuration's endpoint so that the identity step and the region probe run as they do against AWS.
class ConnectionTestScripted : public ::testing::Test {
 protected:
  // The server has to start first, since its address goes into the environment. The endpoint set
  // by static_profile is then cleared; left in place, it would make the identity step be skipped.
  void SetUp() override {
    server = test::ScriptedServer::start();
    ASSERT_TRUE(server);
    env = isolated_env({{"AWS_ENDPOINT_URL", server->endpoint()}});
    p.endpoint.reset();
  }
  // Clears the server's script and log, then loads these rules.
  bool script(Json rules) { return server->reset() && server->load(Json{{"rules", std::move(rules)}}); }
  // Passes the fixture's keys as the caller's keys, so the empty store does not end the run at the
  // first step. Without a bucket the last step is reported as skipped.
  Result<ConnectionTestResult> run(const std::optional<std::string>& bucket = std::nullopt) {
    return run_connection_test(store, p, &k, bucket, env);
  }

  std::unique_ptr<test::ScriptedServer> server;
  awsconfig::Environment env;
  EmptyStore store;
  Profile p = static_profile("", "us-east-1");
  const SecretMaterial k = keys("AKIDTESTTESTTEST", "secret");
};

TEST_F(ConnectionTestScripted, Verdicts) {
  const std::string denied = "<Error><Code>AccessDenied</Code><Message>no</Message></Error>";

  // Keys the identity service rejects: the verdict names the credentials.
  ASSERT_TRUE(script(Json::array({
      Json{{"method", "POST"}, {"response", xml_answer(403, "<ErrorResponse><Error><Type>Sender</Type><Code>"
                                                            "InvalidClientTokenId</Code><Message>bad</Message>"
                                                            "</Error></ErrorResponse>")}},
      Json{{"method", "GET"}, {"path", "/"}, {"response", xml_answer(403, "<Error><Code>InvalidAccessKeyId</Code></Error>")}},
  })));
  // Both the identity service and the listing refuse the keys, and no bucket is given. The summary
  // then blames the credentials instead of asking for a bucket.
  auto rejected = run();
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ(statuses(*rejected),
            (std::vector<std::string>{"credentials:ok", "identity:failed", "list-buckets:failed", "bucket:skipped"}));
  EXPECT_EQ(rejected->summary, "The credentials were rejected.");
  EXPECT_FALSE(rejected->ok);

  // Listing denied everywhere, the bucket in another region and reachable by HeadBucket. The
  // bucket text is trimmed of Unicode white space (an ideographic space, a no-break space).
  ASSERT_TRUE(script(Json::array({
      Json{{"method", "POST"}, {"response", xml_answer(200, kCallerIdentity)}},
      Json{{"method", "GET"}, {"path", "/"}, {"response", xml_answer(403, denied)}},
      Json{{"method", "HEAD"}, {"path", "/far"},
           {"response", {{"status", 200}, {"headers", {{"x-amz-bucket-region", "eu-west-1"}}}}}},
      Json{{"method", "GET"}, {"path", "/far"}, {"response", xml_answer(403, denied)}},
  })));
  // The literal is split because a hex escape takes every hex digit that follows: in "\x80far" it
  // would swallow the f and the a. The bytes are U+3000 before the name and U+00A0 after it. Left
  // untrimmed, the name would not match the scripted path /far.
  auto limited = run("\xE3\x80\x80" "far\xC2\xA0");
  ASSERT_TRUE(limited) << limited.error();
  // AccessDenied is reported as denied, while the rejected keys above gave failed. The distinction
  // is between valid keys that lack a permission and keys that do not work.
  EXPECT_EQ(statuses(*limited),
            (std::vector<std::string>{"credentials:ok", "identity:ok", "list-buckets:denied", "bucket:ok"}));
  EXPECT_EQ(limited->steps[1].message, "Signed in as arn:aws:iam::123456789012:user/tester.");
  EXPECT_EQ(limited->steps[3].label, "Open bucket \"far\"");
  EXPECT_EQ(limited->steps[3].message, "The bucket is reachable, but listing objects is not permitted.");
  // This comes from the x-amz-bucket-region header of the HEAD answer and differs from the
  // profile's us-east-1.
  EXPECT_EQ(limited->bucketRegion, "eu-west-1");
  // The test counts as passed although both listings were denied, since the bucket the user named
  // can be reached.
  EXPECT_TRUE(limited->ok);
  EXPECT_EQ(limited->summary, "Connection works for the specified bucket.");
  // After the probe, the bucket's requests are signed for its region.
  const auto reqs = server->requests();
  // script() cleared the log, so these requests belong to this run alone. Stopping here on a short
  // log also keeps size() - 2 in the loop below from wrapping around.
  ASSERT_GE(reqs.size(), 5u);
  for (std::size_t i = reqs.size() - 2; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].path, "/far");
    // The credential scope of a Signature Version 4 header reads date/region/service, so this
    // finds the region used for signing. A missing header becomes an empty text and fails the
    // check.
    EXPECT_NE(reqs[i].header("Authorization").value_or("").find("/eu-west-1/s3/"), std::string::npos);
  }

  // The bucket cannot be reached at all.
  ASSERT_TRUE(script(Json::array({
      Json{{"method", "POST"}, {"response", xml_answer(200, kCallerIdentity)}},
      Json{{"response", xml_answer(403, denied)}},
  })));
  // The second rule names neither method nor path, so it answers every request other than the
  // identity POST, the HEAD on the bucket included. That turns the bucket step from ok to denied.
  auto closed = run("far");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(statuses(*closed),
            (std::vector<std::string>{"credentials:ok", "identity:ok", "list-buckets:denied", "bucket:denied"}));
  EXPECT_EQ(closed->summary, "Could not access the bucket.");
  // The same script is still loaded. With no bucket given, the same denial leads to a summary that
  // asks for one.
  auto nothing = run();
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(nothing->summary, "Could not list buckets. Enter a bucket you have access to and test again.");
}

// A 200 answer whose root is an error document is the service's refusal, classified by its code,
// never an empty bucket list.
TEST_F(ConnectionTestScripted, ErrorDocumentUnderStatus200IsARefusal) {
  // Two shapes are tried: an error nested in ErrorResponse, and a bare Error behind an XML
  // declaration and a line break. The check must therefore cope with both roots and look past the
  // declaration.
  for (const std::string body :
       {"<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>no</Message></Error>"
        "<RequestId>r1</RequestId></ErrorResponse>",
        "<?xml version=\"1.0\"?>\n<Error><Code>AccessDenied</Code><Message>no</Message></Error>"}) {
    ASSERT_TRUE(script(Json::array({
        Json{{"method", "POST"}, {"response", xml_answer(200, kCallerIdentity)}},
        Json{{"method", "GET"}, {"path", "/"}, {"response", xml_answer(200, body)}},
    })));
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    // The step is denied, not failed, so the AccessDenied code in the body decides even though the
    // status is 200.
    EXPECT_EQ(statuses(*r),
              (std::vector<std::string>{"credentials:ok", "identity:ok", "list-buckets:denied", "bucket:skipped"}))
        << body;
    EXPECT_FALSE(r->ok) << body;
    EXPECT_EQ(r->summary, "Could not list buckets. Enter a bucket you have access to and test again.") << body;
  }
}

TEST(ConnectionTestRealServer, StaticKeysEndToEnd) {
  auto s = test::real_server();
  // Without the variable the test is reported as skipped, not failed, and the macro returns before
  // the server is used.
  if (!s) GTEST_SKIP() << "S3_TEST_ENDPOINT not set";
  S3Handle admin = test::real_handle(*s);
  std::random_device rd;
  // A random number below 100000000 keeps the name apart from buckets of earlier runs on the same
  // server.
  const std::string bucket = "conn-" + std::to_string(rd() % 100000000);
  ASSERT_TRUE(admin.client->create_bucket({bucket, std::nullopt}, {}));

  EmptyStore store;
  Profile p = static_profile(s->endpoint, s->region);
  const SecretMaterial good = keys(s->access_key, s->secret_key);
  // The blanks around the name must be trimmed; the label checked below shows the bare name.
  auto r = run_connection_test(store, p, &good, "  " + bucket + " ", isolated_env());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"credentials:ok", "identity:skipped", "list-buckets:ok", "bucket:ok"}));
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->summary, "Connection works.");
  EXPECT_EQ(r->region, s->region);
  EXPECT_EQ(r->steps[0].message, "Credentials loaded.");
  EXPECT_EQ(r->steps[1].message, "Skipped for custom endpoints.");
  ASSERT_TRUE(r->bucketCount);
  // Only a lower bound can be checked: the bucket made above is there, but the server may hold
  // others.
  EXPECT_GE(*r->bucketCount, 1u);
  EXPECT_EQ(r->steps[3].label, "Open bucket \"" + bucket + "\"");
  EXPECT_EQ(r->steps[3].message, "Objects can be listed.");
  // With a custom endpoint neither the region probe nor the identity step runs, so both values
  // stay absent.
  EXPECT_FALSE(r->bucketRegion);
  EXPECT_FALSE(r->identityArn);
  EXPECT_EQ(store.reads, 0) << "override keys are used, the store is not read";

  // A wrong secret: listing and the bucket fail, and the verdict says so.
  const SecretMaterial bad = keys(s->access_key, "wrong-secret");
  auto w = run_connection_test(store, p, &bad, bucket, isolated_env());
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(statuses(*w), (std::vector<std::string>{"credentials:ok", "identity:skipped", "list-buckets:failed", "bucket:failed"}));
  EXPECT_EQ(w->steps[2].message, "The credentials were rejected. Check the access key, secret key, and session token.");
  // Since a bucket was named, the summary speaks of the bucket, and the reason is found in the
  // message of the listing step.
  EXPECT_EQ(w->summary, "Could not access the bucket.");
  EXPECT_FALSE(w->ok);

  // No bucket at all.
  auto n = run_connection_test(store, p, &good, "   ", isolated_env());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->steps[3].label, "Open a bucket");
  EXPECT_EQ(n->steps[3].status, StepStatus::skipped);
  EXPECT_EQ(n->steps[3].message, "No bucket specified.");
}

TEST(ConnectionTestMoto, AssumeRoleThroughMotoStsAndS3) {
  const char* moto = std::getenv("MOTO_ENDPOINT");
  // A variable that is set but empty is treated like one that is not set.
  if (!moto || !*moto) GTEST_SKIP() << "MOTO_ENDPOINT not set";
  // Moto's S3 and STS through the shared-configuration endpoint; the profile names no endpoint,
  // so the identity step and the region probe run as they do against AWS.
  auto env = isolated_env({{"AWS_ENDPOINT_URL", moto}});
  S3Handle admin{"us-east-1", test::make_test_client(moto, "testing", "testing", "us-east-1", 1), nullptr};
  std::random_device rd;
  const std::string bucket = "role-" + std::to_string(rd() % 100000000);
  auto made = admin.client->create_bucket({bucket, std::nullopt}, {});
  ASSERT_TRUE(made) << made.error().display();

  EmptyStore store;
  Profile p = static_profile("", "us-east-1");
  // Clearing the endpoint leaves AWS_ENDPOINT_URL as the only pointer to moto, and it lets the
  // identity step run.
  p.endpoint.reset();
  AuthConfig::AssumeRole role;
  role.role_arn = "arn:aws:iam::123456789012:role/ostrel-test";
  role.source.kind = AssumeRoleSource::Static{};
  p.auth.kind = role;
  // For an assume-role profile the keys passed in are those of the source that asks STS for the
  // role, not the ones that end up signing the S3 requests.
  const SecretMaterial source = keys("testing", "testing");
  auto r = run_connection_test(store, p, &source, bucket, env);
  ASSERT_TRUE(r) << r.error();
  for (const auto& st : r->steps) SCOPED_TRACE(st.id + ": " + st.message);
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"credentials:ok", "identity:ok", "list-buckets:ok", "bucket:ok"}));
  // Role credentials expire, so the message gains the end of their validity; static keys give only
  // "Credentials loaded."
  EXPECT_TRUE(r->steps[0].message.starts_with("Credentials loaded. Valid until ")) << r->steps[0].message;
  EXPECT_TRUE(r->steps[0].message.ends_with(" UTC.")) << r->steps[0].message;
  ASSERT_TRUE(r->identityArn);
  // The role's name in the ARN shows that the identity step signed with the assumed role and not
  // with the source keys.
  EXPECT_NE(r->identityArn->find("ostrel-test"), std::string::npos) << *r->identityArn;
  EXPECT_EQ(r->steps[1].message, "Signed in as " + *r->identityArn + ".");
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->summary, "Connection works.");
  EXPECT_EQ(r->region, "us-east-1");
}

}  // namespace
}  // namespace ostrel::aws
