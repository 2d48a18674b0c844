// The S3 client against real servers on loopback: the S3 test server (S3_TEST_*) and moto
// (MOTO_ENDPOINT). Each case skips when its server's variables are absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/s3/client.hpp"
#include "support/temp_dir.hpp"

using namespace ostrel;
using namespace ostrel::s3;
namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so exporting MOTO_ENDPOINT="" skips the moto cases rather
// than building a client with an empty endpoint.
std::optional<std::string> env(const char* n) {
  const char* v = std::getenv(n);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The generator is static and seeded once per process, so names differ between runs and between
// cases sharing one server. The mask keeps 32 bits, printed as eight lower-case hex digits: the
// value 42 with prefix "moto" gives "moto-0000002a", which is legal as a bucket name.
std::string unique_name(std::string_view prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(rng() & 0xffffffffULL));
  return std::string(prefix) + "-" + buf;
}

// The same seed gives the same bytes on every run, so a failed comparison can be reproduced. Only
// the low eight bits of each draw are kept, and the result contains zero bytes, so it must be
// handled by length and not as a C string.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Drains the body chunk by chunk. next() has three outcomes: an error, which fails the expectation
// and ends the loop, an empty optional, which marks the end, or a chunk to append. After an error
// the caller gets the bytes read so far, so its own comparison usually fails too.
std::string read_all(ObjectBody& b) {
  std::string out;
  for (;;) {
    auto c = b.next({});
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    if (!c || !*c) break;
    out.append(**c);
  }
  return out;
}

// Runs the command through the shell and captures standard output only; a caller that wants error
// text must redirect it with 2>&1. A failing command leaves a marker after its output, which makes
// an exact comparison in a test fail. The number is the raw status from pclose, so exit code 1
// shows as 256 on Linux.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) out += "\n[exit " + std::to_string(rc) + "]";
  return out;
}

