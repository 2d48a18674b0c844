// Server-side copy against the real S3 test server (skipped when S3_TEST_ENDPOINT is not set).
#include "aws/copy.hpp"

#include <random>

#include <gtest/gtest.h>

#include "access_fixture.hpp"

namespace ostrel::aws {

using core::ErrorCode;

namespace {

// Appends a random number below 100000000, so repeated runs against the same server do not meet
// each other's buckets.
std::string unique_bucket(const char* stem) {
  std::random_device rd;
  return std::string(stem) + "-" + std::to_string(rd() % 100000000);
}

class CopyRealServer : public ::testing::Test {
 protected:
  // Gives each test a new bucket, which lets open_uploads() expect exactly 0. A skip or a failed
  // ASSERT here keeps the test body from running, so the tests can rely on handle_ and bucket_.
  void SetUp() override {
    auto s = test::real_server();
    if (!s) GTEST_SKIP() << "S3_TEST_ENDPOINT not set";
    handle_ = test::real_handle(*s);
    ASSERT_TRUE(handle_.client);
    bucket_ = unique_bucket("copy");
    auto made = handle_.client->create_bucket({bucket_, std::nullopt}, {});
    ASSERT_TRUE(made) << made.error().display();
  }

  void put(const std::string& key, std::string data, s3::ContentHeaders content = {},
           std::map<std::string, std::string> meta = {}) {
    s3::PutObjectRequest p;
    p.bucket = bucket_;
    p.key = key;
    p.body = s3::memory_body(std::move(data));
    p.content = std::move(content);
    p.metadata = std::move(meta);
    auto r = handle_.client->put_object(p, {});
    ASSERT_TRUE(r) << r.error().display();
  }

  // Reads the whole body chunk by chunk. An empty optional marks the end; an error also stops the
  // loop, but the EXPECT before it has then recorded a failure. A failed request gives an empty
  // text.
  std::string get(const std::string& key) {
    auto body = handle_.client->get_object({bucket_, key, std::nullopt, std::nullopt, std::nullopt}, {});
    EXPECT_TRUE(body) << body.error().display();
    if (!body) return {};
    std::string out;
    for (;;) {
      auto chunk = (*body)->next({});
      EXPECT_TRUE(chunk) << chunk.error().display();
      if (!chunk || !*chunk) break;
      out.append(**chunk);
    }
    return out;
  }

  // Counts uploads begun in the bucket but neither completed nor aborted. The 0 returned on an
  // error cannot pass unnoticed, because the EXPECT has already failed.
  std::size_t open_uploads() {
    auto r = handle_.client->list_multipart_uploads({bucket_, std::nullopt, std::nullopt}, {});
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->uploads.size() : 0;
  }

  // Source and destination share the client and the bucket. The part size of 5 MiB is the smallest
  // S3 accepts for any part but the last.
  CopyRequest request(const std::string& src, const std::string& dst) {
    CopyRequest r;
    r.source = {handle_, bucket_, src};
    r.destination = {handle_, bucket_, dst};
    r.partSize = 5 * 1048576;
    r.partConcurrency = 2;
    return r;
  }

  S3Handle handle_;
  std::string bucket_;
};

// Gives the same bytes on every run, so swapped or repeated parts show up as a difference, which a
// constant fill would hide. The top byte is taken because the low bits of such a generator repeat
// quickly; the unsigned overflow is intended.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(CopyRealServer, SingleCopyKeepsMetadataAndReplaceKeepsExpires) {
  s3::ContentHeaders content;
  content.content_type = "text/plain";
  content.expires = "Wed, 21 Oct 2037 07:28:00 GMT";
  // The key holds a slash, a space and a plus, so the copy succeeds only if the source name is
  // encoded correctly in the request.
  put("dir/a b+c.txt", "hello", content, {{"color", "blue"}});

