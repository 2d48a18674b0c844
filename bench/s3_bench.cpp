// S3 client throughput against the local S3 test server (S3_TEST_* variables).
//
//   bench_s3_bench [--size-mib N] [--part-mib N] [--parts-in-flight N] [--small N] [--threads N]
//
// Prints: small-object PUT and GET requests per second; multipart upload and ranged parallel
// download in MiB/s with CPU seconds per GiB; peak resident memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/s3/client.hpp"
#include "measure.hpp"

using namespace ostrel;
using namespace ostrel::s3;
namespace fs = std::filesystem;

using bench::cpu_seconds;
using bench::now_s;
using bench::peak_rss_kib;

namespace {

// Ends the whole process with status 1, also from a worker thread, so no caller needs a way to
// carry a failure back to main.
[[noreturn]] void die(const std::string& what, const Failure& f) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), f.display().c_str());
  std::exit(1);
}

// Runs fn once for each index from 0 to n - 1 on the given number of threads. Indexes are handed
// out one at a time, so a slow call holds up only its own thread. It returns after every thread is
// joined, which is why fn may capture the caller's locals by reference and why a clock read around
// the call covers all the work.
template <class F>
void parallel(int threads, int n, F fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      // The atomic increment gives an index to one thread only. A thread stops at the first index
      // it draws that is n or more, so n = 0 makes no call.
      for (int i; (i = next++) < n;) fn(i);
    });
  for (auto& t : ts) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024, part_mib = 16;
  int parts_in_flight = 4, small = 500, threads = 16;
  // Arguments are taken as name and value pairs. An unknown name is skipped together with its
  // value, and a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = std::atol(argv[i + 1]);
    if (a == "--size-mib")
      size_mib = static_cast<std::uint64_t>(v);
    else if (a == "--part-mib")
      part_mib = static_cast<std::uint64_t>(v);
    else if (a == "--parts-in-flight")
      parts_in_flight = static_cast<int>(v);
    else if (a == "--small")
      small = static_cast<int>(v);
    else if (a == "--threads")
      threads = static_cast<int>(v);
  }
  const char* ep = std::getenv("S3_TEST_ENDPOINT");
  if (!ep) {
    std::fprintf(stderr, "S3_TEST_ENDPOINT is not set (run under scripts/with-services.sh)\n");
    return 2;
  }
  ClientConfig cfg;
  cfg.region = std::getenv("S3_TEST_REGION") ? std::getenv("S3_TEST_REGION") : "us-east-1";
  cfg.endpoint_url = ep;
  // Path style keeps the bucket in the URL path, so a local endpoint needs no host name per
  // bucket.
  cfg.force_path_style = true;
  cfg.transport.allow_http = true;
  cfg.credentials = static_credentials({std::getenv("S3_TEST_ACCESS_KEY"),
                                        SecretString(std::getenv("S3_TEST_SECRET_KEY")),
                                        std::nullopt, std::nullopt});
  auto created = S3Client::create(cfg);
  if (!created) die("client", created.error());
  auto c = *created;
  // The process id keeps the buckets of runs on the same machine apart.
  std::string bucket = "ostrel-bench-" + std::to_string(getpid());
  if (auto r = c->create_bucket({bucket, std::nullopt}, {}); !r) die("create bucket", r.error());

  // Small objects.
  std::string payload(1024, 'x');
  double t0 = now_s();
  parallel(threads, small, [&](int i) {
    auto r = c->put_object(
        {.bucket = bucket, .key = "small/" + std::to_string(i), .body = memory_body(payload)}, {});
    if (!r) die("put", r.error());
  });
  // One reading ends the PUT phase and starts the GET phase.
  double t1 = now_s();
  parallel(threads, small, [&](int i) {
    auto r = c->get_object({.bucket = bucket, .key = "small/" + std::to_string(i)}, {});
    if (!r) die("get", r.error());
    // The body arrives in chunks and is read to its end, marked by an empty result, so the GET
    // rate covers the transfer and not just the response headers.
    while (true) {
      auto ch = (*r)->next({});
      if (!ch) die("get body", ch.error());
      if (!*ch) break;
    }
  });
  double t2 = now_s();
  std::printf("small objects (1 KiB, %d threads): PUT %.1f req/s, GET %.1f req/s\n", threads,
              small / (t1 - t0), small / (t2 - t1));

  // Large file.
  std::uint64_t size = size_mib << 20, part = part_mib << 20;
  fs::path dir = fs::temp_directory_path() / ("ostrel-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path src = dir / "src.bin", dst = dir / "dst.bin";
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The fixed seed gives the same file content on each run.
    std::mt19937_64 rng(1);
    // 1 << 17 words of 8 bytes make a 1 MiB buffer, refilled before each write.
    std::vector<std::uint64_t> buf(1 << 17);
    for (std::uint64_t done = 0; done < size;) {
      for (auto& w : buf) w = rng();
      // The last write is cut to what is left, so the file gets exactly `size` bytes.
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() * 8, size - done));
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) return 1;
      done += n;
    }
    ::close(fd);
  }
  // Rounds up so that a shorter last part covers the remainder: 40 MiB in 16 MiB parts gives 3
  // parts, the last of 8 MiB.
  int nparts = static_cast<int>((size + part - 1) / part);
  auto up = c->create_multipart_upload({.bucket = bucket, .key = "large.bin"}, {});
  if (!up) die("create upload", up.error());
  // Sized up front so that each worker fills only its own element without a lock, and the list is
  // in part order whatever order the uploads finish in.
  std::vector<CompletedPart> parts(static_cast<std::size_t>(nparts));
  // The counters start after the source file is written, so making the data is not charged to the
  // upload. Completing the upload is inside the measured span.
  double c0 = cpu_seconds();
  t0 = now_s();
  parallel(parts_in_flight, nparts, [&](int i) {
    // The index is widened before the multiplication, so offsets beyond the range of int come out
    // right.
    std::uint64_t off = static_cast<std::uint64_t>(i) * part;
    auto body = file_body(src, off, std::min(part, size - off));
    if (!body) die("body", body.error());
    // S3 numbers parts from 1, while the index starts at 0.
    auto r = c->upload_part({bucket, "large.bin", *up->upload_id, i + 1, *body}, {});
    if (!r) die("upload part", r.error());
    // The ETag of each part has to be kept, since completing the upload names every part by number
    // and ETag.
    parts[static_cast<std::size_t>(i)] = {.part_number = i + 1, .etag = r->etag};
  });
  if (auto r = c->complete_multipart_upload({bucket, "large.bin", *up->upload_id, parts}, {}); !r)
    die("complete", r.error());
  t1 = now_s();
  double c1 = cpu_seconds();
  double gib = static_cast<double>(size) / (1u << 30);
  std::printf(
      "multipart upload %llu MiB (%llu MiB parts, %d in flight): %.1f MiB/s, %.2f CPU s/GiB\n",
      static_cast<unsigned long long>(size_mib), static_cast<unsigned long long>(part_mib),
      parts_in_flight, static_cast<double>(size_mib) / (t1 - t0), (c1 - c0) / gib);

  // All workers share this descriptor. pwrite takes its own offset and leaves the file position
  // alone, so parts can be written in any order.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  c0 = cpu_seconds();
  t0 = now_s();
  parallel(parts_in_flight, nparts, [&](int i) {
    // A byte range includes both ends, hence the - 1. For 40 MiB in 16 MiB parts, the last part
    // starts at 33554432 and ends at 41943039.
    std::uint64_t off = static_cast<std::uint64_t>(i) * part, last = std::min(size, off + part) - 1;
    auto r = c->get_object({.bucket = bucket,
                            .key = "large.bin",
                            .range = "bytes=" + std::to_string(off) + "-" + std::to_string(last)},
                           {});
    if (!r) die("get part", r.error());
    // Each worker tracks its own write position, moved on by the size of each chunk received.
    std::uint64_t pos = off;
    while (true) {
      auto ch = (*r)->next({});
      if (!ch) die("get body", ch.error());
      if (!*ch) break;
      if (::pwrite(out, (*ch)->data(), (*ch)->size(), static_cast<off_t>(pos)) !=
          static_cast<ssize_t>((*ch)->size()))
        std::exit(1);
      pos += (*ch)->size();
    }
  });
  ::close(out);
  t1 = now_s();
  c1 = cpu_seconds();
  std::printf("ranged download %llu MiB (%d in flight): %.1f MiB/s, %.2f CPU s/GiB\n",
              static_cast<unsigned long long>(size_mib), parts_in_flight,
              static_cast<double>(size_mib) / (t1 - t0), (c1 - c0) / gib);
  // The size is compared first, so cmp runs only on files of equal length; its exit status 0 means
  // equal content.
  bool same = fs::file_size(dst) == size &&
              std::system(("cmp -s " + src.string() + " " + dst.string()).c_str()) == 0;
  std::printf("download matches upload: %s\n", same ? "yes" : "NO");
  std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);

  // Clean up.
  fs::remove_all(dir);
  (void)c->delete_object({.bucket = bucket, .key = "large.bin"}, {});
  // S3 accepts at most 1000 keys in one delete request, so 2500 objects go in batches of 1000,
  // 1000 and 500. The objects must go before the bucket, which S3 deletes only when empty. The
  // results are ignored, so a failed clean-up does not change the exit status.
  for (int i = 0; i < small; i += 1000) {
    DeleteObjectsRequest d{.bucket = bucket, .quiet = true};
    for (int k = i; k < std::min(small, i + 1000); ++k)
      d.objects.push_back({"small/" + std::to_string(k), std::nullopt});
    (void)c->delete_objects(d, {});
  }
  (void)c->delete_bucket(bucket, {});
  // A mismatch gives status 1, so a calling script can detect it without reading the output.
  return same ? 0 : 1;
}
