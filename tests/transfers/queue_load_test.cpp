// The concurrency setting as a limit on load: many small uploads through the whole transfer
// manager and the real job executor against a server that counts the requests it holds at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "data_fixture.hpp"
#include "support/scripted_server.hpp"
#include "transfers/manager.hpp"
#include "transfers/ops.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

using core::ErrorCode;
using core::Result;

namespace {

namespace fs = std::filesystem;
using test::ScriptedServer;

constexpr std::size_t kFileBytes = 4096;

Json answers_after(double delay) {
  Json put = Json{{"method", "PUT"},
                  {"path_prefix", "/bkt/"},
                  {"response", {{"status", 200}, {"delay", delay}, {"headers", {{"ETag", "\"e\""}}}}}};
  Json head = Json{{"method", "HEAD"},
                   {"path_prefix", "/bkt/"},
                   {"response",
                    {{"status", 200}, {"delay", delay}, {"headers", {{"Content-Length", std::to_string(kFileBytes)}}}}}};
  return Json{{"rules", Json::array({put, head})}};
}

// The upload of the file `name` in `dir` to bkt/up/{name}.
JobRequest upload_request(const fs::path& dir, const std::string& name, std::uint64_t size) {
  JobRequest r;
  r.name = name;
  r.key = "up/" + name;
  r.bucket = "bkt";
  r.destination = r.key;
  r.source = dir / name;
  r.spec = UploadSpec{*r.source, "bkt", r.key, RemoteConflictAction::Overwrite};
  r.size = size;
  r.kind = TransferKind::Upload;
  return r;
}

TEST(TransferQueueLoad, RequestsInFlightAndRunningJobsNeverExceedTheConcurrency) {
  auto server = ScriptedServer::start();
  ASSERT_TRUE(server);
  test::DataTempDir dir;
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) test::write_bytes(dir / ("f" + std::to_string(i)), std::string(kFileBytes, 'x'));
  const aws::S3Handle handle = test::scripted_handle(server->endpoint());

