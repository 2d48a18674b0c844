// Browsing commands through the client registry: the listings drop a profile's cached clients
// after its credentials were rejected; other failures keep them.
#include <atomic>
#include <gtest/gtest.h>

#include "aws/client.hpp"
#include "commands/browse.hpp"
#include "commands/browse_presign.hpp"
#include "commands/dispatch.hpp"
#include "credentials/provider.hpp"
#include "model/profile_records.hpp"
#include "platform/runtime/cancel_registry.hpp"
#include "platform/base/time.hpp"
#include "commands/state.hpp"
#include "support/command_call.hpp"
#include "support/scripted_server.hpp"
#include "support/scripted_profile.hpp"

namespace ostrel::commands {

using model::AuthConfig;
using model::Profile;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

using aws::ClientRegistry;
using aws::config_region;
using aws::SharedAwsConfig;



namespace {

using test::ScriptedServer;

// Drives the browsing commands through a real ClientRegistry whose two callbacks read the fields
// below each time they run. A test can therefore change profile_, config_region_ or
// config_endpoint_ between calls. The registry keeps clients per profile id, so such a change
// needs a fresh profile_.id as well, or the next call may get the clients built before it.
class BrowseRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::start();
    // A skip raised in SetUp also keeps the test body from running, so the tests use server_
    // without checking it.
    if (!server_) GTEST_SKIP() << "scripted server could not start";
    profile_ = testing::scripted_profile(server_->endpoint());
    // Both callbacks capture this: they see the fixture as it is when the registry calls them, not
    // as it is here, so the registry must not be used once the fixture is gone.
    state_.clients = std::make_shared<ClientRegistry>(
        [this](const Uuid& id) -> Result<Profile> {
          // Just the current id is known. Once a test gives profile_ a new id, the old one answers
          // NotFound like a deleted profile.
          if (id != profile_.id) return fail(new_app_error(ErrorCode::NotFound, "That connection profile no longer exists."));
          return profile_;
        },
        [this](const Profile&) -> Result<SharedAwsConfig> {
          ++builds_;
          auto cfg = std::make_shared<AwsConfig>();
          s3::Credentials c;
          c.access_key_id = "AKIDTESTTESTTEST";
          c.secret_access_key = SecretString("secret");
          // The keys are fixed whatever profile_.auth says, so the presign test can vary the kind
          // of authentication and still sign.
          cfg->credentials = awsconfig::static_provider(std::move(c));
          cfg->region = config_region_;
          // Empty by default, so requests find the scripted server through the endpoint of
          // profile_; the bucket creation test moves the address here instead.
          cfg->s3_endpoint_url = config_endpoint_;
          return SharedAwsConfig(cfg);
        });
    register_browse_commands(table_);
  }
  // Looks the command up in table_ and runs it on state_. A failure is a variant from which the
  // tests take the AppError with std::get; that throws when the variant holds something else,
  // which fails the test.
  CommandOutcome call(const std::string& name, const Json& args) {
    return testing::call_command(table_, state_, name, args);
  }
  // Scripts one S3 error document for every GET. Each load takes over from the one before, so a
  // test can go through several answers on the same server. Requests with another method do not
  // match this rule, hence the separate HEAD rule in the first test.
  void answer(const std::string& code, int status) {
    const Json err = {{"status", status},
                      {"headers", {{"Content-Type", "application/xml"}}},
                      {"body", "<Error><Code>" + code + "</Code><Message>m</Message></Error>"}};
    // A failed assertion leaves just this helper; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({{{"method", "GET"}, {"response", err}}})}}));
  }

  std::unique_ptr<ScriptedServer> server_;
  Profile profile_;
  AppState state_;
  CommandTable table_;
  std::atomic<int> builds_{0};
  // What the AWS configuration of the profile gives (environment or files).
  std::string config_region_ = "us-east-1";
  std::optional<std::string> config_endpoint_;
};