// A file that can't be opened reads as an empty string, so a download that never happened shows up
// as a content mismatch in the caller.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Ties a scratch directory to the scope of a test. Failed ASSERT macros return from the test body,
// and the destructor still removes the directory on that path.
class TempDir {
 public:
  TempDir() {
    path_ = ostrel::testing::make_temp_dir("s3test");
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs against the S3 test server ("s3") and against moto ("moto").
class S3Live : public ::testing::TestWithParam<std::string> {
 protected:
  bool moto() const { return GetParam() == "moto"; }
  // Chooses the endpoint and credentials by parameter, then gives every case its own new bucket,
  // so cases can assert exact listings. GTEST_SKIP returns from here before client_ is set, and
  // the test body is then not run.
  void SetUp() override {
    if (moto()) {
      endpoint_ = env("MOTO_ENDPOINT");
      if (!endpoint_)
        GTEST_SKIP() << "MOTO_ENDPOINT is not set (run under scripts/with-services.sh)";
      // The aws() helper reads these same members, so the command line tool and the client work
      // with identical credentials and region.
      access_ = secret_ = "testing";
      region_ = "us-east-1";
    } else {
      endpoint_ = env("S3_TEST_ENDPOINT");
      if (!endpoint_)
        GTEST_SKIP() << "S3_TEST_ENDPOINT is not set (run under scripts/with-services.sh)";
      access_ = env("S3_TEST_ACCESS_KEY").value_or("");
      secret_ = env("S3_TEST_SECRET_KEY").value_or("");
      region_ = env("S3_TEST_REGION").value_or("us-east-1");
    }
    client_ = make(secret_);
    bucket_ = unique_name("ostrel-s3");
    auto r = client_->create_bucket({bucket_, std::nullopt}, {});
    ASSERT_TRUE(r) << r.error().display();
  }
  // Runs even when SetUp skipped, hence the null check. Objects and open uploads go first because
  // S3 refuses to delete a bucket that still holds objects. Results are discarded: a cleanup
  // failure doesn't fail the case.
  void TearDown() override {
    if (!client_) return;
    // Empty and delete the bucket.
    for (int round = 0; round < 20; ++round) {
      auto l = client_->list_objects_v2({.bucket = bucket_}, {});
      if (!l || l->contents.empty()) break;
      DeleteObjectsRequest d{.bucket = bucket_, .quiet = true};
      for (auto& o : l->contents) d.objects.push_back({*o.key, std::nullopt});
      (void)client_->delete_objects(d, {});
    }
    // Unfinished multipart uploads don't appear in an object listing, so they are looked up and
    // aborted separately. A case that stops between create and complete leaves one behind.
    auto ups = client_->list_multipart_uploads({.bucket = bucket_}, {});
    if (ups)
      for (auto& u : ups->uploads)
        (void)client_->abort_multipart_upload({bucket_, *u.key, *u.upload_id}, {});
    (void)client_->delete_bucket(bucket_, {});
  }

  // Takes the secret as an argument so that a case can build a second client that differs from
  // client_ only in its signing key. It reads endpoint_, region_ and access_, which must be set
  // first.
  std::shared_ptr<S3Client> make(const std::string& secret, bool path_style = true) {
    ClientConfig cfg;
    cfg.region = region_;
    cfg.endpoint_url = *endpoint_;
    // Path style puts the bucket name in the URL path instead of the host name, so a loopback
    // endpoint needs no DNS entry for each bucket.
    cfg.force_path_style = path_style;
    cfg.transport.allow_http = true;
    cfg.credentials =
        static_credentials({access_, SecretString(secret), std::nullopt, std::nullopt});
    auto c = S3Client::create(cfg);
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }

  // Runs the aws tool with only the settings of this fixture: the profile variable is removed and
  // both config files point at /dev/null, so the settings of whoever runs the tests can't change
  // the result. The arguments go to the shell as they are, so callers must quote names with
  // spaces. Error output is merged in so that it can be shown when an expectation fails.
  std::string aws(const std::string& args) {
    std::string cmd =
        "env -u AWS_PROFILE AWS_ACCESS_KEY_ID='" + access_ + "' AWS_SECRET_ACCESS_KEY='" + secret_ +
        "' AWS_DEFAULT_REGION=" + region_ +
        " AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null aws --endpoint-url " +
        *endpoint_ + " " + args + " 2>&1";
    return run(cmd);
  }

  std::optional<std::string> endpoint_;
  std::string access_, secret_, region_, bucket_;
  std::shared_ptr<S3Client> client_;
};

// Each key is meant to break a careless step in encoding, signing or XML handling.
// "percent%20literal" must not come back with a space, "dots/../kept" and "a//double" must not be
// normalised as paths, and "?" and "#" must not end the URL path. The keys must stay distinct,
// since their number is compared with the listing, and "plain.txt" and the punctuation key are
// used again by name below.
const std::vector<std::string> kKeys = {"plain.txt",         "with space.txt",   "plus+sign",
                                        "percent%20literal", "a//double",        "dots/../kept",
                                        "trailing/",         " leading space",   "?#&=~*'!(),;:@$",
                                        "unicodé/日本/😀",    "deep/a/b/c/d.bin", "tilde~and-dash_"};

TEST_P(S3Live, BucketProperties) {
  auto h = client_->head_bucket(bucket_, {});
  ASSERT_TRUE(h) << h.error().display();
  auto loc = client_->get_bucket_location(bucket_, {});
  ASSERT_TRUE(loc) << loc.error().display();
  // S3 reports no location constraint for us-east-1, so an absent value and the explicit name are
  // both accepted.
  EXPECT_TRUE(!loc->location_constraint || *loc->location_constraint == "us-east-1");
  auto v = client_->get_bucket_versioning(bucket_, {});
  ASSERT_TRUE(v) << v.error().display();
  // Versioning was never configured on this new bucket, so the reply has no status at all, which
  // is different from "Suspended".
  EXPECT_FALSE(v->status);
  auto list = client_->list_buckets({}, {});
  ASSERT_TRUE(list) << list.error().display();
  bool found = false;
  // The server may hold buckets from other cases or runs, so this looks for the one name and
  // doesn't compare the whole list.
  for (auto& b : list->buckets) found |= b.name == bucket_;
  EXPECT_TRUE(found);
  if (!moto()) {
    // Not implemented by the test server: a service failure with its code.
    auto enc = client_->get_bucket_encryption(bucket_, {});
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().kind, FailureKind::service);
    EXPECT_EQ(enc.error().code, "NotImplemented");
  }

  auto missing = client_->head_bucket(unique_name("missing"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FailureKind::service);
  EXPECT_EQ(missing.error().status, 404);
  if (!moto()) {  // moto accepts a repeated create in us-east-1, as S3 once did
    auto again = client_->create_bucket({bucket_, std::nullopt}, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "BucketAlreadyOwnedByYou");
  }
}

TEST_P(S3Live, SpecialKeysRoundTrip) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const auto& key = kKeys[i];
    PutObjectRequest p{.bucket = bucket_, .key = key, .body = memory_body("body of " + key)};
    p.content.content_type = "text/plain";
    p.metadata["color"] = "blue";
    auto put = client_->put_object(p, {});
    ASSERT_TRUE(put) << key << ": " << put.error().display();
    EXPECT_TRUE(put->etag);
    auto head = client_->head_object({.bucket = bucket_, .key = key, .checksum_mode = true}, {});
    ASSERT_TRUE(head) << key << ": " << head.error().display();
    // "body of " is 8 bytes and key.size() counts bytes, not characters, so the sum also holds for
    // the key with Japanese text and an emoji. For "plain.txt" it is 8 + 9 = 17.
    EXPECT_EQ(head->content_length, static_cast<std::int64_t>(8 + key.size()));
    EXPECT_EQ(head->content_type, "text/plain");
    EXPECT_EQ(head->metadata["color"], "blue");
    auto get = client_->get_object({.bucket = bucket_, .key = key}, {});
    ASSERT_TRUE(get) << key << ": " << get.error().display();
    EXPECT_EQ(read_all(**get), "body of " + key);
  }
  auto list = client_->list_objects_v2({.bucket = bucket_, .prefix = ""}, {});
  ASSERT_TRUE(list) << list.error().display();
  // Comparing as sets leaves out the server's sort order, while still requiring every key to come
  // back byte for byte.
  std::set<std::string> listed;
  for (auto& o : list->contents) listed.insert(*o.key);
  EXPECT_EQ(listed, std::set<std::string>(kKeys.begin(), kKeys.end()));
  EXPECT_EQ(list->key_count, static_cast<int>(kKeys.size()));