  for (std::uint32_t concurrency : {1u, 3u}) {
    SCOPED_TRACE("concurrency " + std::to_string(concurrency));
    ASSERT_TRUE(server->reset());
    // Each answer waits a little, so a job that started early would be seen beside the others.
    ASSERT_TRUE(server->load(answers_after(0.02)));
    ClientAccess access;
    access.get_client = [handle](const Uuid&, const std::string&) -> Result<aws::S3Handle> { return handle; };
    access.invalidate_client = [](const Uuid&) {};
    // Shared with the ticker's thread, which may outlive this scope by one tick.
    struct Seen {
      std::mutex m;
      std::uint64_t most_running = 0;
    };
    auto seen = std::make_shared<Seen>();
    TransferSettings settings;
    settings.concurrency = concurrency;
    auto manager = std::make_shared<TransferManager>(
        access, make_s3_job_executor([](ErrorCode, std::uint32_t) { return std::chrono::milliseconds(10); }),
        [seen](const TransferEvent& e) {
          std::lock_guard lock(seen->m);
          seen->most_running = std::max(seen->most_running, e.summary.running);
        },
        settings);
    manager->start();

    std::vector<JobRequest> reqs;
    for (int i = 0; i < kFiles; ++i) reqs.push_back(upload_request(dir.path(), "f" + std::to_string(i), kFileBytes));
    const Uuid profile = Uuid::new_v4();
    manager->enqueue_jobs(profile, Uuid::new_v4(), std::move(reqs));

    // The summary the panel shows, read throughout (bounded, so a fault fails instead of hanging).
    std::uint64_t most_running = 0;
    TransferSummary s;
    for (int i = 0; i < 20000; ++i) {
      s = manager->summary();
      most_running = std::max(most_running, s.running);
      if (s.queued + s.running == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    manager->shutdown();

    EXPECT_EQ(s.completed, static_cast<std::uint64_t>(kFiles));
    EXPECT_EQ(s.failed, 0u);
    EXPECT_LE(most_running, concurrency);
    {
      std::lock_guard lock(seen->m);
      EXPECT_LE(seen->most_running, concurrency);
    }
    const auto peak = server->peak_in_flight();
    ASSERT_TRUE(peak);
    EXPECT_GE(*peak, 1);
    EXPECT_LE(*peak, static_cast<int>(concurrency));
    std::size_t puts = 0, heads = 0;
    for (const auto& r : server->requests()) {
      puts += r.method == "PUT";
      heads += r.method == "HEAD";
    }
    EXPECT_EQ(puts, static_cast<std::size_t>(kFiles));
    EXPECT_EQ(heads, static_cast<std::size_t>(kFiles));  // every upload checked after it was sent
  }
}

// A folder of more files than the completed jobs kept, whose server refuses one early key: at
// the end the summary still tells the failure, and the failed job with its error is still listed.
TEST(TransferQueueLoad, AnEarlyFailureInAFolderOfThousandsIsStillShownAtTheEnd) {
  auto server = ScriptedServer::start();
  ASSERT_TRUE(server);
  test::DataTempDir dir;
  const int files = static_cast<int>(kMaxCompletedTransfers) + 201;
  Json refuse = Json{{"method", "PUT"},
                     {"path", "/bkt/up/f3"},
                     {"response",
                      {{"status", 403}, {"body", "<Error><Code>AccessDenied</Code><Message>No.</Message></Error>"}}}};
  Json put = Json{{"method", "PUT"}, {"path_prefix", "/bkt/"}, {"response", {{"status", 200}, {"headers", {{"ETag", "\"e\""}}}}}};
  Json head = Json{{"method", "HEAD"}, {"path_prefix", "/bkt/"}, {"response", {{"status", 200}, {"headers", {{"Content-Length", "1"}}}}}};
  ASSERT_TRUE(server->load(Json{{"rules", Json::array({refuse, put, head})}}));
  const aws::S3Handle handle = test::scripted_handle(server->endpoint());
  ClientAccess access;
  access.get_client = [handle](const Uuid&, const std::string&) -> Result<aws::S3Handle> { return handle; };
  access.invalidate_client = [](const Uuid&) {};
  struct Seen {
    std::mutex m;
    std::vector<Uuid> removed;
    TransferSummary last;
  };
  auto seen = std::make_shared<Seen>();
  TransferSettings settings;
  settings.concurrency = 16;
  settings.max_retries = 0;
  auto manager = std::make_shared<TransferManager>(
      access, make_s3_job_executor([](ErrorCode, std::uint32_t) { return std::chrono::milliseconds(10); }),
      [seen](const TransferEvent& e) {
        std::lock_guard lock(seen->m);
        seen->removed.insert(seen->removed.end(), e.removed.begin(), e.removed.end());
        seen->last = e.summary;
      },
      settings);
  manager->start();

  std::vector<JobRequest> reqs;
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i);
    test::write_bytes(dir / name, "x");
    reqs.push_back(upload_request(dir.path(), name, 1));
  }
  const auto ids = manager->enqueue_jobs(Uuid::new_v4(), Uuid::new_v4(), std::move(reqs));
  ASSERT_TRUE(manager->wait_until_idle(std::chrono::minutes(5)));
  std::this_thread::sleep_for(2 * kTickPeriod);  // the last events
  manager->shutdown();

  const TransferSummary s = manager->summary();
  EXPECT_EQ(s.completed, kMaxCompletedTransfers);
  EXPECT_EQ(s.failed, 1u);
  const auto failed = manager->list_views(std::vector{TransferStatus::Failed}, 0, 10);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, ids[3]);
  ASSERT_TRUE(failed[0].error);
  EXPECT_EQ(failed[0].error->code, ErrorCode::AccessDenied);
  std::lock_guard lock(seen->m);
  EXPECT_EQ(seen->last.failed, 1u);
  EXPECT_EQ(seen->last.completed, kMaxCompletedTransfers);
  EXPECT_EQ(seen->removed.size(), static_cast<std::size_t>(files) - kMaxCompletedTransfers - 1);
  EXPECT_EQ(std::count(seen->removed.begin(), seen->removed.end(), ids[3]), 0);
}

}  // namespace
}  // namespace ostrel::transfers
