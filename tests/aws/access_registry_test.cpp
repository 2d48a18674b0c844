// The client registry against the scripted server: caches, region probes, option mapping.
#include "aws/client.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "credentials/provider.hpp"
#include "model/profile_records.hpp"
#include "support/scripted_server.hpp"

namespace ostrel::aws {

using model::AuthConfig;
using model::ChecksumMode;
using model::Profile;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;


namespace {

using test::ScriptedServer;

Profile make_profile(std::optional<std::string> endpoint = std::nullopt) {
  Profile p;
  p.id = Uuid::new_v4();
  p.name = "test";
  p.endpoint = std::move(endpoint);
  p.path_style = true;
  p.options.max_attempts = 1;
  p.options.allow_insecure_http = true;
  p.auth.kind = AuthConfig::Static{};
  return p;
}

class RegistryScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::start();
    ASSERT_TRUE(server_);
    registry_ = std::make_unique<ClientRegistry>(
        [this](const Uuid& id) -> Result<Profile> {
          ++reads_;
          std::optional<Profile> found;
          {
            std::lock_guard lock(m_);
            if (auto it = profiles_.find(id); it != profiles_.end()) found = it->second;
          }
          if (read_hook_) read_hook_();
          if (!found)
            return fail(new_app_error(ErrorCode::NotFound, "That connection profile no longer exists."));
          return *found;
        },
        [this](const Profile&) -> Result<SharedAwsConfig> {
          ++builds_;
          if (config_delay_.count()) std::this_thread::sleep_for(config_delay_);
          if (config_error_) return fail(*config_error_);
          auto cfg = std::make_shared<AwsConfig>();
          s3::Credentials c;
          c.access_key_id = "AKIDTESTTESTTEST";
          c.secret_access_key = SecretString("secret");
          cfg->credentials = awsconfig::static_provider(std::move(c));
          cfg->region = config_region_;
          // Profiles without an endpoint reach the scripted server through the shared configuration.
          cfg->s3_endpoint_url = server_->endpoint();
          return SharedAwsConfig(cfg);
        });
  }
  Uuid add(Profile p) {
    std::lock_guard lock(m_);
    profiles_[p.id] = p;
    return p.id;
  }
  std::size_t heads() {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.method == "HEAD";
    return n;
  }
  bool script_heads(Json rules) { return server_->load(Json{{"rules", std::move(rules)}}); }
  static Json head(const std::string& bucket, Json response) {
    return Json{{"method", "HEAD"}, {"path", "/" + bucket}, {"response", std::move(response)}};
  }

  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<ClientRegistry> registry_;
  std::mutex m_;
  std::map<Uuid, Profile> profiles_;
  std::atomic<int> builds_{0};
  std::atomic<int> reads_{0};
  std::function<void()> read_hook_;  // runs inside every profile read, after it looked
  std::optional<std::string> config_region_ = "us-east-1";
  std::optional<AppError> config_error_;
  std::chrono::milliseconds config_delay_{0};
};

TEST_F(RegistryScripted, EndpointOrFixedRegionNeverProbes) {
  const Uuid with_endpoint = add(make_profile(server_->endpoint()));
  Profile fixed = make_profile();
  fixed.options.fixed_region = true;
  const Uuid fixed_id = add(fixed);
  for (const Uuid& id : {with_endpoint, fixed_id}) {
    auto base = registry_->base_client(id);
    ASSERT_TRUE(base) << base.error();
    auto h = registry_->get_client(id, "far-away");
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->region, "us-east-1");
    EXPECT_EQ(h->client, base->client);
    ASSERT_TRUE(h->profile);
    EXPECT_EQ(h->profile->id, id);
  }
  EXPECT_EQ(heads(), 0u);
}

TEST_F(RegistryScripted, RegionProbeAnswersAndClientReuse) {
  ASSERT_TRUE(script_heads(Json::array({
      head("moved", {{"status", 301}, {"headers", {{"x-amz-bucket-region", "eu-west-1"}}}}),
      head("denied", {{"status", 403}, {"headers", {{"x-amz-bucket-region", "ap-south-1"}}}}),
      head("also-eu", {{"status", 200}, {"headers", {{"x-amz-bucket-region", "eu-west-1"}}}}),
      head("home", {{"status", 200}, {"headers", {{"x-amz-bucket-region", "us-east-1"}}}}),
      head("silent", {{"status", 404}}),
  })));
  const Uuid id = add(make_profile());
  auto base = registry_->base_client(id);
  ASSERT_TRUE(base) << base.error();

  auto moved = registry_->get_client(id, "moved");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->region, "eu-west-1");
  EXPECT_NE(moved->client, base->client);
  EXPECT_EQ(moved->client->region(), "eu-west-1");

  auto also = registry_->get_client(id, "also-eu");
  ASSERT_TRUE(also);
  EXPECT_EQ(also->client, moved->client) << "a second bucket in that region reuses its client";

  auto denied = registry_->get_client(id, "denied");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->region, "ap-south-1");

  auto home = registry_->get_client(id, "home");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->client, base->client);

  auto silent = registry_->get_client(id, "silent");
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->region, "us-east-1");

  const std::size_t sent = heads();
  EXPECT_EQ(sent, 5u);
  for (const char* b : {"moved", "denied", "also-eu", "home", "silent"}) ASSERT_TRUE(registry_->get_client(id, b));
  EXPECT_EQ(heads(), sent) << "answered probes are remembered";
}

