// Planned transfers run end to end against the real S3 test server (S3_TEST_*): the commands
// queue, the planners list, the real executor moves and downloads. Skips when the server's
// variables are absent (run under scripts/with-services.sh).
#include <gtest/gtest.h>

#include <thread>

#include "aws/access_fixture.hpp"
#include "aws/objects.hpp"
#include "commands/browse_buckets.hpp"
#include "commands/transfer_copies.hpp"
#include "commands/transfer_downloads.hpp"
#include "model/profile_records.hpp"
#include "platform/awsconfig/config.hpp"
#include "platform/awsconfig/credentials.hpp"
#include "security/grants.hpp"
#include "commands/state.hpp"
#include "transfers/data_fixture.hpp"
#include "transfers/manager.hpp"
#include "transfers/ops.hpp"

namespace ostrel::commands {

using transfers::LocalConflictAction;
using transfers::make_s3_job_executor;
using transfers::registry_client_access;
using transfers::TransferEvent;
using transfers::TransferKind;
using transfers::TransferManager;
using transfers::TransferSummary;

using storage::TransferSettings;

using model::AuthConfig;
using model::Profile;

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

using aws::ClientRegistry;
using aws::delete_batch;
using aws::MAX_DELETE_BATCH_KEYS;
using aws::S3Handle;
using aws::SharedAwsConfig;




using security::PathGrants;

namespace {

namespace fs = std::filesystem;

// Owns one bucket per test on the real server, together with the registry, manager and state the
// commands need. The registry's callbacks capture the fixture, so its profile and server data must
// stay in place while jobs run.
class TransferLive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = test::real_server();
    // The skip returns before bucket_, handle_ and manager_ are set. TearDown still runs after a
    // skip, which is why it tests each of them before use.
    if (!s) GTEST_SKIP() << "the S3 test server is not running (S3_TEST_* are absent)";
    server_ = *s;
    handle_ = test::real_handle(server_);
    ASSERT_TRUE(handle_.client);
    // A fresh name of 21 characters, "plan-" and 16 hex digits, keeps tests and parallel runs out
    // of each other's bucket.
    bucket_ = "plan-" + Uuid::new_v4().simple().substr(0, 16);
    ASSERT_TRUE(create_bucket_with(handle_, true, bucket_, std::nullopt));

