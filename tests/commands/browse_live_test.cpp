// Browsing operations against the real S3 test server (S3_TEST_*) and moto (MOTO_ENDPOINT).
// Each case skips when its server's variables are absent (run under scripts/with-services.sh).
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

#include "aws/access_fixture.hpp"
#include "aws/objects.hpp"
#include "commands/browse_buckets.hpp"
#include "commands/browse_metadata.hpp"
#include "commands/browse_objects.hpp"
#include "commands/browse_open.hpp"
#include "commands/browse_presign.hpp"
#include "commands/browse_preview.hpp"
#include "commands/browse_search.hpp"
#include "transfers/paths.hpp"

namespace ostrel::commands {

using transfers::sanitize_path_component;

using core::new_app_error;
using core::ErrorCode;
using core::fail;
using core::Status;

using aws::MetadataUpdate;
using aws::S3Handle;
using aws::run_search;
using aws::SearchBatch;

namespace {

struct Server {
  std::string name;
  std::optional<test::RealServer> settings;
};

// An unset variable and an empty one both mean that moto is absent, which makes the fixture skip
// the test.
std::optional<test::RealServer> moto_server() {
  const char* ep = std::getenv("MOTO_ENDPOINT");
  if (!ep || !*ep) return std::nullopt;
  return test::RealServer{ep, "testing", "testing", "us-east-1"};
}

// Runs each case once per server name. Each test gets a bucket of its own, so objects from one
// case cannot change the listings or sums of another.
class BrowseLive : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto s = GetParam() == "moto" ? moto_server() : test::real_server();
    // Skipping here leaves bucket_ empty and the client unset, but TearDown still runs, which is
    // why it checks both before doing anything.
    if (!s) GTEST_SKIP() << GetParam() << " is not running (its environment variables are absent)";
    server_ = *s;
    handle_ = test::real_handle(server_);
    ASSERT_TRUE(handle_.client);
    // The random part keeps runs against a shared server apart. The name has 7 + 16 = 23
    // characters, well within the 63 allowed for a bucket.
    bucket_ = "browse-" + Uuid::new_v4().simple().substr(0, 16);
    // The spaces around the name must be trimmed by the command, because all later calls use the
    // name without them.
    ASSERT_TRUE(create_bucket_with(handle_, true, "  " + bucket_ + " ", std::nullopt));
  }
  void TearDown() override {
    if (bucket_.empty() || !handle_.client) return;
    // Deletes what the first page shows and lists again from the start, so no continuation token
    // is needed. A failed listing also ends the loop; the bucket deletion below then reports what
    // was left behind.
    for (;;) {
      s3::ListObjectsV2Request req;
      req.bucket = bucket_;
      auto page = handle_.client->list_objects_v2(req, {});
      if (!page || page->contents.empty()) break;
      for (const auto& o : page->contents) handle_.client->delete_object({bucket_, *o.key, std::nullopt}, {});
    }
    EXPECT_TRUE(delete_bucket_with(handle_, bucket_));
  }
  // A failed assertion in here ends only this helper, so the test goes on after marking itself
  // failed. The default body is 3 bytes long, which the sums in the search test count on.
  void put(const std::string& key, std::string body = "abc", s3::ContentHeaders content = {}) {
    s3::PutObjectRequest req;
    req.bucket = bucket_;
    req.key = key;
    req.body = s3::memory_body(std::move(body));
    req.content = std::move(content);
    auto r = handle_.client->put_object(req, {});
    ASSERT_TRUE(r) << r.error().display();
  }

  test::RealServer server_;
  S3Handle handle_;
  std::string bucket_;
};