TEST_F(RegistryScripted, ProbeWithoutAnswerIsNotRemembered) {
  ASSERT_TRUE(script_heads(Json::array({head("flaky", {{"action", "reset"}})})));
  const Uuid id = add(make_profile());
  auto first = registry_->get_client(id, "flaky");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->region, "us-east-1");
  const std::size_t after_first = heads();
  EXPECT_GE(after_first, 1u);

  // The network is back: the bucket is probed again and its real region found.
  ASSERT_TRUE(script_heads(Json::array({head("flaky", {{"status", 301}, {"headers", {{"x-amz-bucket-region", "eu-central-1"}}}})})));
  auto second = registry_->get_client(id, "flaky");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->region, "eu-central-1");
  EXPECT_GT(heads(), after_first);
}

TEST_F(RegistryScripted, ConfigWithoutRegionUsesUsEast1) {
  config_region_ = std::nullopt;
  const Uuid id = add(make_profile(server_->endpoint()));
  auto h = registry_->base_client(id);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->region, "us-east-1");
}

TEST_F(RegistryScripted, InvalidateDropsEverythingOfTheProfile) {
  ASSERT_TRUE(script_heads(Json::array({head("b", {{"status", 301}, {"headers", {{"x-amz-bucket-region", "eu-west-1"}}}})})));
  const Uuid a = add(make_profile());
  const Uuid b = add(make_profile(server_->endpoint()));
  auto ha = registry_->get_client(a, "b");
  ASSERT_TRUE(ha);
  ASSERT_TRUE(registry_->base_client(b));
  EXPECT_EQ(builds_, 2);
  auto ids = registry_->active_profile_ids();
  EXPECT_EQ(ids.size(), 2u);

  registry_->invalidate_client(a);
  ids = registry_->active_profile_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], b);

  const std::size_t before = heads();
  auto again = registry_->get_client(a, "b");
  ASSERT_TRUE(again);
  EXPECT_EQ(builds_, 3) << "the configuration is built afresh";
  EXPECT_EQ(heads(), before + 1) << "the bucket region is probed afresh";
  EXPECT_NE(again->client, ha->client) << "a new client";
  EXPECT_EQ(again->region, "eu-west-1");
}

TEST_F(RegistryScripted, ProfileIsReadOnceUntilInvalidated) {
  Profile p = make_profile(server_->endpoint());
  const Uuid id = add(p);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(registry_->base_client(id));
  EXPECT_EQ(reads_, 1);

  p.name = "edited";
  add(p);
  registry_->invalidate_client(id);
  auto edited = registry_->base_client(id);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->profile->name, "edited");
  EXPECT_EQ(reads_, 2);

  {
    std::lock_guard lock(m_);
    profiles_.erase(id);
  }
  registry_->invalidate_client(id);
  auto removed = registry_->base_client(id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "That connection profile no longer exists.");
}

TEST_F(RegistryScripted, ProfileReadDuringAnEditIsNeverKept) {
  Profile p = make_profile(server_->endpoint());
  const Uuid id = add(p);
  // The first read sees the old row; the edit and its invalidation land before it is stored.
  std::atomic<bool> first{true};
  read_hook_ = [&] {
    if (!first.exchange(false)) return;
    Profile edited = p;
    edited.name = "edited";
    add(edited);
    registry_->invalidate_client(id);
  };
  auto old = registry_->base_client(id);
  ASSERT_TRUE(old);
  auto next = registry_->base_client(id);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->profile->name, "edited");
}

TEST_F(RegistryScripted, FailuresStoreNothing) {
  auto missing = registry_->base_client(Uuid::new_v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "That connection profile no longer exists.");

  config_error_ = new_app_error(ErrorCode::MissingCredentials, "No access keys are stored for this connection.");
  const Uuid id = add(make_profile());
  auto r = registry_->base_client(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::MissingCredentials);
  EXPECT_TRUE(registry_->active_profile_ids().empty());

  // A client that cannot be built leaves the configuration cached.
  config_error_.reset();
  Profile bad = make_profile("ftp://example.invalid");
  const Uuid bad_id = add(bad);
  auto e = registry_->base_client(bad_id);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "The endpoint must use https://.");
  auto ids = registry_->active_profile_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), bad_id), ids.end());
}