  // Copy from a special key, replacing metadata.
  CopyObjectRequest cp{.bucket = bucket_,
                       .key = "copy of special",
                       .source_bucket = bucket_,
                       .source_key = "?#&=~*'!(),;:@$"};
  // With REPLACE the copy takes its metadata and content type from this request. Under S3's
  // default, COPY, it would keep the source's "color" and "text/plain", and the checks below would
  // fail.
  cp.metadata_directive = "REPLACE";
  cp.metadata["new"] = "yes";
  cp.content.content_type = "application/x-test";
  cp.tagging_directive = "COPY";
  auto copied = client_->copy_object(cp, {});
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_TRUE(copied->etag);
  auto head = client_->head_object({.bucket = bucket_, .key = "copy of special"}, {});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->metadata["new"], "yes");
  EXPECT_EQ(head->content_type, "application/x-test");

  // The tagging directive was COPY and the source was stored without tags, so an empty set is the
  // expected result.
  auto tags = client_->get_object_tagging(bucket_, "copy of special", {});
  ASSERT_TRUE(tags) << tags.error().display();
  EXPECT_TRUE(tags->tags.empty());

  // Batch delete every key (XML-escaped), not quiet: each reported deleted.
  DeleteObjectsRequest d{.bucket = bucket_};
  for (auto& k : kKeys) d.objects.push_back({k, std::nullopt});
  auto del = client_->delete_objects(d, {});
  ASSERT_TRUE(del) << del.error().display();
  // The request isn't quiet, so the reply names each deleted key. A key damaged by XML escaping
  // could otherwise pass unnoticed, because S3 also reports success when deleting a key that
  // doesn't exist.
  EXPECT_EQ(del->deleted.size(), kKeys.size());
  EXPECT_TRUE(del->errors.empty());
  auto gone = client_->head_object({.bucket = bucket_, .key = "plain.txt"}, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, FailureKind::service);
  // A reply to HEAD has no body and so no XML error document, which is why the code here is the
  // general "NotFound", while the GET below reports the specific "NoSuchKey".
  EXPECT_EQ(gone.error().code, "NotFound");
  EXPECT_EQ(gone.error().status, 404);
  auto get_missing = client_->get_object({.bucket = bucket_, .key = "plain.txt"}, {});
  ASSERT_FALSE(get_missing);
  EXPECT_EQ(get_missing.error().code, "NoSuchKey");
  // The copy isn't in kKeys, so the batch delete above left it in place.
  EXPECT_TRUE(client_->delete_object({.bucket = bucket_, .key = "copy of special"}, {}));
}