// The steps build on each other. AccessDenied leaves one cached profile, which the ExpiredToken
// step then sees dropped. The InvalidAccessKeyId step starts from an empty registry, builds
// clients for its own request and must drop them again. AccessDenied and InvalidAccessKeyId both
// come with status 403, so the code in the body decides, not the status.
TEST_F(BrowseRegistry, ListingsDropClientsOnlyAfterCredentialRejection) {
  const Json list_args = {{"profileId", profile_.id.to_string()}, {"bucket", "bk"}, {"prefix", ""},
                          {"token", nullptr}, {"maxKeys", nullptr}};
  answer("AccessDenied", 403);
  auto denied = call("list_objects", list_args);
  ASSERT_FALSE(denied);
  EXPECT_EQ(std::get<AppError>(denied.error()).code, ErrorCode::AccessDenied);
  EXPECT_EQ(state_.clients->active_profile_ids().size(), 1u);

  answer("ExpiredToken", 400);
  auto expired = call("list_objects", list_args);
  ASSERT_FALSE(expired);
  EXPECT_EQ(std::get<AppError>(expired.error()).code, ErrorCode::ExpiredCredentials);
  EXPECT_TRUE(state_.clients->active_profile_ids().empty());

  answer("InvalidAccessKeyId", 403);
  auto buckets = call("list_buckets", {{"profileId", profile_.id.to_string()}});
  ASSERT_FALSE(buckets);
  EXPECT_EQ(std::get<AppError>(buckets.error()).code, ErrorCode::InvalidCredentials);
  EXPECT_TRUE(state_.clients->active_profile_ids().empty());

  // head_object keeps the clients after the same rejection.
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({{{"method", "HEAD"}, {"response", {{"status", 403}}}}})}}));
  // The registry was empty before this call, so the one active id counted below belongs to clients
  // this command built and left in place. An answer to HEAD carries no body, so the rejection
  // shows only as a 403.
  auto head = call("head_object", {{"profileId", profile_.id.to_string()}, {"bucket", "bk"}, {"key", "k"}});
  ASSERT_FALSE(head);
  EXPECT_EQ(state_.clients->active_profile_ids().size(), 1u);
}

// Texts that say what happened: a redirect of the bucket listing is not about a bucket's region,
// and an answer over the size that is read is too large, not unreadable (and sent once).
TEST_F(BrowseRegistry, RedirectedBucketListingsAndOversizedAnswersSayWhatHappened) {
  // The redirect leads back to the same server, so a client that followed it would show up as a
  // second request in the log.
  const std::string self = server_->endpoint() + "/";
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({{{"method", "GET"}, {"path", "/"},
                                                          {"response", {{"status", 307}, {"headers", {{"Location", self}}}}}}})}}));
  auto buckets = call("list_buckets", {{"profileId", profile_.id.to_string()}});
  ASSERT_FALSE(buckets);
  const AppError redirected = std::get<AppError>(buckets.error());
  EXPECT_EQ(redirected.code, ErrorCode::Service);
  EXPECT_EQ(redirected.message, "The storage endpoint redirected the request elsewhere. Check the endpoint URL.");
  EXPECT_FALSE(redirected.retryable);
  EXPECT_EQ(server_->requests().size(), 1u);

  struct Row {
    std::string name;
    int status;
    ErrorCode code;
    std::string message;
    bool retryable;
  };
  // The status still decides the kind of error when the body is too large: a 200 becomes a Service
  // failure that is not retryable, while a 503 stays Throttled and retryable.
  const std::vector<Row> rows = {
      {"listing", 200, ErrorCode::Service, "The storage service sent an answer too large to be read.", false},
      {"busy", 503, ErrorCode::Throttled, "The storage service is busy. Ostrel will back off and retry.", true},
  };
  const Json list_args = {{"profileId", profile_.id.to_string()}, {"bucket", "bk"}, {"prefix", ""},
                          {"token", nullptr}, {"maxKeys", nullptr}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the request log as well, so the count at the end of the loop is for this row alone.
    ASSERT_TRUE(server_->reset());
    // The repeated tag is 18 bytes long. 65 * 1048576 / 18 rounds down to 3,786,524, and one more
    // copy gives 68,157,450 bytes, just over 65 MiB and far beyond the 10 MiB that are read. The
    // default answer serves a request whatever its path.
    ASSERT_TRUE(server_->load(
        Json{{"default", {{"status", row.status}, {"body_repeat", {"<ListBucketResult>", 65 * 1048576 / 18 + 1}}}}}));
    auto listed = call("list_objects", list_args);
    ASSERT_FALSE(listed);
    const AppError e = std::get<AppError>(listed.error());
    EXPECT_EQ(e.code, row.code);
    EXPECT_EQ(e.message, row.message);
    EXPECT_EQ(e.detail, "HTTP " + std::to_string(row.status) + "; the response body is larger than the 10 MiB that are read");
    EXPECT_EQ(e.retryable, row.retryable);
    EXPECT_EQ(server_->requests().size(), 1u);  // one attempt, as the connection allows
  }
}