TEST_F(RegistryScripted, ConcurrentFirstUsersBuildTheConfigurationOnce) {
  config_delay_ = std::chrono::milliseconds(200);
  const Uuid id = add(make_profile(server_->endpoint()));
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (registry_->base_client(id)) ++ok;
    });
  threads.clear();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(builds_, 1);
}

// A configuration of the region with static keys, whose client sends nowhere reachable.
SharedAwsConfig offline_config(std::optional<std::string> region) {
  auto cfg = std::make_shared<AwsConfig>();
  cfg->region = std::move(region);
  cfg->s3_endpoint_url = "http://127.0.0.1:9";
  s3::Credentials c;
  c.access_key_id = "AKIDTESTTESTTEST";
  c.secret_access_key = SecretString("s");
  cfg->credentials = awsconfig::static_provider(std::move(c));
  return SharedAwsConfig(cfg);
}

// A configuration source whose builds for chosen profiles wait until the test opens a gate.
class GatedConfigs {
 public:
  Result<SharedAwsConfig> build(const Profile& p) {
    std::unique_lock lock(m_);
    ++builds_[p.id];
    ++running_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_.contains(p.id); });
    --running_;
    return offline_config("us-east-1");
  }
  void hold(const Uuid& id) {
    std::lock_guard lock(m_);
    held_.insert(id);
  }
  void release(const Uuid& id) {
    std::lock_guard lock(m_);
    held_.erase(id);
    cv_.notify_all();
  }
  void wait_running(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return running_ >= n; });
  }
  int builds(const Uuid& id) {
    std::lock_guard lock(m_);
    return builds_[id];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::set<Uuid> held_;
  std::map<Uuid, int> builds_;
  int running_ = 0;
};

struct GatedRegistry {
  GatedConfigs configs;
  std::map<Uuid, Profile> profiles;
  ClientRegistry registry{[this](const Uuid& id) -> Result<Profile> { return profiles.at(id); },
                          [this](const Profile& p) { return configs.build(p); }};
  Uuid add() {
    Profile p = make_profile();
    profiles[p.id] = p;
    return p.id;
  }
};

// Waits for a call made on another thread; a call that never ends fails the test instead of
// hanging it.
template <class T>
T finished(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not finish";
    std::abort();
  }
  return f.get();
}

TEST(RegistryBuilds, SlowBuildOfOneProfileDelaysNoOther) {
  GatedRegistry g;
  const Uuid slow = g.add(), quick = g.add();
  g.configs.hold(slow);
  auto slow_call = std::async(std::launch::async, [&] { return g.registry.base_client(slow); });
  g.configs.wait_running(1);

  // While the slow build waits, another profile builds and lists, and invalidation answers.
  auto quick_call = std::async(std::launch::async, [&] { return g.registry.base_client(quick); });
  auto quick_handle = finished(quick_call);
  ASSERT_TRUE(quick_handle) << quick_handle.error();
  auto ids_call = std::async(std::launch::async, [&] { return g.registry.active_profile_ids(); });
  EXPECT_EQ(finished(ids_call), std::vector<Uuid>{quick});
  auto drop_call = std::async(std::launch::async, [&] { g.registry.invalidate_client(quick); return true; });
  EXPECT_TRUE(finished(drop_call));

  g.configs.release(slow);
  auto slow_handle = finished(slow_call);
  ASSERT_TRUE(slow_handle) << slow_handle.error();
  EXPECT_EQ(g.registry.active_profile_ids(), std::vector<Uuid>{slow});
}

TEST(RegistryBuilds, ManyFirstUsersOfOneProfileBuildOnce) {
  GatedRegistry g;
  const Uuid id = g.add();
  g.configs.hold(id);
  std::vector<std::future<Result<S3Handle>>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return g.registry.base_client(id); }));
  g.configs.wait_running(1);
  g.configs.release(id);
  std::set<const s3::S3Client*> clients;
  for (auto& c : calls) {
    auto h = finished(c);
    ASSERT_TRUE(h) << h.error();
    clients.insert(h->client.get());
  }
  EXPECT_EQ(g.configs.builds(id), 1);
  EXPECT_EQ(clients.size(), 1u);
}

TEST(RegistryBuilds, BuildRunningDuringAnEditIsNeverStored) {
  GatedRegistry g;
  const Uuid id = g.add();
  g.configs.hold(id);
  auto before_edit = std::async(std::launch::async, [&] { return g.registry.base_client(id); });
  g.configs.wait_running(1);
  g.registry.invalidate_client(id);  // the profile was edited
  g.configs.release(id);
  auto old = finished(before_edit);
  ASSERT_TRUE(old) << old.error();
  EXPECT_TRUE(g.registry.active_profile_ids().empty());

  // The next user builds afresh and gets a client of its own.
  auto fresh = g.registry.base_client(id);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(g.configs.builds(id), 2);
  EXPECT_NE(fresh->client, old->client);
  EXPECT_EQ(g.registry.base_client(id)->client, fresh->client);
}