TEST_P(S3Live, ListingPagesAndPrefixes) {
  for (std::string k : {"a/1", "a/2", "b/1", "c", "d", "e"})
    ASSERT_TRUE(client_->put_object({.bucket = bucket_, .key = k, .body = memory_body(k)}, {}));
  // No body is set, so this stores an object of zero bytes; its length is checked at the end of
  // the case.
  ASSERT_TRUE(
      client_->put_object({.bucket = bucket_, .key = "folder/"}, {}));  // empty folder marker
  std::vector<std::string> keys;
  std::optional<std::string> token;
  int pages = 0;
  // Each reply's token is fed into the next request, and a missing token ends the loop. The bound
  // of 10 pages stops a server or client that keeps returning a token from looping for ever.
  do {
    auto l = client_->list_objects_v2(
        {.bucket = bucket_, .prefix = "", .max_keys = 2, .continuation_token = token}, {});
    ASSERT_TRUE(l) << l.error().display();
    for (auto& o : l->contents) keys.push_back(*o.key);
    token = l->next_continuation_token;
    ++pages;
  } while (token && pages < 10);
  // The comparison uses a vector, so order matters and a key repeated or lost at a page boundary
  // is caught.
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/2", "b/1", "c", "d", "e", "folder/"}));
  // Seven keys at two per page give pages of 2, 2, 2 and 1.
  EXPECT_EQ(pages, 4);
  auto d = client_->list_objects_v2({.bucket = bucket_, .prefix = "", .delimiter = "/"}, {});
  ASSERT_TRUE(d);
  // With "/" as delimiter, keys are grouped up to the first slash: "a/1" and "a/2" fold into "a/",
  // and the marker "folder/" becomes a prefix itself. Only "c", "d" and "e" remain as contents.
  EXPECT_EQ(d->common_prefixes, (std::vector<std::string>{"a/", "b/", "folder/"}));
  EXPECT_EQ(d->contents.size(), 3u);
  auto marker = client_->head_object({.bucket = bucket_, .key = "folder/"}, {});
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->content_length, 0);
}

