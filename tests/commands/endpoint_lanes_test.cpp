// Many calls stalled on one endpoint: local commands and another endpoint's calls still answer,
// through the real dispatcher and the real commands.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "aws/client.hpp"
#include "commands/browse.hpp"
#include "commands/dispatch.hpp"
#include "commands/settings.hpp"
#include "credentials/provider.hpp"
#include "model/profile_records.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "support/scripted_server.hpp"

namespace ostrel::commands {

using storage::open_database;

using model::AuthConfig;
using model::Profile;

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

using aws::ClientRegistry;
using aws::SharedAwsConfig;



namespace {

using test::ScriptedServer;

// Counts answers; one waiter per responder.
class CountingResponder : public Responder {
 public:
  explicit CountingResponder(std::atomic<int>* answered = nullptr) : answered_(answered) {}
  void resolve_json(std::string t) override { put(true, std::move(t)); }
  void resolve_bytes(std::vector<std::uint8_t>) override { put(true, "bytes"); }
  void reject_json(std::string t) override { put(false, std::move(t)); }
  void reject_text(std::string t) override { put(false, std::move(t)); }
  std::pair<bool, std::string> wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return done_; });
    return {ok_, text_};
  }

 private:
  void put(bool ok, std::string text) {
    if (answered_ != nullptr) ++*answered_;
    std::lock_guard lock(m_);
    ok_ = ok;
    text_ = std::move(text);
    done_ = true;
    cv_.notify_all();
  }
  std::atomic<int>* answered_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  std::string text_;
};

Profile scripted_profile(const std::string& endpoint) {
  Profile p;
  p.id = Uuid::new_v4();
  p.name = "p";
  p.endpoint = endpoint;
  p.path_style = true;
  p.options.max_attempts = 1;
  p.options.allow_insecure_http = true;
  p.auth.kind = AuthConfig::Static{};
  return p;
}

class EndpointLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    stalled_ = ScriptedServer::start();
    healthy_ = ScriptedServer::start();
    if (!stalled_ || !healthy_) GTEST_SKIP() << "scripted server could not start";
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-lanes-" + Uuid::new_v4().simple());
    std::filesystem::create_directories(dir_);
    auto db = open_database(dir_ / "ostrel.db");
    ASSERT_TRUE(db) << db.error();
    state_.db = *db;
    a_ = scripted_profile(stalled_->endpoint());
    b_ = scripted_profile(healthy_->endpoint());
    state_.clients = std::make_shared<ClientRegistry>(
        [this](const Uuid& id) -> Result<Profile> {
          if (id == a_.id) return a_;
          if (id == b_.id) return b_;
          return fail(new_app_error(ErrorCode::NotFound, "That connection profile no longer exists."));
        },
        [](const Profile&) -> Result<SharedAwsConfig> {
          auto cfg = std::make_shared<AwsConfig>();
          s3::Credentials c;
          c.access_key_id = "AKIDTESTTESTTEST";
          c.secret_access_key = SecretString("secret");
          cfg->credentials = awsconfig::static_provider(std::move(c));
          cfg->region = "us-east-1";
          return SharedAwsConfig(cfg);
        });
    register_browse_commands(table_);
    register_settings_commands(table_);
  }
  void TearDown() override {
    if (stalled_) stalled_->stop();
    state_.db.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<CountingResponder> invoke(const std::string& name, Json args, std::atomic<int>* count = nullptr) {
    auto r = std::make_shared<CountingResponder>(count);
    InvokeRequest req;
    req.command = name;
    req.args = std::move(args);
    req.responder = r;
    EXPECT_TRUE(dispatch_invoke(table_, state_, std::move(req))) << name;
    return r;
  }
  Json listing_args(const Profile& p) {
    return Json{{"profileId", p.id.to_string()}, {"bucket", "bk"}, {"prefix", ""}};
  }

  std::unique_ptr<ScriptedServer> stalled_, healthy_;
  std::filesystem::path dir_;
  Profile a_, b_;
  AppState state_;
  CommandTable table_;
};