// A listing that is redirected or refused for its region says the bucket is elsewhere only when
// the server named another region than the one the request was signed for (us-east-1 here); any
// other redirect, a 307 to itself included, is the endpoint's.
TEST_F(BrowseRegistry, ListingRedirectsBlameTheRegionOnlyWhenTheServerNamedAnother) {
  const std::string kRedirected = "The storage endpoint redirected the request elsewhere. Check the endpoint URL.";
  const std::string self = server_->endpoint() + "/bk";
  // Builds an S3 error document; `extra` goes in after the message and carries the Region element
  // where a row needs one.
  auto error_doc = [](const std::string& code, const std::string& extra) {
    return "<Error><Code>" + code + "</Code><Message>m</Message>" + extra + "</Error>";
  };
  struct Row {
    std::string name;
    std::string command;  // list_objects or list_buckets
    Json response;
    ErrorCode code;
    std::string message;
  };
  // The rows turn on the region the request was signed for, us-east-1 from config_region_. A
  // server naming us-east-1 names no other region, so the endpoint is blamed; eu-west-1 makes it
  // WrongRegion. The region arrives in the x-amz-bucket-region header or in the Region element of
  // the body. The wording differs too: a 301 with the header alone gives the shorter message,
  // while an error code in the body gives the longer one.
  const std::vector<Row> rows = {
      {"objects: 307 to itself", "list_objects", {{"status", 307}, {"headers", {{"Location", self}}}},
       ErrorCode::Service, kRedirected},
      {"objects: 301 naming the region it came from", "list_objects",
       {{"status", 301}, {"headers", {{"x-amz-bucket-region", "us-east-1"}}}}, ErrorCode::Service, kRedirected},
      {"objects: 301 naming another region", "list_objects",
       {{"status", 301}, {"headers", {{"x-amz-bucket-region", "eu-west-1"}}}}, ErrorCode::WrongRegion,
       "The bucket is in a different region."},
      {"objects: signed for the wrong region", "list_objects",
       {{"status", 400}, {"body", error_doc("AuthorizationHeaderMalformed", "<Region>eu-west-1</Region>")}},
       ErrorCode::WrongRegion, "The bucket is in a different region than the one requested."},
      {"buckets: signed for the wrong region", "list_buckets",
       {{"status", 400}, {"body", error_doc("AuthorizationHeaderMalformed", "<Region>eu-west-1</Region>")}},
       ErrorCode::WrongRegion, "The bucket is in a different region than the one requested."},
      {"buckets: a permanent redirect naming another region", "list_buckets",
       {{"status", 301}, {"headers", {{"x-amz-bucket-region", "eu-west-1"}}}, {"body", error_doc("PermanentRedirect", "")}},
       ErrorCode::WrongRegion, "The bucket is in a different region than the one requested."},
      {"buckets: a permanent redirect naming no region", "list_buckets",
       {{"status", 301}, {"body", error_doc("PermanentRedirect", "")}}, ErrorCode::Service, kRedirected},
      {"buckets: signed for the region it expects", "list_buckets",
       {{"status", 400}, {"body", error_doc("AuthorizationHeaderMalformed", "<Region>us-east-1</Region>")}},
       ErrorCode::Service, kRedirected},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"default", row.response}}));
    // list_buckets gets the profile alone; the object listing also needs a bucket and a prefix,
    // with null standing for no token and no page size.
    const Json args = row.command == "list_buckets"
                          ? Json{{"profileId", profile_.id.to_string()}}
                          : Json{{"profileId", profile_.id.to_string()}, {"bucket", "bk"}, {"prefix", ""},
                                 {"token", nullptr}, {"maxKeys", nullptr}};
    auto r = call(row.command, args);
    ASSERT_FALSE(r);
    const AppError e = std::get<AppError>(r.error());
    EXPECT_EQ(e.code, row.code);
    EXPECT_EQ(e.message, row.message);
    EXPECT_FALSE(e.retryable);
  }
}

