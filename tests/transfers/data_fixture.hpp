// Helpers of the transfer data-path tests: temporary folders, file contents, the real test
// server's buckets, awscli as the reference client, and a recording backoff.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aws/access_fixture.hpp"
#include "aws/client.hpp"
#include "core/error.hpp"
#include "transfers/multipart.hpp"

namespace ostrel::test {

using transfers::RetryDelay;

using storage::TransferSettings;

using core::ErrorCode;

namespace fs = std::filesystem;

// Owns one folder from mkdtemp until destruction, which removes the whole tree, so files left by a
// failed test go too. Pass it by reference: a copy would hold the same path, and the first one
// destroyed would remove the folder under the other.
class DataTempDir {
 public:
  DataTempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "ostrel-data-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~DataTempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The same n and seed give the same bytes. The sequence relies on unsigned wraparound at 2^32 and
// takes the top byte of each step, because the low bits of such a generator repeat after a short
// period. Seed 0 starts at x = 1, steps to 1103527590, and its top byte, 65, gives 'A'.
inline std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline void write_bytes(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Captures standard output only, so a command that wants its errors included adds 2>&1. The number
// appended on failure is the wait status from pclose: on Linux an exit code of 1 shows as 256.
inline std::string shell_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (rc != 0) out += "\n[exit " + std::to_string(rc) + "]";
  return out;
}

// Every wait the code under test asked for, and a short real wait instead.
struct RecordedDelays {
  std::mutex m;
  std::vector<std::pair<ErrorCode, std::uint32_t>> calls;
  std::function<void()> on_wait;  // runs inside the wait (tests change files here)

  // The callable keeps a pointer to this object, which must outlive the code that waits through
  // it.
  RetryDelay delay() {
    return [this](ErrorCode code, std::uint32_t attempt) {
      {
        // The lock covers the append only. It is released before on_wait runs, so a slow hook does
        // not hold up other threads that record their waits.
        std::lock_guard lock(m);
        calls.emplace_back(code, attempt);
      }
      if (on_wait) on_wait();
      return std::chrono::nanoseconds(std::chrono::milliseconds(1));
    };
  }
};

// A bucket of its own on the real S3 test server (skips the test when the services are not up).
class RealBucket {
 public:
  // False means either that no server is configured, or that the bucket could not be made, which
  // is also recorded as a test failure. The random suffix keeps runs sharing a server apart.
  bool open(const char* stem) {
    auto s = real_server();
    if (!s) return false;
    server_ = *s;
    handle_ = real_handle(*s);
    std::random_device rd;
    bucket_ = std::string(stem) + "-" + std::to_string(rd() % 100000000);
    auto made = handle_.client->create_bucket({bucket_, std::nullopt}, {});
    EXPECT_TRUE(made) << made.error().display();
    return made.has_value();
  }
  const aws::S3Handle& handle() const { return handle_; }
  const std::string& name() const { return bucket_; }

  // awscli against the test server; the exit status is appended when it fails. A missing awscli
  // fails the test loudly.
  std::string aws(const std::string& args) const {
    if (shell_output("command -v aws").empty()) {
      ADD_FAILURE() << "awscli (aws) is not installed: the reference client is required";
      return "[no aws]";
    }
    // Dropping AWS_PROFILE and pointing both configuration files at /dev/null keeps the
    // developer's own awscli set-up out of the result. The arguments are pasted into a shell
    // command, so the caller quotes paths and keys.
    return shell_output("env -u AWS_PROFILE AWS_ACCESS_KEY_ID='" + server_.access_key + "' AWS_SECRET_ACCESS_KEY='" +
                        server_.secret_key + "' AWS_DEFAULT_REGION=" + server_.region +
                        " AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null aws --endpoint-url " +
                        server_.endpoint + " " + args + " 2>&1");
  }

  // Failures come back as bracketed text, so a comparison with the expected content fails and
  // shows why. An empty optional from next() marks the end of the body.
  std::string get(const std::string& key) const {
    auto body = handle_.client->get_object({bucket_, key, std::nullopt, std::nullopt, std::nullopt}, {});
    if (!body) return "[get failed: " + body.error().display() + "]";
    std::string out;
    for (;;) {
      auto chunk = (*body)->next({});
      if (!chunk) return "[stream failed]";
      if (!*chunk) break;
      out.append(**chunk);
    }
    return out;
  }
  void put(const std::string& key, std::string data) const {
    s3::PutObjectRequest p;
    p.bucket = bucket_;
    p.key = key;
    p.body = s3::memory_body(std::move(data));
    auto r = handle_.client->put_object(p, {});
    ASSERT_TRUE(r) << r.error().display();
  }
  // Any failed HeadObject counts as absent, not just a missing key.
  bool exists(const std::string& key) const {
    return handle_.client->head_object({bucket_, key, false, std::nullopt}, {}).has_value();
  }
  std::size_t open_uploads() const {
    auto r = handle_.client->list_multipart_uploads({bucket_, std::nullopt, std::nullopt}, {});
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->uploads.size() : 0;
  }

 private:
  RealServer server_;
  aws::S3Handle handle_;
  std::string bucket_;
};

// S3 takes no part below 5 MiB except the last, so this is the smallest part size that still
// exercises multipart transfers.
inline TransferSettings small_part_settings(std::uint32_t threshold_mib = 5, std::uint32_t part_concurrency = 3) {
  TransferSettings s;
  s.multipart_threshold_mib = threshold_mib;
  s.part_size_mib = 5;
  s.part_concurrency = part_concurrency;
  return s;
}

}  // namespace ostrel::test