TEST_P(BrowseLive, ListingWithFoldersAndMarkersOverPages) {
  ASSERT_TRUE(create_folder_marker(handle_, bucket_, "", "photos"));
  for (const char* k : {"photos/a b.jpg", "photos/c+d.jpg", "photos/\xC3\xA9t\xC3\xA9.png", "photos/2024/x.jpg",
                        "photos/q?&=.txt"}) {
    put(k);
  }
  std::vector<std::string> keys, folders;
  bool marker = false;
  std::optional<std::string> token;
  int pages = 0;
  do {
    // The prefix holds six entries: the marker, four objects and one folder. With two to a page
    // that takes at least three pages, and the limit of 10 stops a token that never runs out.
    auto page = list_object_page(handle_, bucket_, "photos/", token, 2);
    ASSERT_TRUE(page) << page.error();
    ++pages;
    // The marker shows up on a single page, so the flag is gathered over all of them.
    marker = marker || page->hasFolderMarker;
    for (auto& o : page->objects) keys.push_back(o.key);
    for (auto& f : page->folders) folders.push_back(f);
    token = page->nextToken;
  } while (token && pages < 10);
  EXPECT_GE(pages, 3);
  EXPECT_TRUE(marker);
  std::sort(keys.begin(), keys.end());
  // The marker itself must not be listed as an object. The accented name comes last because
  // strings compare as unsigned bytes and 0xC3 is above any ASCII letter.
  EXPECT_EQ(keys, (std::vector<std::string>{"photos/a b.jpg", "photos/c+d.jpg", "photos/q?&=.txt",
                                            "photos/\xC3\xA9t\xC3\xA9.png"}));
  EXPECT_EQ(folders, std::vector<std::string>{"photos/2024/"});

  auto top = list_object_page(handle_, bucket_, "", std::nullopt, std::nullopt);
  ASSERT_TRUE(top);
  // Seen from the top, the marker key is grouped into the folder photos/, so it does not count as
  // a marker of the listed level.
  EXPECT_FALSE(top->hasFolderMarker);
  EXPECT_EQ(top->folders, std::vector<std::string>{"photos/"});
}

TEST_P(BrowseLive, FolderCreationRefusedWhenSomethingLiesUnderTheName) {
  // No marker is written for docs/, so the refusal has to come from finding a key below that
  // prefix.
  put("docs/readme.txt");
  auto r = create_folder_marker(handle_, bucket_, "", "docs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::AlreadyExists);
  EXPECT_EQ(r.error().message, "A folder named \"docs\" already exists.");
  auto made = create_folder_marker(handle_, bucket_, "a/b", "  c  ");
  ASSERT_TRUE(made) << made.error();
  // The parent gets its missing slash and the name is trimmed, giving a/b/c/. The next call passes
  // the parent with a slash and must arrive at the same key.
  EXPECT_EQ(*made, "a/b/c/");
  auto again = create_folder_marker(handle_, bucket_, "a/b/", "c");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::AlreadyExists);
  put("plain");
  // An object named plain and a folder marker plain/ are different keys, so the first does not
  // stand in the way of the second.
  EXPECT_TRUE(create_folder_marker(handle_, bucket_, "", "plain"));
}

TEST_P(BrowseLive, MetadataEditingRoundTrip) {
  s3::ContentHeaders content;
  content.content_type = "text/plain";
  // The update below does not mention this header, so finding it again afterwards shows that the
  // edit carries over what it was not asked to change.
  content.expires = "Thu, 01 Dec 2033 16:00:00 GMT";
  put("doc.txt", "hello", content);
  MetadataUpdate u;
  u.contentType = "text/markdown";
  u.cacheControl = "max-age=60";
  u.contentDisposition = "attachment";
  u.contentLanguage = "en";
  u.metadata = {{"owner", "ops"}, {"x-y", "1"}};
  auto d = update_metadata_with(handle_, bucket_, "doc.txt", u, metadata_copy_part_size(16));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->content_type.value_or(""), "text/markdown");
  EXPECT_EQ(d->cache_control.value_or(""), "max-age=60");
  EXPECT_EQ(d->content_disposition.value_or(""), "attachment");
  EXPECT_EQ(d->content_language.value_or(""), "en");
  EXPECT_EQ(d->metadata, (std::map<std::string, std::string>{{"owner", "ops"}, {"x-y", "1"}}));
  EXPECT_EQ(d->expires.value_or(""), "Thu, 01 Dec 2033 16:00:00 GMT");
  EXPECT_EQ(d->size, 5);
  const Json j = object_details_json(*d);
  // Fixed field counts make the test fail when a field is added to the JSON or dropped from it.
  EXPECT_EQ(j.size(), 28u);
  EXPECT_EQ(j["checksums"].size(), 6u);

  MetadataUpdate bad;
  // A metadata name becomes part of an HTTP header name, where a space is not allowed.
  bad.metadata = {{"a b", "x"}};
  auto refused = update_metadata_with(handle_, bucket_, "doc.txt", bad, metadata_copy_part_size(16));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidInput);
}