// The first call is wrong twice, with an unknown profile and an empty bucket, and the profile's
// failure must win. The second keeps the empty bucket but names the known profile, which brings
// out the bucket check.
TEST_F(BrowseRegistry, ProfileFailureComesBeforeArgumentChecks) {
  const Json args = {{"profileId", Uuid::new_v4().to_string()}, {"bucket", ""}, {"prefix", ""}};
  auto r = call("list_objects", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<AppError>(r.error()).message, "That connection profile no longer exists.");
  auto ok_profile = call("list_objects", Json{{"profileId", profile_.id.to_string()}, {"bucket", ""}, {"prefix", ""}});
  ASSERT_FALSE(ok_profile);
  EXPECT_EQ(std::get<AppError>(ok_profile.error()).message, "Choose a bucket first.");
}

// Two searches share the id "s". The first one ends after the newer entry has taken its place, so
// its clean-up must leave alone an entry that is no longer its own; removing by id alone would
// leave the newer search impossible to cancel.
TEST_F(BrowseRegistry, EndingSearchLeavesANewerRegistrationInPlace) {
  state_.searches = std::make_shared<RunningSearches>();
  // The stalled answer holds the search on its first page, so it stays registered until something
  // cancels it.
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({{{"method", "GET"}, {"response", {{"action", "stall"}}}}})}}));
  // Counts batches. The counter is atomic because the search runs on another thread than the test.
  struct Sink final : Channel {
    std::atomic<int> n{0};
    void send(const Json&) override { ++n; }
    void close() override {}
  };
  auto sink = std::make_shared<Sink>();
  const Json args = {{"profileId", profile_.id.to_string()}, {"bucket", "bk"}, {"prefix", ""}, {"query", "x"},
                     {"searchId", "s"}, {"onBatch", 1}};
  CommandOutcome outcome = null_answer();
  std::thread first([&] {
    // onBatch is a plain number in the arguments; this callback turns it into the sink, whatever
    // the number is.
    Args a("search_objects", args, [&](const Json&) -> std::shared_ptr<Channel> { return sink; });
    outcome = (*table_.find("search_objects"))(state_, a);
  });
  // Waits up to 500 * 10 ms = 5 s for the search to register and stops as soon as it has.
  for (int i = 0; i < 500 && state_.searches->size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(state_.searches->size(), 1u);
  // A newer search under the same id registers: the first is cancelled and ends.
  CancelToken newer;
  state_.searches->cancel_all_and_insert("s", {newer, nullptr});
  // The thread writes outcome, so it may be read only after this join.
  first.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(sink->n.load(), 1);  // only the final batch
  auto still = state_.searches->get("s");
  ASSERT_TRUE(still);
  // Comparing tokens tells whose entry this is, since both searches use the same id.
  EXPECT_TRUE(still->token == newer);
  EXPECT_FALSE(newer.is_cancelled());
}

// The same fixed keys sign every case, so the warning depends on profile_.auth: Static and
// Environment go without one, the other five kinds get it.
TEST_F(BrowseRegistry, PresignWarnsForCredentialsThatMayExpire) {
  struct Case {
    AuthConfig::Kind kind;
    bool warned;
  };
  AuthConfig::AssumeRole role;
  role.role_arn = "arn:aws:iam::123456789012:role/r";
  const std::vector<Case> cases = {
      {AuthConfig::Static{}, false},         {AuthConfig::Environment{}, false},
      {AuthConfig::Temporary{}, true},       {AuthConfig::AwsCliProfile{"dev"}, true},
      {AuthConfig::Sso{"sso-dev"}, true},    {role, true},
      {AuthConfig::DefaultChain{}, true},
  };
  for (const auto& c : cases) {
    // A fresh id makes the registry load the changed profile instead of reusing what it holds for
    // the last one.
    profile_.id = Uuid::new_v4();
    profile_.auth.kind = c.kind;
    // Times are taken before and after the call. The signing moment lies between them, so the
    // expiry must lie between the two times plus 3600 s, however long the call took.
    const SysTime before = now_utc();
    auto r = call("presign_url", {{"profileId", profile_.id.to_string()}, {"bucket", "bk"}, {"key", "a b.txt"},
                                  {"method", "get"}, {"expiresSecs", 3600}, {"contentType", nullptr}});
    const SysTime after = now_utc();
    const std::string tag(profile_.auth.tag());
    ASSERT_TRUE(r) << tag;
    const Json& j = std::get<Json>(*r);
    EXPECT_EQ(j["method"], "GET") << tag;
    if (c.warned) {
      EXPECT_EQ(j["warning"], std::string(kTemporaryCredentialsWarning)) << tag;
    } else {
      EXPECT_TRUE(j["warning"].is_null()) << tag;
    }
    // Valid for an hour from the answer.
    auto expires = parse_rfc3339(j["expiresAt"].get<std::string>());
    ASSERT_TRUE(expires) << j["expiresAt"];
    EXPECT_GE(*expires, before + std::chrono::seconds(3600)) << tag;
    EXPECT_LE(*expires, after + std::chrono::seconds(3600)) << tag;
  }
  EXPECT_TRUE(server_->requests().empty()) << "a link is signed locally";
}