// The first read of a profile returns the row as it was before an edit whose invalidation lands
// before that read's configuration is built: the configuration built from the old row is never
// stored, so the next call builds one from the edited profile and signs for its region.
TEST(RegistryBuilds, ConfigurationBuiltFromAProfileReadBeforeAnEditIsNeverStored) {
  Profile stored = make_profile();
  stored.region = "us-east-1";
  std::atomic<bool> first{true};
  ClientRegistry* registry = nullptr;
  ClientRegistry reg(
      [&](const Uuid&) -> Result<Profile> {
        Profile read = stored;
        if (first.exchange(false)) {
          stored.region = "eu-west-1";  // the edit, saved while the first read is on its way
          registry->invalidate_client(stored.id);
        }
        return read;
      },
      [](const Profile& p) -> Result<SharedAwsConfig> { return offline_config(p.region); });
  registry = &reg;
  auto before_edit = reg.base_client(stored.id);
  ASSERT_TRUE(before_edit) << before_edit.error();
  EXPECT_EQ(before_edit->region, "us-east-1");
  EXPECT_TRUE(reg.active_profile_ids().empty());

  auto edited = reg.base_client(stored.id);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->region, "eu-west-1");
  EXPECT_EQ(edited->client->config().region, "eu-west-1");
  EXPECT_NE(edited->client, before_edit->client);
}

TEST(BuildS3Client, OptionMapping) {
  AwsConfig cfg;
  s3::Credentials c;
  c.access_key_id = "AKIDTESTTESTTEST";
  c.secret_access_key = SecretString("s");
  cfg.credentials = awsconfig::static_provider(std::move(c));
  cfg.region = "eu-west-1";
  cfg.s3_endpoint_url = "https://from-shared-config.example";

  struct Case {
    ChecksumMode mode;
    bool endpoint;
    s3::ChecksumMode want;
  } cases[] = {
      {ChecksumMode::Auto, false, s3::ChecksumMode::when_supported},
      {ChecksumMode::Auto, true, s3::ChecksumMode::when_required},
      {ChecksumMode::WhenSupported, true, s3::ChecksumMode::when_supported},
      {ChecksumMode::WhenRequired, false, s3::ChecksumMode::when_required},
  };
  for (const auto& k : cases) {
    Profile p = make_profile(k.endpoint ? std::optional<std::string>("https://s3.example.com:9000/base") : std::nullopt);
    p.options.checksum_mode = k.mode;
    const s3::ClientConfig got = s3_client_config(cfg, p, "ap-south-1").value();
    EXPECT_EQ(got.request_checksum, k.want);
    EXPECT_EQ(got.response_checksum, k.want);
    EXPECT_EQ(got.region, "ap-south-1");
    EXPECT_EQ(got.endpoint_url, k.endpoint ? "https://s3.example.com:9000/base" : "https://from-shared-config.example");
  }

  Profile p = make_profile("https://s3.example.com");
  p.options.max_attempts = 0;
  p.options.connect_timeout_secs = 0;
  p.path_style = false;
  s3::ClientConfig got = s3_client_config(cfg, p, "eu-west-1").value();
  EXPECT_EQ(got.max_attempts, 1u);
  EXPECT_EQ(got.transport.connect_timeout, std::chrono::seconds(1));
  EXPECT_EQ(got.initial_backoff, std::chrono::seconds(1));
  EXPECT_EQ(got.max_backoff, std::chrono::seconds(20));
  EXPECT_FALSE(got.force_path_style);
  p.options.max_attempts = 7;
  p.options.connect_timeout_secs = 4;
  p.path_style = true;
  got = s3_client_config(cfg, p, "eu-west-1").value();
  EXPECT_EQ(got.max_attempts, 7u);
  EXPECT_EQ(got.transport.connect_timeout, std::chrono::seconds(4));
  EXPECT_TRUE(got.force_path_style);

  // The endpoint is checked before any client is built.
  Profile plain = make_profile("http://127.0.0.1:9");
  plain.options.allow_insecure_http = false;
  auto refused = build_s3_client(cfg, plain, "eu-west-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(refused.error().message,
            "Plain HTTP endpoints are disabled. Enable \"Allow insecure HTTP\" in the advanced settings if this is a "
            "local development server.");
  plain.options.allow_insecure_http = true;
  EXPECT_TRUE(build_s3_client(cfg, plain, "eu-west-1"));
}

}  // namespace
}  // namespace ostrel::aws
