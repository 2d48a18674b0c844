// Back-end costs that need no server: SigV4 signing per request, the upload scan of 200,000 local
// files, and the transfer manager's enqueue_jobs and ticker pass with 200,000 queued jobs.
//
//   bench_core [--scan-dir DIR] [--files N] [--jobs N]
//
// The scan folder (default under TMPDIR; put it on tmpfs) is filled with N empty files in 400
// folders the first time. The manager is built without its scheduler, so every job stays queued;
// the enqueue and tick calls hold the state mutex for nearly all their time, so their times bound
// the time under it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/s3/http.hpp"
#include "platform/s3/sigv4.hpp"
#include "transfers/manager.hpp"
#include "transfers/scan.hpp"
#include "measure.hpp"

using namespace ostrel;

using ostrel::aws::S3Handle;
using ostrel::core::ErrorCode;
using ostrel::core::fail;
using ostrel::core::new_app_error;
using ostrel::core::Result;
using ostrel::storage::TransferSettings;
using ostrel::transfers::ClientAccess;
using ostrel::transfers::JobAttempt;
using ostrel::transfers::JobExecutor;
using ostrel::transfers::JobOutcome;
using ostrel::transfers::JobRequest;
using ostrel::transfers::RemoteConflictAction;
using ostrel::transfers::scan_upload_selection;
using ostrel::transfers::TransferEvent;
using ostrel::transfers::TransferManager;
using ostrel::transfers::TransferManagerHooks;
namespace fs = std::filesystem;

using bench::cpu_seconds;
using bench::now_s;

namespace {

void bench_signing() {
  s3::Credentials creds{"AKIAIOSFODNN7EXAMPLE", SecretString("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"), std::nullopt,
                        std::nullopt};
  s3::SigningParams params{.region = "us-east-1", .time = std::chrono::system_clock::now()};
  constexpr int n = 100000;
  const double c0 = cpu_seconds(), t0 = now_s();
  std::size_t sink = 0;
  for (int i = 0; i < n; ++i) {
    s3::HttpRequest req;
    req.method = "PUT";
    req.url = "http://127.0.0.1:9000/bench/smallup/small/" + std::to_string(i) + ".bin";
    req.headers.add("Content-Type", "application/octet-stream");
    req.headers.add("Content-Length", "4096");
    req.headers.add("x-amz-checksum-crc32", "AAAAAA==");
    auto r = s3::sign_request(req, creds, params, s3::kUnsignedPayload);
    if (!r) std::exit(1);
    sink += req.headers.size();
  }
  const double c1 = cpu_seconds(), t1 = now_s();
  std::printf("SigV4 signing: %.2f us CPU per request (%.2f us wall; %d requests)\n", (c1 - c0) * 1e6 / n,
              (t1 - t0) * 1e6 / n, n + static_cast<int>(sink % 1));
}

void fill_scan_dir(const fs::path& dir, int files) {
  if (fs::exists(dir / "done")) return;
  fs::create_directories(dir);
  constexpr int folders = 400;
  for (int d = 0; d < folders; ++d) {
    fs::path sub = dir / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = d; f < files; f += folders) {
      int fd = ::open((sub / ("f" + std::to_string(f) + ".txt")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  int fd = ::open((dir / "done").c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) ::close(fd);
}

std::vector<JobRequest> bench_scan(const fs::path& dir, int files) {
  fill_scan_dir(dir, files);
  std::vector<fs::path> paths;
  for (int d = 0; d < 400; ++d) paths.push_back(dir / ("d" + std::to_string(d)));
  const double c0 = cpu_seconds(), t0 = now_s();
  auto scan = scan_upload_selection(paths, "bench", "scan/", RemoteConflictAction::Overwrite, true);
  const double c1 = cpu_seconds(), t1 = now_s();
  if (!scan) {
    std::fprintf(stderr, "scan: %s\n", scan.error().message.c_str());
    std::exit(1);
  }
  std::printf("upload scan: %zu files, %.2f s wall, %.2f s CPU (%.2f us CPU per file)\n", scan->requests.size(),
              t1 - t0, c1 - c0, (c1 - c0) * 1e6 / static_cast<double>(scan->requests.size()));
  return std::move(scan->requests);
}

void bench_queue(std::vector<JobRequest> requests) {
  class NeverRun final : public JobExecutor {
   public:
    Result<JobOutcome> run(const JobAttempt&) override { return JobOutcome{}; }
  };
  TransferManagerHooks hooks;
  hooks.run_ticker = false;
  ClientAccess access{[](const Uuid&, const std::string&) -> Result<S3Handle> {
                        return fail(new_app_error(ErrorCode::Internal, "no client"));
                      },
                      [](const Uuid&) {}};
  std::size_t events = 0;
  TransferManager m(access, std::make_shared<NeverRun>(), [&](const TransferEvent&) { ++events; }, TransferSettings{},
                    hooks);
  const Uuid profile = Uuid::new_v4();
  std::vector<JobRequest> extra(requests.begin(), requests.begin() + 1000);
  const std::size_t n = requests.size();
  // A second thread takes the state mutex (summary()) over and over: its longest wait is the
  // longest time the mutex was held by the call measured.
  std::atomic<bool> probing{true};
  std::atomic<double> longest{0};
  std::thread prober([&] {
    while (probing.load()) {
      const double a = now_s();
      (void)m.summary();
      const double w = now_s() - a;
      if (w > longest.load()) longest.store(w);
    }
  });
  auto held = [&] {
    const double v = longest.exchange(0);
    return v * 1e3;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  held();
  double t0 = now_s();
  m.enqueue_jobs(profile, Uuid::new_v4(), std::move(requests));
  double t1 = now_s();
  std::printf("enqueue_jobs: %zu jobs in one batch in %.1f ms (%.2f us per job), longest wait for the state mutex "
              "meanwhile %.1f ms\n",
              n, (t1 - t0) * 1e3, (t1 - t0) * 1e6 / static_cast<double>(n), held());
  t0 = now_s();
  m.enqueue_jobs(profile, Uuid::new_v4(), std::move(extra));
  t1 = now_s();
  std::printf("enqueue_jobs: 1000 more jobs with %zu queued in %.2f ms, longest wait for the state mutex %.2f ms\n", n,
              (t1 - t0) * 1e3, held());
  std::vector<double> ticks;
  for (int i = 0; i < 20; ++i) {
    t0 = now_s();
    m.tick();
    t1 = now_s();
    ticks.push_back((t1 - t0) * 1e3);
  }
  const double tick_held = held();
  probing = false;
  prober.join();
  const double first = ticks.front();
  std::sort(ticks.begin(), ticks.end());
  std::printf(
      "ticker pass with %zu queued jobs: first %.3f ms, median %.3f ms, max %.3f ms, longest wait for the state mutex "
      "%.3f ms (%zu events)\n",
      n + 1000, first, ticks[ticks.size() / 2], ticks.back(), tick_held, events);
  m.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scan_dir = fs::temp_directory_path() / "ostrel-bench-scan";
  int files = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--scan-dir") scan_dir = argv[i + 1];
    else if (a == "--files") files = std::atoi(argv[i + 1]);
  }
  bench_signing();
  bench_queue(bench_scan(scan_dir, files));
  return 0;
}