TEST_P(S3Live, RangesAndConditions) {
  std::string data = random_bytes(100000, 7);
  ASSERT_TRUE(client_->put_object({.bucket = bucket_, .key = "r", .body = memory_body(data)}, {}));
  auto head = client_->head_object({.bucket = bucket_, .key = "r"}, {});
  ASSERT_TRUE(head);
  // The open-ended range asks for byte 40000 to the end, 60000 of the 100000 bytes, and the
  // condition passes because the ETag was just read from the same object. Status 206 shows that
  // the range was applied and the whole object wasn't sent.
  auto part = client_->get_object(
      {.bucket = bucket_, .key = "r", .range = "bytes=40000-", .if_match = head->etag}, {});
  ASSERT_TRUE(part) << part.error().display();
  EXPECT_EQ((*part)->status(), 206);
  EXPECT_EQ(read_all(**part), data.substr(40000));
  // The inner quotes are part of the value: an ETag in an If-Match header is a quoted string.
  auto changed = client_->get_object({.bucket = bucket_, .key = "r", .if_match = "\"0123\""}, {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().status, 412);
  EXPECT_EQ(changed.error().code, "PreconditionFailed");
  // Early stop: dropping the body mid-way releases the transfer; the client keeps working.
  {
    // The body goes out of scope at the closing brace after a single chunk, and the request after
    // the block shows that the client is still usable.
    auto big = client_->get_object({.bucket = bucket_, .key = "r"}, {});
    ASSERT_TRUE(big);
    auto first = (*big)->next({});
    ASSERT_TRUE(first && *first);
  }
  EXPECT_TRUE(client_->head_object({.bucket = bucket_, .key = "r"}, {}));
}

TEST_P(S3Live, MultipartUploadCopyAndAbort) {
  TempDir dir;
  // 11534459 bytes, chosen to need two full parts and a shorter third one.
  std::string data = random_bytes(11 * 1024 * 1024 + 123, 11);
  fs::path file = dir.path() / "big.bin";
  std::ofstream(file, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));

  auto up = client_->create_multipart_upload({.bucket = bucket_, .key = "big/ü file.bin"}, {});
  ASSERT_TRUE(up) << up.error().display();
  ASSERT_TRUE(up->upload_id);
  auto listed = client_->list_multipart_uploads({.bucket = bucket_}, {});
  ASSERT_TRUE(listed) << listed.error().display();
  // The bucket belongs to this case alone, so exactly one open upload is expected.
  ASSERT_EQ(listed->uploads.size(), 1u);
  EXPECT_EQ(listed->uploads[0].key, "big/ü file.bin");

  // 5 MiB is the smallest size S3 accepts for any part but the last.
  const std::uint64_t part = 5 * 1024 * 1024;
  // All part bodies share this one counter, so after the loop it must equal the file size exactly;
  // a byte counted twice or missed would show.
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<CompletedPart> parts;
  // The offsets are 0, 5242880 and 10485760, and the last length is 11534459 - 10485760 = 1048699.
  // Part numbers start at 1, hence i + 1, and the list is built in ascending order, as S3 requires
  // on completion.
  for (int i = 0; i * part < data.size(); ++i) {
    std::uint64_t off = i * part, len = std::min<std::uint64_t>(part, data.size() - off);
    auto body = file_body(file, off, len, progress);
    ASSERT_TRUE(body);
    auto r = client_->upload_part({bucket_, "big/ü file.bin", *up->upload_id, i + 1, *body}, {});
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->etag);
    parts.push_back({.part_number = i + 1, .etag = r->etag});
  }
  EXPECT_EQ(progress->load(), data.size());
  auto done =
      client_->complete_multipart_upload({bucket_, "big/ü file.bin", *up->upload_id, parts}, {});
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(done->etag);
  // S3 ends a multipart ETag with a dash and the number of parts, here three.
  EXPECT_NE(done->etag->find("-3"), std::string::npos);
  auto get = client_->get_object({.bucket = bucket_, .key = "big/ü file.bin"}, {});
  ASSERT_TRUE(get);
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing megabytes of
  // binary data.
  EXPECT_TRUE(read_all(**get) == data);

  // Copy it in parts with ranges (this server does not match If-Match against a multipart ETag).
  auto head = client_->head_object({.bucket = bucket_, .key = "big/ü file.bin"}, {});
  ASSERT_TRUE(head);
  auto cu = client_->create_multipart_upload({.bucket = bucket_, .key = "copy.bin"}, {});
  ASSERT_TRUE(cu && cu->upload_id);
  std::vector<CompletedPart> cparts;
  for (int i = 0; i * part < data.size(); ++i) {
    // HTTP ranges include their last byte, hence the - 1. The first part is bytes=0-5242879 and
    // the third is bytes=10485760-11534458.
    std::uint64_t first = i * part, last = std::min<std::uint64_t>(data.size(), first + part) - 1;
    auto r = client_->upload_part_copy(
        {.bucket = bucket_,
         .key = "copy.bin",
         .upload_id = *cu->upload_id,
         .part_number = i + 1,
         .source_bucket = bucket_,
         .source_key = "big/ü file.bin",
         .copy_source_range = "bytes=" + std::to_string(first) + "-" + std::to_string(last)},
        {});
    ASSERT_TRUE(r) << r.error().display();
    cparts.push_back({.part_number = i + 1, .etag = r->etag});
  }
  auto cdone =
      client_->complete_multipart_upload({bucket_, "copy.bin", *cu->upload_id, cparts}, {});
  ASSERT_TRUE(cdone) << cdone.error().display();
  auto cget = client_->get_object({.bucket = bucket_, .key = "copy.bin"}, {});
  ASSERT_TRUE(cget);
  EXPECT_TRUE(read_all(**cget) == data);

  // A copy part conditional on a stale ETag is refused.
  auto stale = client_->upload_part_copy({.bucket = bucket_,
                                          .key = "copy.bin",
                                          .upload_id = "nope",
                                          .part_number = 1,
                                          .source_bucket = bucket_,
                                          .source_key = "big/ü file.bin",
                                          .copy_source_if_match = "\"stale\""},
                                         {});
  EXPECT_FALSE(stale);

  // Abort an open upload: then it is gone.
  auto ab = client_->create_multipart_upload({.bucket = bucket_, .key = "aborted"}, {});
  ASSERT_TRUE(ab && ab->upload_id);
  ASSERT_TRUE(client_->abort_multipart_upload({bucket_, "aborted", *ab->upload_id}, {}));
  // A second abort of the same id must fail, which proves that the first one really removed the
  // upload.
  auto again = client_->abort_multipart_upload({bucket_, "aborted", *ab->upload_id}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "NoSuchUpload");
}