TEST_F(EndpointLanes, LocalCommandsAndOtherEndpointsAnswerWhileOneEndpointDrips) {
  // Every listing of the stalled endpoint drips its answer a little at a time for two minutes:
  // fast enough for the stall detector, far slower than the test.
  const std::string page = "<ListBucketResult><Name>bk</Name><IsTruncated>false</IsTruncated>" +
                           std::string(2400, ' ') + "</ListBucketResult>";
  ASSERT_TRUE(stalled_->load(Json{{"rules", Json::array({{{"method", "GET"},
                                                          {"response", {{"status", 200},
                                                                        {"headers", {{"Content-Type", "application/xml"}}},
                                                                        {"body", page},
                                                                        {"drip", Json::array({20, 1.0})}}}}})}}));
  ASSERT_TRUE(healthy_->load(Json{{"rules", Json::array({{{"method", "GET"},
                                                          {"response", {{"status", 200},
                                                                        {"headers", {{"Content-Type", "application/xml"}}},
                                                                        {"body", "<ListBucketResult><Name>bk</Name><IsTruncated>false</IsTruncated>"
                                                                                 "<Contents><Key>k</Key><Size>1</Size></Contents></ListBucketResult>"}}}}})}}));

  std::atomic<int> stalled_answers{0};
  std::vector<std::shared_ptr<CountingResponder>> stalled;
  for (int i = 0; i < 550; ++i) stalled.push_back(invoke("list_objects", listing_args(a_), &stalled_answers));
  // Until the first listings reach the endpoint, so the calls are really held there.
  for (int i = 0; i < 600 && stalled_->requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(stalled_->requests().empty());

  auto settings = invoke("get_settings", Json::object())->wait();
  EXPECT_TRUE(settings.first) << settings.second;
  auto other = invoke("list_objects", listing_args(b_))->wait();
  EXPECT_TRUE(other.first) << other.second;
  EXPECT_NE(other.second.find("\"k\""), std::string::npos) << other.second;
  EXPECT_EQ(stalled_answers.load(), 0) << "the local and the other endpoint's answers waited for the stalled calls";

  // Ending the drips ends every stalled call with an answer.
  stalled_->stop();
  for (auto& r : stalled) r->wait();
  EXPECT_EQ(stalled_answers.load(), 550);
}

// Calls queued behind a lane whose calls never end are answered at their own timeout, unsent.
TEST_F(EndpointLanes, CallsWaitingBehindAStalledLaneEndAtTheirOwnTimeoutUnsent) {
  struct Limit {
    Limit() { set_lane_wait_limit(std::chrono::milliseconds(1500)); }
    ~Limit() { set_lane_wait_limit(kLaneWaitLimit); }
  } limit;
  ASSERT_TRUE(stalled_->load(Json{{"rules", Json::array({{{"method", "GET"}, {"response", {{"action", "stall"}}}}})}}));
  std::vector<std::shared_ptr<CountingResponder>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(invoke("list_objects", listing_args(a_)));
  // The lane's 16 places are taken in call order; the last four wait.
  for (int i = 16; i < 20; ++i) {
    const auto [ok, text] = calls[i]->wait();
    EXPECT_FALSE(ok) << i;
    EXPECT_NE(text.find("\"code\":\"timeout\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"message\":\"The request timed out.\""), std::string::npos) << text;
  }
  // Answered without running, the waiting calls can never be sent: only the 16 reach the server.
  for (int i = 0; i < 600 && stalled_->requests().size() < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stalled_->requests().size(), 16u);
  stalled_->stop();
  for (int i = 0; i < 16; ++i) calls[i]->wait();
}

// Walks of whole listings on one connection whose pages never come: they hold places of their own
// (at most eight run), so the connection's other calls still run and answer beside them.
TEST_F(EndpointLanes, WalksThatNeverEndLeaveTheConnectionsOtherCallsTheirPlaces) {
  struct Limit {
    Limit() { set_lane_wait_limit(std::chrono::milliseconds(1500)); }
    ~Limit() { set_lane_wait_limit(kLaneWaitLimit); }
  } limit;
  ASSERT_TRUE(stalled_->load(Json{
      {"rules", Json::array({{{"method", "GET"}, {"path", "/"}, {"response", {{"action", "stall"}}}},
                             {{"method", "GET"},
                              {"path", "/bk"},
                              {"response", {{"status", 200},
                                            {"headers", {{"Content-Type", "application/xml"}}},
                                            {"body", "<ListBucketResult><Name>bk</Name><IsTruncated>false</IsTruncated>"
                                                     "<Contents><Key>k</Key><Size>1</Size></Contents></ListBucketResult>"}}}}})}}));
  auto bucket_listings = [&] {
    std::size_t n = 0;
    for (const auto& r : stalled_->requests()) n += r.path == "/";
    return n;
  };
  std::vector<std::shared_ptr<CountingResponder>> walks;
  for (int i = 0; i < 20; ++i) walks.push_back(invoke("list_buckets", Json{{"profileId", a_.id.to_string()}}));
  for (int i = 0; i < 600 && bucket_listings() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(bucket_listings(), 8u);

  auto other = invoke("list_objects", listing_args(a_))->wait();
  EXPECT_TRUE(other.first) << other.second;
  EXPECT_NE(other.second.find("\"k\""), std::string::npos) << other.second;
  EXPECT_EQ(bucket_listings(), 8u) << "more walks ran at once than their share";

  stalled_->stop();
  for (auto& w : walks) w->wait();
}

}  // namespace
}  // namespace ostrel::commands