// The argument is in MiB and the result in bytes, with 64 MiB as the floor: 16 gives 64 MiB, while
// 100 stays 100 MiB.
TEST(MetadataPartSize, AtLeast64Mib) {
  EXPECT_EQ(metadata_copy_part_size(16), 64ull << 20);
  EXPECT_EQ(metadata_copy_part_size(64), 64ull << 20);
  EXPECT_EQ(metadata_copy_part_size(100), 100ull << 20);
}

TEST_P(BrowseLive, SearchFindsCaseInsensitiveBelowPrefix) {
  put("2024/Q1-REPORT.pdf");
  put("2024/notes.txt");
  put("other/report.txt");
  std::vector<SearchBatch> batches;
  run_search(handle_, bucket_, "2024/", "s", "report", CancelToken(), [&](const SearchBatch& b) { batches.push_back(b); });
  // One batch carries the match and a last one reports the end. Its count of 2 leaves out
  // other/report.txt, which contains the word but lies outside the prefix.
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].matches.size(), 1u);
  EXPECT_EQ(batches[0].matches[0].key, "2024/Q1-REPORT.pdf");
  EXPECT_EQ(batches[1].scanned, 2u);
  EXPECT_TRUE(batches[1].done);

  // The prefix is given without a slash and still counts as the folder: two objects of 3 bytes
  // make 6. The empty prefix covers the whole bucket, hence three objects.
  auto sums = summarize_prefixes_with(handle_, bucket_, {"2024", ""}, CancelToken());
  ASSERT_TRUE(sums) << sums.error();
  EXPECT_EQ((*sums)[0].objects, 2u);
  EXPECT_EQ((*sums)[0].bytes, 6u);
  EXPECT_EQ((*sums)[1].objects, 3u);
}

TEST_P(BrowseLive, PreviewOfARangeAndOfAnEmptyObject) {
  put("text.txt", "0123456789");
  put("empty.txt", "");
  auto part = preview_with(handle_, bucket_, "text.txt", 4);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(std::string(part->begin(), part->end()), "0123");
  auto whole = preview_with(handle_, bucket_, "text.txt", 1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 10u);
  // A byte range cannot be satisfied on an object of length zero, yet the preview must answer with
  // no bytes and not with an error.
  auto empty = preview_with(handle_, bucket_, "empty.txt", 100);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  auto missing = preview_with(handle_, bucket_, "nope.txt", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NoSuchKey);
}