TEST_F(BrowseRegistry, CreateBucketSendsALocationOnlyWithoutTheProfilesOwnEndpoint) {
  struct Case {
    bool profile_endpoint;
    std::string config_region;
    Json region;
    std::optional<std::string> constraint;
  };
  // A location is sent when the profile has no endpoint of its own. The chosen region counts first
  // and the configured one stands in for null, so eu-west-1 with null sends eu-west-1. A choice of
  // us-east-1 sends none, as S3 takes that region to be the default.
  const std::vector<Case> cases = {
      {true, "us-east-1", "ap-south-1", std::nullopt},
      {true, "eu-west-1", nullptr, std::nullopt},
      // The endpoint comes from the AWS configuration, not from the profile.
      {false, "us-east-1", "ap-south-1", "ap-south-1"},
      {false, "eu-west-1", nullptr, "eu-west-1"},
      {false, "eu-west-1", "us-east-1", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({{{"method", "PUT"}, {"response", {{"status", 200}}}}})}}));
    profile_.id = Uuid::new_v4();
    // Exactly one of the two places names the scripted server, so the rows differ in where the
    // endpoint came from and not in where the request goes.
    profile_.endpoint = c.profile_endpoint ? std::optional<std::string>(server_->endpoint()) : std::nullopt;
    config_endpoint_ = c.profile_endpoint ? std::nullopt : std::optional<std::string>(server_->endpoint());
    config_region_ = c.config_region;
    const std::string what = (c.profile_endpoint ? "profile endpoint, " : "configured endpoint, ") + c.config_region +
                             " -> " + c.region.dump();
    auto r = call("create_bucket", {{"profileId", profile_.id.to_string()}, {"name", "new-bucket"}, {"region", c.region}});
    ASSERT_TRUE(r) << what << ": " << std::get<AppError>(r.error());
    const auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u) << what;
    EXPECT_EQ(reqs[0].path, "/new-bucket") << what;
    if (c.constraint) {
      EXPECT_NE(reqs[0].body.find("<LocationConstraint>" + *c.constraint + "</LocationConstraint>"), std::string::npos)
          << what << ": " << reqs[0].body;
    } else {
      // Looks for the bare element name, so an empty element would fail as well.
      EXPECT_EQ(reqs[0].body.find("LocationConstraint"), std::string::npos) << what << ": " << reqs[0].body;
    }
  }
}

TEST_F(BrowseRegistry, OverlongHeaderValueIsInvalidInputAndNothingIsSent) {
  answer("InternalError", 500);
  const Json args = {{"profileId", profile_.id.to_string()}, {"bucket", "bk"}, {"key", "k"},
                     {"update", {{"contentType", std::string(10 * 1024 * 1024, 'x')}, {"metadata", Json::object()}}}};
  auto r = call("update_object_metadata", args);
  ASSERT_FALSE(r);
  // get_if gives null for another kind of failure, so that case ends in the assertion below
  // instead of an exception.
  const auto* e = std::get_if<AppError>(&r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ErrorCode::InvalidInput);
  EXPECT_EQ(e->message, "Header values are limited to 8 KB.");
  EXPECT_FALSE(e->retryable);
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace ostrel::commands