TEST_P(S3Live, PresignedUrlsWorkWithCurl) {
  TempDir dir;
  ASSERT_TRUE(client_->put_object(
      {.bucket = bucket_, .key = "shared file+1.txt", .body = memory_body("shared!")}, {}));
  auto get = client_->presign({.method = "GET",
                               .bucket = bucket_,
                               .key = "shared file+1.txt",
                               .expires_secs = 300,
                               .start = Clock::now()});
  ASSERT_TRUE(get) << get.error().display();
  // The single quotes keep the shell from treating "&" in the query string as a command separator.
  // With --fail an HTTP error makes curl exit non-zero, so run() adds its marker and the
  // comparison fails.
  EXPECT_EQ(run("curl -sS --fail '" + get->url + "'"), "shared!");

  fs::path src = dir.path() / "up.txt";
  std::ofstream(src) << "uploaded by link";
  auto put = client_->presign({.method = "PUT",
                               .bucket = bucket_,
                               .key = "via link",
                               .content_type = "text/x-link",
                               .expires_secs = 300,
                               .start = Clock::now()});
  ASSERT_TRUE(put);
  // The Content-Type must match the one given to presign; without the header, curl would send its
  // form type for --data-binary. The output isn't checked here: the HEAD request below shows
  // whether the upload arrived.
  run("curl -sS --fail -X PUT -H 'Content-Type: text/x-link' --data-binary @" + src.string() +
      " '" + put->url + "'");
  auto head = client_->head_object({.bucket = bucket_, .key = "via link"}, {});
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->content_type, "text/x-link");

  if (moto()) return;  // moto does not check expiry
  // Expired: signed an hour ago for 60 seconds.
  auto old = client_->presign({.method = "GET",
                               .bucket = bucket_,
                               .key = "shared file+1.txt",
                               .expires_secs = 60,
                               .start = Clock::now() - std::chrono::hours(1)});
  ASSERT_TRUE(old);
  // Without --fail, and with the body discarded, curl prints only the status code. The check asks
  // for any refusal and not for a particular code.
  EXPECT_NE(run("curl -sS -o /dev/null -w '%{http_code}' '" + old->url + "'"), "200");
}

// Cases for the S3 test server only: moto verifies no signatures, and awscli is checked once.
class S3ServerOnly : public S3Live {};

TEST_P(S3ServerOnly, WrongSecretIsRefused) {
  auto bad = make("not-the-secret");
  // The bucket exists, since SetUp created it with the right secret, so the signing key is the
  // only thing that differs in this request.
  auto r = bad->list_objects_v2({.bucket = bucket_}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::service);
  EXPECT_EQ(r.error().status, 403);
  EXPECT_EQ(r.error().code, "SignatureDoesNotMatch");
  // The error text may end up in logs, so it must not contain the secret.
  EXPECT_EQ(r.error().display().find("not-the-secret"), std::string::npos);
}

TEST_P(S3ServerOnly, InteroperatesWithAwsCli) {
  if (run("command -v aws").empty()) GTEST_SKIP() << "aws is not installed";
  TempDir dir;
  std::string small = random_bytes(4096, 3);
  std::string large = random_bytes(9 * 1024 * 1024 + 17, 5);
  fs::path large_file = dir.path() / "large.bin";
  std::ofstream(large_file, std::ios::binary)
      .write(large.data(), static_cast<std::streamsize>(large.size()));

  // Ours -> awscli: single request and multipart.
  ASSERT_TRUE(client_->put_object(
      {.bucket = bucket_, .key = "ours small", .body = memory_body(small)}, {}));
  auto up = client_->create_multipart_upload({.bucket = bucket_, .key = "ours large"}, {});
  ASSERT_TRUE(up && up->upload_id);
  std::vector<CompletedPart> parts;
  const std::uint64_t ps = 5 * 1024 * 1024;
  // 9437201 bytes make two parts, of 5242880 and 4194321 bytes.
  for (int i = 0; i * ps < large.size(); ++i) {
    auto body = file_body(large_file, i * ps, std::min<std::uint64_t>(ps, large.size() - i * ps));
    ASSERT_TRUE(body);
    auto r = client_->upload_part({bucket_, "ours large", *up->upload_id, i + 1, *body}, {});
    ASSERT_TRUE(r) << r.error().display();
    parts.push_back({.part_number = i + 1, .etag = r->etag});
  }
  ASSERT_TRUE(
      client_->complete_multipart_upload({bucket_, "ours large", *up->upload_id, parts}, {}));
  fs::path got_small = dir.path() / "got_small", got_large = dir.path() / "got_large";
  // The tool's output is kept so that a failed comparison can show why the download went wrong.
  std::string o1 = aws("s3 cp 's3://" + bucket_ + "/ours small' " + got_small.string());
  std::string o2 = aws("s3 cp 's3://" + bucket_ + "/ours large' " + got_large.string());
  EXPECT_TRUE(slurp(got_small) == small) << o1;
  EXPECT_TRUE(slurp(got_large) == large) << o2;

  // awscli -> ours (awscli uploads the large file in parts).
  std::string o3 = aws("s3 cp " + large_file.string() + " 's3://" + bucket_ + "/theirs large'");
  auto get = client_->get_object({.bucket = bucket_, .key = "theirs large"}, {});
  ASSERT_TRUE(get) << o3 << get.error().display();
  EXPECT_TRUE(read_all(**get) == large);
}

