// Helpers of the S3 access-layer tests: handles on the scripted server or the real test server.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aws/client.hpp"
#include "platform/s3/client.hpp"
#include "platform/s3/sigv4.hpp"

namespace ostrel::test {

// A client for a path-style http endpoint with static keys and a single attempt; `adjust` may
// change the rest of its configuration (time limits) before it is built.
inline std::shared_ptr<const s3::S3Client> make_test_client(const std::string& endpoint, const std::string& access_key,
                                                            const std::string& secret, const std::string& region,
                                                            unsigned attempts = 1,
                                                            const std::function<void(s3::ClientConfig&)>& adjust = {}) {
  s3::ClientConfig cfg;
  cfg.region = region;
  cfg.endpoint_url = endpoint;
  cfg.force_path_style = true;
  cfg.request_checksum = s3::ChecksumMode::when_required;
  cfg.response_checksum = s3::ChecksumMode::when_required;
  cfg.max_attempts = attempts;
  cfg.initial_backoff = std::chrono::milliseconds(1);
  cfg.max_backoff = std::chrono::milliseconds(5);
  cfg.transport.allow_http = true;
  cfg.transport.connect_timeout = std::chrono::seconds(5);
  s3::Credentials c;
  c.access_key_id = access_key;
  c.secret_access_key = SecretString(secret);
  cfg.credentials = s3::static_credentials(std::move(c));
  if (adjust) adjust(cfg);
  auto client = s3::S3Client::create(std::move(cfg));
  if (!client) return nullptr;
  return *client;
}

inline aws::S3Handle scripted_handle(const std::string& endpoint, const std::string& region = "us-east-1") {
  return aws::S3Handle{region, make_test_client(endpoint, "AKIDTESTTESTTEST", "secret", region), nullptr};
}

// The real S3 test server's settings, when the services run.
struct RealServer {
  std::string endpoint, access_key, secret_key, region;
};
inline std::optional<RealServer> real_server() {
  const char* ep = std::getenv("S3_TEST_ENDPOINT");
  const char* ak = std::getenv("S3_TEST_ACCESS_KEY");
  const char* sk = std::getenv("S3_TEST_SECRET_KEY");
  const char* rg = std::getenv("S3_TEST_REGION");
  if (!ep || !*ep || !ak || !sk) return std::nullopt;
  return RealServer{ep, ak, sk, rg && *rg ? rg : "us-east-1"};
}

inline aws::S3Handle real_handle(const RealServer& s) {
  return aws::S3Handle{s.region, make_test_client(s.endpoint, s.access_key, s.secret_key, s.region, 3), nullptr};
}

// Uploads `data` in parts of `part` bytes (the last one shorter), so the object's ETag is a
// multipart one ("<md5>-N").
inline void put_in_parts(const aws::S3Handle& h, const std::string& bucket, const std::string& key,
                         const std::string& data, std::size_t part) {
  auto opened = h.client->create_multipart_upload({.bucket = bucket, .key = key}, {});
  ASSERT_TRUE(opened && opened->upload_id) << (opened ? "no upload id" : opened.error().display());
  std::vector<s3::CompletedPart> parts;
  for (std::size_t from = 0, n = 1; from < data.size(); from += part, ++n) {
    const int number = static_cast<int>(n);
    auto r = h.client->upload_part({.bucket = bucket, .key = key, .upload_id = *opened->upload_id,
                                    .part_number = number, .body = s3::memory_body(data.substr(from, part))},
                                   {});
    ASSERT_TRUE(r) << r.error().display();
    parts.push_back({.part_number = number, .etag = r->etag});
  }
  auto done = h.client->complete_multipart_upload({bucket, key, *opened->upload_id, parts}, {});
  ASSERT_TRUE(done) << done.error().display();
}

}  // namespace ostrel::test