// Returns only what the command prints. A command that cannot be started gives an empty string and
// the exit status is not looked at, so callers notice failure by comparing the output.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Presigned URLs contain &, which the shell would act on outside quotes. A single quote in the
// text closes the quoting, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST_P(BrowseLive, PresignedGetFetchedAndPutUploadedWithCurl) {
  put("shared/a b.txt", "presigned body");
  // The content type is passed although it has no meaning for a download. The plain curl request
  // below sends none, so the link must work without it.
  auto get = presign_with(handle_, "static", bucket_, "shared/a b.txt", PresignMethod::Get, 600, "ignored/type");
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ((*get)["method"], "GET");
  EXPECT_TRUE((*get)["warning"].is_null());
  EXPECT_TRUE((*get)["expiresAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(run_capture("curl -s -f " + shell_quote((*get)["url"].get<std::string>())), "presigned body");

  auto put_link = presign_with(handle_, "sso", bucket_, "up/new.txt", PresignMethod::Put, 600, "text/plain");
  ASSERT_TRUE(put_link) << put_link.error();
  EXPECT_EQ((*put_link)["method"], "PUT");
  EXPECT_EQ((*put_link)["warning"], std::string(kTemporaryCredentialsWarning));
  // The upload sends the same content type the link was made with. Only the status code reaches
  // the output, since the body goes to /dev/null.
  const std::string code = run_capture("curl -s -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Type: text/plain' "
                                       "--data-binary uploaded " +
                                       shell_quote((*put_link)["url"].get<std::string>()));
  EXPECT_EQ(code, "200");
  auto back = preview_with(handle_, bucket_, "up/new.txt", 100);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::string(back->begin(), back->end()), "uploaded");

  // The longest validity is 7 * 24 * 3600 = 604800 seconds, so 604801 is the first value above it.
  // Zero gets the same message.
  for (std::uint64_t bad : {0ull, 604'801ull}) {
    auto r = presign_with(handle_, "static", bucket_, "k", PresignMethod::Get, bad, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Presigned URLs can be valid for at most 7 days.");
  }
}

TEST_P(BrowseLive, OpenWritesTheCopyAndHandsItToTheOpener) {
  put("docs/a:b.txt", "open me");
  const auto cache = std::filesystem::temp_directory_path() / ("ostrel-open-" + Uuid::new_v4().simple());
  std::vector<std::string> opened;
  auto path = open_object_with(handle_, cache, bucket_, "docs/a:b.txt", [&](const std::string& p) -> Status {
    opened.push_back(p);
    return {};
  });
  ASSERT_TRUE(path) << path.error();
  ASSERT_EQ(opened.size(), 1u);
  // The colon is replaced in the local file name, and the copy sits in a folder with a name of 32
  // characters below the cache.
  EXPECT_EQ(path->filename(), "a_b.txt");
  EXPECT_EQ(path->parent_path().filename().string().size(), 32u);
  std::ifstream in(*path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "open me");
  // The copy is the user's alone, whatever the umask.
  const mode_t old_mask = ::umask(0);
  auto again = open_object_with(handle_, cache, bucket_, "docs/a:b.txt", [](const std::string&) -> Status { return {}; });
  ::umask(old_mask);
  // Asserted only after the umask is restored, because a failed assertion leaves the test and
  // would pass the open mask on to later ones.
  ASSERT_TRUE(again) << again.error();
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    // If lstat fails the result is 07777, which equals none of the expected modes, so a missing
    // file cannot pass.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  };
  for (const auto& p : {*path, *again}) {
    EXPECT_EQ(mode(p), 0600u) << p;
    EXPECT_EQ(mode(p.parent_path()), 0700u) << p.parent_path();
  }
  EXPECT_EQ(mode(cache / "opened"), 0700u);
  auto failing = open_object_with(handle_, cache, bucket_, "docs/a:b.txt",
                                  [](const std::string&) -> Status { return fail(new_app_error(ErrorCode::Internal, "no launcher")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "Could not open the file: no launcher");
  std::filesystem::remove_all(cache);
}

TEST_P(BrowseLive, BucketDeletionRefusedWhileNotEmpty) {
  put("x");
  auto r = delete_bucket_with(handle_, bucket_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::BucketNotEmpty);
}

// The parameter becomes the suffix of the test name, so a new server name may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, BrowseLive, ::testing::Values("s3server", "moto"),
                         [](const auto& info) { return info.param; });

// The check ignores case and refuses a name with no dot at all, while a trailing dot and a leading
// dot both pass.
TEST(OpenNames, SafetyRules) {
  EXPECT_TRUE(open_refused_by_name("setup.SH"));
  EXPECT_TRUE(open_refused_by_name("README"));
  EXPECT_FALSE(open_refused_by_name("archive.tar.gz"));
  EXPECT_FALSE(open_refused_by_name("report."));
  EXPECT_FALSE(open_refused_by_name(".bashrc"));
  // A long name whose cut lands on a blocked extension is refused on the written name.
  const std::string name = std::string(252, 'a') + ".sh." + std::string(30, 'x');
  EXPECT_FALSE(open_refused_by_name(name));
  const std::string written = sanitize_path_component(name).value();
  EXPECT_EQ(written, std::string(252, 'a') + ".sh");
  EXPECT_TRUE(has_blocked_extension(written));
}

}  // namespace
}  // namespace ostrel::commands