    profile_.id = Uuid::new_v4();
    profile_.name = "live";
    profile_.endpoint = server_.endpoint;
    profile_.region = server_.region;
    profile_.path_style = true;
    profile_.options.allow_insecure_http = true;
    profile_.auth.kind = AuthConfig::Static{};
    // The first callback resolves a profile id and knows only this fixture's profile. The second
    // supplies the credentials, taken from the server's variables and not from the profile.
    registry_ = std::make_shared<ClientRegistry>(
        [this](const Uuid& id) -> Result<Profile> {
          if (id != profile_.id) return fail(new_app_error(ErrorCode::NotFound, "That connection profile no longer exists."));
          return profile_;
        },
        [this](const Profile&) -> Result<SharedAwsConfig> {
          auto cfg = std::make_shared<AwsConfig>();
          s3::Credentials c;
          c.access_key_id = server_.access_key;
          c.secret_access_key = SecretString(server_.secret_key);
          cfg->credentials = awsconfig::static_provider(std::move(c));
          cfg->region = server_.region;
          return SharedAwsConfig(cfg);
        });
    TransferSettings settings;
    settings.concurrency = 8;
    // The callback given to the executor answers 10 ms whatever error code and number it receives,
    // which keeps waits short in the tests.
    manager_ = std::make_shared<TransferManager>(
        registry_client_access(registry_),
        make_s3_job_executor([](ErrorCode, std::uint32_t) { return std::chrono::milliseconds(10); }),
        [](const TransferEvent&) {}, settings);
    manager_->start();
    state_.clients = registry_;
    state_.transfers = manager_;
    state_.grants = std::make_shared<PathGrants>();
  }
  // The order matters: jobs are cancelled and waited for first, since one still running could
  // write another object after the bucket was emptied, and S3 deletes only empty buckets.
  void TearDown() override {
    if (manager_) {
      manager_->cancel_all();
      manager_->wait_until_idle(std::chrono::seconds(30));
      manager_->shutdown();
    }
    if (bucket_.empty() || !handle_.client) return;
    // Lists again after each batch, because one delete request takes at most MAX_DELETE_BATCH_KEYS
    // keys. A failed delete ends the loop, since otherwise the same keys would come back forever.
    for (auto left = keys(); !left.empty(); left = keys()) {
      left.resize(std::min(left.size(), MAX_DELETE_BATCH_KEYS));
      if (!delete_batch(handle_, bucket_, left)) break;
    }
    EXPECT_TRUE(delete_bucket_with(handle_, bucket_));
  }
  // A failed ASSERT here leaves only this function; the calling test goes on with the failure
  // recorded.
  void put(const std::string& key, std::string body) {
    s3::PutObjectRequest req;
    req.bucket = bucket_;
    req.key = key;
    req.body = s3::memory_body(std::move(body));
    auto r = handle_.client->put_object(req, {});
    ASSERT_TRUE(r) << r.error().display();
  }
  // An error comes back as text in angle brackets, so a comparison with the expected body fails
  // and shows the reason.
  std::string get(const std::string& key) {
    s3::GetObjectRequest req;
    req.bucket = bucket_;
    req.key = key;
    auto r = handle_.client->get_object(req, {});
    if (!r) return "<" + r.error().display() + ">";
    std::string out;
    for (;;) {
      auto chunk = (*r)->next({});
      // Stops at the end of the body and also on a read error, in which case the part read so far
      // is returned.
      if (!chunk || !*chunk) break;
      out.append(**chunk);
    }
    return out;
  }
  // Returns the keys of the whole bucket by following continuation tokens. A failed page ends the
  // listing early with what was collected.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    std::optional<std::string> token;
    do {
      s3::ListObjectsV2Request req;
      req.bucket = bucket_;
      req.continuation_token = token;
      auto page = handle_.client->list_objects_v2(req, {});
      if (!page) break;
      for (const auto& o : page->contents) out.push_back(*o.key);
      // A missing is_truncated counts as the last page; keeping the token only when the page is
      // truncated is what ends the loop.
      token = page->is_truncated.value_or(false) ? page->next_continuation_token : std::nullopt;
    } while (token);
    return out;
  }
  // Waits until the planning has ended and nothing is pending (bounded).
  bool settled() {
    // 24000 rounds of 5 ms give a limit of about two minutes.
    for (int i = 0; i < 24000; ++i) {
      if (manager_->summary().pending() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  test::RealServer server_;
  S3Handle handle_;
  std::string bucket_;
  Profile profile_;
  std::shared_ptr<ClientRegistry> registry_;
  std::shared_ptr<TransferManager> manager_;
  AppState state_;
};

TEST_F(TransferLive, RenamingAFolderMovesEveryObjectOntoTheNewPrefix) {
  // The empty object "photos/2020/" is the folder's own marker and must move as well.
  // "photos/2020x" shares the text but not the slash, so it must stay where it is.
  put("photos/2020/", "");
  put("photos/2020/a.jpg", "first");
  put("photos/2020/sub/b.txt", "second");
  put("photos/2020x", "neighbour");

  // "photos/2020/sub/b.txt" already exists, but only the object's own folder decides whether a
  // name is taken.
  auto taken = enqueue_rename(state_, profile_.id, bucket_, "photos/2020/a.jpg", 5, "b.txt");
  ASSERT_TRUE(taken) << "a name free in its own folder";
  ASSERT_TRUE(settled());
  EXPECT_EQ(get("photos/2020/b.txt"), "first");

  // The trailing slash of the key makes this a folder rename, and the spaces around the new name
  // are trimmed.
  auto batch = enqueue_rename(state_, profile_.id, bucket_, "photos/2020/", 0, "  2021 ");
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_TRUE(settled());
  EXPECT_EQ(manager_->summary().failed, 0u);
  auto now = keys();
  std::sort(now.begin(), now.end());
  // Four keys remain: the untouched neighbour, the marker, and the two files, of which "b.txt" is
  // the former "a.jpg".
  EXPECT_EQ(now, (std::vector<std::string>{"photos/2020x", "photos/2021/", "photos/2021/b.txt", "photos/2021/sub/b.txt"}));
  EXPECT_EQ(get("photos/2021/b.txt"), "first");
  EXPECT_EQ(get("photos/2021/sub/b.txt"), "second");
  for (const auto& v : manager_->list_views(std::nullopt, 0, 100)) {
    // The earlier single rename is still in the list, so the views are filtered by batch.
    if (v.batch_id == *batch) {
      EXPECT_EQ(v.kind, TransferKind::Move);
    }
  }

  // A name that is taken: the object itself, and a folder with objects under it.
  auto self = enqueue_rename(state_, profile_.id, bucket_, "photos/2021/b.txt", 5, "b.txt");
  // Renaming an object to the name it already has is refused too, not treated as a completed
  // no-op.
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), new_app_error(ErrorCode::AlreadyExists, "\"b.txt\" already exists here."));
  // No object is called "photos/other"; a key below that prefix is enough to make the folder name
  // taken.
  put("photos/other/x", "x");
  auto folder = enqueue_rename(state_, profile_.id, bucket_, "photos/2021/", 0, "other");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), new_app_error(ErrorCode::AlreadyExists, "\"other\" already exists here."));
}