// The lambda uses the parameter as the test name suffix, giving names such as
// Servers/S3Live.BucketProperties/moto. Google Test allows only letters, digits and underscores
// there, so a new parameter value must keep to them.
INSTANTIATE_TEST_SUITE_P(Servers, S3Live, ::testing::Values("s3", "moto"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Server, S3ServerOnly, ::testing::Values("s3"),
                         [](const auto& info) { return info.param; });

// --- moto: the bucket property reads the test server does not implement -------------------------

class MotoLive : public ::testing::Test {
 protected:
  // Unlike S3Live, this fixture creates no bucket and works in eu-west-1, so the test can check a
  // region that S3 reports explicitly.
  void SetUp() override {
    auto ep = env("MOTO_ENDPOINT");
    if (!ep) GTEST_SKIP() << "MOTO_ENDPOINT is not set (run under scripts/with-services.sh)";
    ClientConfig cfg;
    cfg.region = "eu-west-1";
    cfg.endpoint_url = *ep;
    cfg.force_path_style = true;
    cfg.transport.allow_http = true;
    cfg.credentials =
        static_credentials({"testing", SecretString("testing"), std::nullopt, std::nullopt});
    client_ = *S3Client::create(cfg);
  }
  std::shared_ptr<S3Client> client_;
};

TEST_F(MotoLive, BucketPropertyReads) {
  std::string b = unique_name("moto");
  // Outside us-east-1, S3 wants the location constraint in the create request, and it has to agree
  // with the client's region.
  auto c = client_->create_bucket({b, "eu-west-1"}, {});
  ASSERT_TRUE(c) << c.error().display();
  auto loc = client_->get_bucket_location(b, {});
  ASSERT_TRUE(loc) << loc.error().display();
  EXPECT_EQ(loc->location_constraint, "eu-west-1");
  auto hb = client_->head_bucket(b, {});
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->bucket_region, "eu-west-1");
  auto list = client_->list_buckets({}, {});
  ASSERT_TRUE(list);
  for (auto& e : list->buckets)
    if (e.name == b) {
      // The region is optional in a bucket listing, so an absent value passes and only a wrong one
      // fails.
      EXPECT_EQ(e.bucket_region.value_or("eu-west-1"), "eu-west-1");
    }
  auto enc = client_->get_bucket_encryption(b, {});
  // Both outcomes are accepted: either the server returns rules, and a default rule must then name
  // its algorithm, or it answers with a service error. A transport failure would still fail the
  // case.
  if (enc) {
    for (auto& r : enc->rules)
      if (r.has_default) {
        EXPECT_TRUE(r.sse_algorithm);
      }
  } else {
    EXPECT_EQ(enc.error().kind, FailureKind::service);
  }
  auto lock = client_->get_object_lock_configuration(b, {});
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().code, "ObjectLockConfigurationNotFoundError");
  auto v = client_->get_bucket_versioning(b, {});
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_FALSE(v->status);
  // The fixture has no TearDown, so the test deletes its own bucket, which is still empty at this
  // point.
  EXPECT_TRUE(client_->delete_bucket(b, {}));
}

}  // namespace