  auto copied = copy_object_server_side(request("dir/a b+c.txt", "copy.txt"));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->size, 5);
  auto d = describe_object(handle_, bucket_, "copy.txt");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->content_type, "text/plain");
  EXPECT_EQ(d->metadata, (std::map<std::string, std::string>{{"color", "blue"}}));
  EXPECT_EQ(get("copy.txt"), "hello");

  // Editing metadata in place: the new set replaces the old one, Expires stays.
  CopyRequest edit = request("copy.txt", "copy.txt");
  // Source and destination are the same object, which S3 accepts only when something such as the
  // metadata is replaced. "color" must be gone afterwards, as the new set is not merged into the
  // old one.
  edit.update = MetadataUpdate{"application/json", "no-cache", std::nullopt, std::nullopt, std::nullopt, {{"shape", "round"}}};
  auto edited = copy_object_server_side(edit);
  ASSERT_TRUE(edited) << edited.error();
  auto e = describe_object(handle_, bucket_, "copy.txt");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->content_type, "application/json");
  EXPECT_EQ(e->cache_control, "no-cache");
  EXPECT_EQ(e->metadata, (std::map<std::string, std::string>{{"shape", "round"}}));
  ASSERT_TRUE(e->expires);
  EXPECT_NE(e->expires->find("2037"), std::string::npos) << *e->expires;
}

TEST_F(CopyRealServer, MissingSourceIsNoSuchKey) {
  auto missing = copy_object_server_side(request("nope", "x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NoSuchKey);
}

TEST_F(CopyRealServer, MultipartCopyThroughALowerThreshold) {
  // With 5 MiB parts this makes two full parts and a last one of 1 MiB and 17 bytes, three in all.
  // The odd 17 bytes catch a wrong end of the last range.
  const std::string data = pattern(11 * 1048576 + 17);
  put("big.bin", data, {}, {{"kind", "blob"}});
  CopyRequest r = request("big.bin", "big-copy.bin");
  // 1 MiB is far below the size of the object, so the copy has to go by parts.
  r.singleCopyLimit = 1048576;
  std::vector<std::uint64_t> seen;
  r.progress = [&](std::uint64_t n) { seen.push_back(n); };
  auto out = copy_object_server_side(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->size, static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(out->etag);
  // The ETag of a multipart object ends in the number of its parts, here 3.
  EXPECT_NE(out->etag->find("-3"), std::string::npos) << *out->etag;
  ASSERT_EQ(seen.size(), 3u);
  // Progress is reported once per part as a running total, so the last value equals the full size.
  EXPECT_EQ(seen.back(), data.size());
  auto d = describe_object(handle_, bucket_, "big-copy.bin");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->metadata, (std::map<std::string, std::string>{{"kind", "blob"}}));
  EXPECT_TRUE(d->etagIsMultipart);
  const std::string back = get("big-copy.bin");
  EXPECT_EQ(back.size(), data.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(back == data) << "copied bytes differ";
  EXPECT_EQ(open_uploads(), 0u);
}

// A source uploaded in parts, copied in parts and in one request. This server refuses the copy's
// condition on the ETag of such a source although nothing changed it: the copy is made anyway.
TEST_F(CopyRealServer, AnUnchangedSourceUploadedInPartsIsCopied) {
  const std::string data = pattern(11 * 1048576);
  // Parts of 6 MiB give the source two parts, 6 and 5 MiB. The copy cuts at 5 MiB, so its
  // boundaries differ from those of the source.
  test::put_in_parts(handle_, bucket_, "parts.bin", data, 6 * 1048576);
  for (const std::uint64_t limit : {std::uint64_t{1048576}, kSingleCopyLimit}) {
    SCOPED_TRACE(limit);
    CopyRequest r = request("parts.bin", "parts-copy.bin");
    r.singleCopyLimit = limit;
    auto out = copy_object_server_side(r);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->size, static_cast<std::int64_t>(data.size()));
    EXPECT_TRUE(get("parts-copy.bin") == data) << "copied bytes differ";
    EXPECT_TRUE(get("parts.bin") == data) << "the source changed";
    EXPECT_EQ(open_uploads(), 0u);
  }
}

TEST_F(CopyRealServer, CancellingMidCopyLeavesNoUploadBehind) {
  // 16 MiB make four parts of 5, 5, 5 and 1 MiB, so work remains when the first part is done.
  put("big.bin", pattern(16 * 1048576));
  CopyRequest r = request("big.bin", "never.bin");
  r.singleCopyLimit = 1048576;
  r.partConcurrency = 1;
  // The copy of the token acts on the same cancellation as r.cancel, so the callback can stop the
  // running copy. With one part at a time, it fires before the later parts are finished.
  CancelToken token = r.cancel;
  r.progress = [token](std::uint64_t) { token.cancel(); };  // after the first part
  auto out = copy_object_server_side(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Cancelled);
  // A cancelled copy must abort its upload, or the finished part would stay stored on the server.
  EXPECT_EQ(open_uploads(), 0u);
  auto gone = object_exists(handle_, bucket_, "never.bin");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace ostrel::aws