// The server refuses the copy's condition on the ETag of a source uploaded in parts although
// nothing changed it; the rename still moves the object.
TEST_F(TransferLive, RenamingAnObjectUploadedInPartsMovesIt) {
  const std::string data = test::pattern_bytes(6 * 1048576, 4);
  // 6 MiB in parts of 5 MiB makes two parts, the last one 1 MiB, so the source is a real multipart
  // object.
  test::put_in_parts(handle_, bucket_, "big.bin", data, 5 * 1048576);
  ASSERT_TRUE(enqueue_rename(state_, profile_.id, bucket_, "big.bin", static_cast<std::int64_t>(data.size()), "renamed.bin"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(manager_->summary().failed, 0u);
  EXPECT_EQ(keys(), std::vector<std::string>{"renamed.bin"});
  // Compared inside EXPECT_TRUE so that a mismatch does not print 6 MiB of data.
  EXPECT_TRUE(get("renamed.bin") == data);
}

// More objects than one listing page holds.
TEST_F(TransferLive, FolderDownloadOverSeveralPagesWritesEveryObject) {
  // An S3 listing page holds at most 1000 keys, so the folder needs at least two.
  constexpr int kObjects = 1010;
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([this, w] {
      // Each writer takes every eighth number from its own start, so the eight threads cover 0 to
      // 1009 without writing a key twice.
      for (int i = w; i < kObjects; i += 8) {
        // i / 500 spreads the objects over d0, d1 and d2, with d2 holding only 1000 to 1009. Size
        // and content depend on i, so swapped or truncated files show up in the comparison below.
        put("big/data/d" + std::to_string(i / 500) + "/o" + std::to_string(i), test::pattern_bytes(64 + i % 7, i));
      }
    });
  }
  for (auto& t : writers) t.join();
  put("big/data/top.bin", test::pattern_bytes(3000, 9));

  test::DataTempDir dest;
  ASSERT_TRUE(state_.grants->grant_download_folder(dest.path()));
  // "top.bin" is requested twice, once through its folder and once by itself. The two land in
  // different places and do not collide.
  auto batch = enqueue_downloads(state_, profile_.id, bucket_, {{"big/data/", 0}, {"big/data/top.bin", 3000}},
                                 dest.path().string(), LocalConflictAction::Overwrite);
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_TRUE(settled());
  const TransferSummary s = manager_->summary();
  // 1010 numbered objects, "top.bin" inside the folder and "top.bin" alone make 1012 jobs.
  EXPECT_EQ(s.completed, static_cast<std::uint64_t>(kObjects + 2));
  EXPECT_EQ(s.failed, 0u);

  EXPECT_EQ(test::read_bytes(dest / "top.bin"), test::pattern_bytes(3000, 9));
  EXPECT_EQ(test::read_bytes(dest.path() / "data/top.bin"), test::pattern_bytes(3000, 9));
  for (int i = 0; i < kObjects; ++i) {
    // The folder keeps its own last segment: "big/data/d0/o1" is written to "data/d0/o1", without
    // "big".
    const fs::path file = dest.path() / "data" / ("d" + std::to_string(i / 500)) / ("o" + std::to_string(i));
    ASSERT_EQ(test::read_bytes(file), test::pattern_bytes(64 + i % 7, i)) << file;
  }
}

}  // namespace
}  // namespace ostrel::commands
