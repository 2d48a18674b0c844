// Browsing commands through the client registry: the listings drop a profile's cached clients
// after its credentials were rejected; other failures keep them.
#include <atomic>
#include <gtest/gtest.h>

#include "aws/client.hpp"
#include "commands/browse.hpp"
#include "commands/dispatch.hpp"
#include "credentials/provider.hpp"
#include "profiles/records.hpp"
#include "platform/runtime/cancel_registry.hpp"
#include "state.hpp"
#include "support/scripted_server.hpp"

namespace ostrel {
namespace {

using test::ScriptedServer;

class BrowseRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::start();
    if (!server_) GTEST_SKIP() << "scripted server could not start";
    profile_.id = Uuid::new_v4();
    profile_.name = "p";
    profile_.endpoint = server_->endpoint();
    profile_.path_style = true;
    profile_.options.max_attempts = 1;
    profile_.options.allow_insecure_http = true;
    profile_.auth.kind = AuthConfig::Static{};
    state_.clients = std::make_shared<ClientRegistry>(
        [this](const Uuid& id) -> Result<Profile> {
          if (id != profile_.id) return fail(new_app_error(ErrorCode::NotFound, "That connection profile no longer exists."));
          return profile_;
        },
        [this](const Profile&) -> Result<SharedAwsConfig> {
          ++builds_;
          auto cfg = std::make_shared<AwsConfig>();
          s3::Credentials c;
          c.access_key_id = "AKIDTESTTESTTEST";
          c.secret_access_key = SecretString("secret");
          cfg->credentials = awsconfig::static_provider(std::move(c));
          cfg->region = "us-east-1";
          return SharedAwsConfig(cfg);
        });
    register_browse_commands(table_);
  }
  CommandOutcome call(const std::string& name, const Json& args) {
    Args a(name, args);
    return (*table_.find(name))(state_, a);
  }
  void answer(const std::string& code, int status) {
    const Json err = {{"status", status},
                      {"headers", {{"Content-Type", "application/xml"}}},
                      {"body", "<Error><Code>" + code + "</Code><Message>m</Message></Error>"}};
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({{{"method", "GET"}, {"response", err}}})}}));
  }

  std::unique_ptr<ScriptedServer> server_;
  Profile profile_;
  AppState state_;
  CommandTable table_;
  std::atomic<int> builds_{0};
};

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
  auto head = call("head_object", {{"profileId", profile_.id.to_string()}, {"bucket", "bk"}, {"key", "k"}});
  ASSERT_FALSE(head);
  EXPECT_EQ(state_.clients->active_profile_ids().size(), 1u);
}

TEST_F(BrowseRegistry, ProfileFailureComesBeforeArgumentChecks) {
  const Json args = {{"profileId", Uuid::new_v4().to_string()}, {"bucket", ""}, {"prefix", ""}};
  auto r = call("list_objects", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<AppError>(r.error()).message, "That connection profile no longer exists.");
  auto ok_profile = call("list_objects", Json{{"profileId", profile_.id.to_string()}, {"bucket", ""}, {"prefix", ""}});
  ASSERT_FALSE(ok_profile);
  EXPECT_EQ(std::get<AppError>(ok_profile.error()).message, "Choose a bucket first.");
}

TEST_F(BrowseRegistry, EndingSearchLeavesANewerRegistrationInPlace) {
  state_.searches = std::make_shared<CancelRegistry>();
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({{{"method", "GET"}, {"response", {{"action", "stall"}}}}})}}));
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
    Args a("search_objects", args, [&](const Json&) -> std::shared_ptr<Channel> { return sink; });
    outcome = (*table_.find("search_objects"))(state_, a);
  });
  for (int i = 0; i < 500 && state_.searches->size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(state_.searches->size(), 1u);
  // A newer search under the same id registers: the first is cancelled and ends.
  CancelToken newer;
  state_.searches->cancel_all_and_insert("s", newer);
  first.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(sink->n.load(), 1);  // only the final batch
  auto still = state_.searches->get("s");
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still == newer);
  EXPECT_FALSE(newer.is_cancelled());
}

}  // namespace
}  // namespace ostrel
