// Browsing operations against the scripted server: paging guards, versioning states, bucket
// probes, previews, searches and the abort guard.
#include <filesystem>
#include <gtest/gtest.h>

#include "aws/access_fixture.hpp"
#include "aws/listing.hpp"
#include "commands/browse.hpp"
#include "commands/browse_buckets.hpp"
#include "commands/browse_metadata.hpp"
#include "commands/browse_objects.hpp"
#include "commands/browse_open.hpp"
#include "commands/browse_preview.hpp"
#include "commands/browse_search.hpp"
#include "commands/dispatch.hpp"
#include "platform/runtime/cancel_registry.hpp"
#include "commands/state.hpp"
#include "core/logging.hpp"
#include "support/command_call.hpp"
#include "support/fake_transfers.hpp"
#include "support/scripted_server.hpp"
#include "support/walk_bound.hpp"
#include "transfers/control.hpp"

namespace ostrel::commands {

using transfers::TransferControl;

using storage::TransferSettings;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::init_logging;
using core::new_app_error;
using core::Result;
using core::Status;

using aws::MetadataUpdate;
using aws::MAX_SEARCH_MATCHES;
using aws::probe_bucket;
using aws::run_search;
using aws::search_match_part;
using aws::search_matches;
using aws::SearchBatch;
using aws::summarize_prefixes_with;
using aws::S3Handle;

namespace {

using test::ScriptedServer;

// Encodes bytes for the server's body_base64 answers, which the tests use for bodies holding bytes
// that are not UTF-8. Three bytes make one 24-bit number, read out as four 6-bit digits from the
// top down.
std::string base64_text(std::string_view bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // around for inputs shorter than two bytes. The casts to unsigned char below keep bytes such as
  // 0xE9 from turning negative before the shift.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += digits[(v >> k) & 63];
  }
  // One or two bytes are left over, and padding fills the group up to four characters. A lone "a"
  // (0x61) gives the digits 24 and 16 and two pads, "YQ=="; with two bytes left the third digit is
  // real and one pad follows.
  if (i < bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The log lines written while `fn` runs, without colour escapes.
template <class Fn>
std::string captured_log(Fn&& fn) {
  // Logging is set up before the capture begins, so whatever the set-up itself might print stays
  // out of the result.
  init_logging();
  ::testing::internal::CaptureStdout();
  fn();
  // Text still held in the stdio buffer would be missing from the capture without this flush.
  std::fflush(stdout);
  const std::string raw = ::testing::internal::GetCapturedStdout();
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // An escape sequence runs from the ESC byte to the letter m. The inner loop stops on the m and
    // the outer loop's ++i steps over it, so a coloured "WARN" comes out as plain "WARN". A
    // sequence that is never closed swallows the rest of the text, and the bounds check ends both
    // loops.
    if (raw[i] == '\x1b') {
      while (i < raw.size() && raw[i] != 'm') ++i;
      continue;
    }
    out += raw[i];
  }
  return out;
}

// Declared ahead because the fixture names it in the return type of walks(), while the definition
// comes further down next to the code that fills it.
struct WalkCase;

// Calls the browsing operations directly on an S3Handle that points at the scripted server, with
// no registry, profile or command table between. Tests about arguments and command dispatch use
// plain TEST cases instead.
class BrowseScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::start();
    if (!server_) GTEST_SKIP() << "scripted server could not start";
    handle_ = test::scripted_handle(server_->endpoint());
    // A failed assertion here also stops the test body, so tests may dereference handle_.client
    // freely.
    ASSERT_TRUE(handle_.client);
  }
  // Replaces the rules in force. Order matters: a rule without a query also fits requests that
  // have one, so the tests put the rule for a continuation token or marker ahead of the general
  // one. A failed load is recorded but returns from this helper alone.
  void script(Json rules) { ASSERT_TRUE(server_->load(Json{{"rules", std::move(rules)}})); }
  static Json xml(std::string body, int status = 200) {
    return Json{{"status", status}, {"headers", {{"Content-Type", "application/xml"}}}, {"body", std::move(body)}};
  }

  // The cases it returns hold callbacks that use this fixture's handle_, so they must not outlive
  // the test.
  std::vector<WalkCase> walks();

  std::unique_ptr<ScriptedServer> server_;
  S3Handle handle_;
};

// The token t1 on the first page causes the second request. The pages are joined before sorting,
// and the order is by byte value: "Logs" comes before "b" because capital letters sort first, and
// "logs" comes last. A creation time ending in .000 loses its fraction while .250 keeps it, and a
// date or region that was not sent becomes null.
TEST_F(BrowseScripted, BucketPagesAreJoinedAndSortedByName) {
  script(Json::array({
      {{"method", "GET"}, {"path", "/"}, {"query", {{"continuation-token", "t1"}}},
       {"response", xml("<ListAllMyBucketsResult><Buckets><Bucket><Name>b</Name></Bucket></Buckets>"
                        "</ListAllMyBucketsResult>")}},
      {{"method", "GET"}, {"path", "/"},
       {"response", xml("<ListAllMyBucketsResult><Buckets><Bucket><Name>logs</Name>"
                        "<CreationDate>2024-03-05T14:07:09.250Z</CreationDate></Bucket>"
                        "<Bucket><Name>Logs</Name><CreationDate>2024-03-05T14:07:09.000Z</CreationDate>"
                        "<BucketRegion>eu-west-1</BucketRegion></Bucket>"
                        "</Buckets><ContinuationToken>t1</ContinuationToken></ListAllMyBucketsResult>")}},
  }));
  auto listing = collect_buckets(*handle_.client);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(server_->requests().size(), 2u);
  const Json j = bucket_listing_json(*listing);
  EXPECT_EQ(j.dump(),
            R"({"buckets":[{"name":"Logs","creationDate":"2024-03-05T14:07:09Z","region":"eu-west-1"},)"
            R"({"name":"b","creationDate":null,"region":null},)"
            R"({"name":"logs","creationDate":"2024-03-05T14:07:09.250Z","region":null}],"listDenied":false,"message":null})");
}

// A refused first page is no failure of the call. The listing comes back as a success with
// listDenied set and a message to show.
TEST_F(BrowseScripted, BucketListingDeniedOnFirstPage) {
  script(Json::array({{{"path", "/"},
                       {"response", xml("<Error><Code>AccessDenied</Code><Message>no</Message></Error>", 403)}}}));
  auto listing = collect_buckets(*handle_.client);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->listDenied);
  EXPECT_EQ(listing->message.value(), kListDeniedMessage);
}

TEST_F(BrowseScripted, MultipartPagingSendsTheNamedMarkers) {
  // Shared tail of both pages, closing the root element as well. The second upload has no UploadId
  // and must be dropped, so each page adds one entry and the joined result holds the same upload
  // twice.
  const std::string uploads =
      "<Upload><Key>k</Key><UploadId>u</UploadId><Initiated>2024-03-05T14:07:09.000Z</Initiated></Upload>"
      "<Upload><Key>no-id</Key></Upload></ListMultipartUploadsResult>";
  // The key-marker rule stands first because the follow-up request still carries the uploads
  // parameter and would fit the second rule too, which would serve the first page again.
  script(Json::array({{{"path", "/bk"}, {"query", {{"key-marker", "k"}}},
                       {"response", xml("<ListMultipartUploadsResult><Bucket>bk</Bucket><IsTruncated>false</IsTruncated>" +
                                        uploads)}},
                      {{"path", "/bk"}, {"query", {{"uploads", nullptr}}},
                       {"response", xml("<ListMultipartUploadsResult><Bucket>bk</Bucket><IsTruncated>true</IsTruncated>"
                                        "<NextKeyMarker>k</NextKeyMarker><NextUploadIdMarker>u</NextUploadIdMarker>" +
                                        uploads)}}}));
  auto got = collect_multipart_uploads(handle_, "bk");
  ASSERT_TRUE(got) << got.error();
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both markers have to go back together: the key alone would not tell S3 where to resume among
  // several uploads of the same key.
  EXPECT_NE(reqs[1].query.find("key-marker=k"), std::string::npos);
  EXPECT_NE(reqs[1].query.find("upload-id-marker=u"), std::string::npos);
  EXPECT_EQ(multipart_uploads_json(*got).dump(),
            R"([{"key":"k","uploadId":"u","initiated":"2024-03-05T14:07:09Z","storageClass":null},)"
            R"({"key":"k","uploadId":"u","initiated":"2024-03-05T14:07:09Z","storageClass":null}])");
}

TEST_F(BrowseScripted, MultipartListingChecksBucketFirst) {
  auto r = collect_multipart_uploads(handle_, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Choose a bucket first.");
  // An empty log shows that the bucket name is checked before a request is made.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(BrowseScripted, VersioningStates) {
  struct Case {
    Json response;
    std::string want;
  };
  // A missing or unfamiliar Status counts as disabled, since the service did answer. A refused or
  // failed request counts as unknown instead, so the caller can tell "not versioned" from "could
  // not find out".
  const std::vector<Case> cases = {
      {xml("<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>"), "enabled"},
      {xml("<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>"), "suspended"},
      {xml("<VersioningConfiguration/>"), "disabled"},
      {xml("<VersioningConfiguration><Status>Odd</Status></VersioningConfiguration>"), "disabled"},
      {xml("<Error><Code>AccessDenied</Code></Error>", 403), "unknown"},
      {xml("<Error><Code>NoSuchBucket</Code></Error>", 404), "unknown"},
  };
  for (const auto& c : cases) {
    script(Json::array({{{"path", "/bk"}, {"query", {{"versioning", nullptr}}}, {"response", c.response}}}));
    EXPECT_EQ(versioning_status(*handle_.client, "bk"), c.want) << c.response.dump();
  }
}

TEST_F(BrowseScripted, BucketInfoProbes) {
  // Each setting is asked for on its own and keeps its own state. The 404 with
  // ObjectLockConfigurationNotFoundError means that nothing is set up, so it becomes
  // "not-configured" and the probe as a whole still succeeds.
  script(Json::array({
      {{"path", "/bk"}, {"query", {{"versioning", nullptr}}},
       {"response", xml("<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>")}},
      {{"path", "/bk"}, {"query", {{"encryption", nullptr}}},
       {"response", xml("<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault>"
                        "<SSEAlgorithm>AES256</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule>"
                        "</ServerSideEncryptionConfiguration>")}},
      {{"path", "/bk"}, {"query", {{"object-lock", nullptr}}},
       {"response", xml("<Error><Code>ObjectLockConfigurationNotFoundError</Code><Message>none</Message></Error>", 404)}},
  }));
  auto info = probe_bucket(handle_, "bk");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(bucket_info_json(*info).dump(),
            R"({"name":"bk","region":"us-east-1","versioning":{"status":"value","value":"Enabled"},)"
            R"("encryption":{"status":"value","value":"AES256"},"objectLock":{"status":"not-configured"}})");
}

TEST_F(BrowseScripted, ObjectPageHidesFolderMarker) {
  // The object photos/ has the same key as the listed prefix. It is the folder's own marker, so it
  // is reported through hasFolderMarker and left out of the objects. The page also names a next
  // token while IsTruncated is false, and the flag wins: nextToken stays empty.
  script(Json::array({{{"path", "/bk"}, {"query", {{"list-type", "2"}}},
                       {"response", xml("<ListBucketResult><IsTruncated>false</IsTruncated>"
                                        "<NextContinuationToken>ignored</NextContinuationToken>"
                                        "<Contents><Key>photos/</Key><Size>0</Size></Contents>"
                                        "<Contents><Key>photos/a.jpg</Key><Size>5</Size><ETag>\"e\"</ETag></Contents>"
                                        "<CommonPrefixes><Prefix>photos/2024/</Prefix></CommonPrefixes>"
                                        "</ListBucketResult>")}}}));
  auto page = list_object_page(handle_, "bk", "photos/", std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->hasFolderMarker);
  ASSERT_EQ(page->objects.size(), 1u);
  EXPECT_EQ(page->objects[0].key, "photos/a.jpg");
  EXPECT_EQ(page->folders, std::vector<std::string>{"photos/2024/"});
  EXPECT_FALSE(page->nextToken);
  const auto q = server_->requests().at(0).query;
  // No page size was passed, so the request asks for 1000. The delimiter makes the service group
  // deeper keys into CommonPrefixes, which become the folders.
  EXPECT_NE(q.find("max-keys=1000"), std::string::npos);
  EXPECT_NE(q.find("delimiter=%2F"), std::string::npos);
}

TEST_F(BrowseScripted, ObjectPageLeavesOutKeysThatAreNotUtf8) {
  // Three names are not UTF-8: a lone \xe9, the pair \xff\xfe, and a folder where the lead byte
  // \xc3 is followed by "(" instead of a continuation byte. The folder ending in \xc3\xa9 is
  // proper UTF-8 and must stay.
  const std::string body =
      "<ListBucketResult><IsTruncated>false</IsTruncated>"
      "<Contents><Key>photos/ok.jpg</Key><Size>1</Size></Contents>"
      "<Contents><Key>photos/caf\xe9.jpg</Key><Size>2</Size></Contents>"
      "<Contents><Key>photos/\xff\xfe</Key><Size>3</Size></Contents>"
      "<CommonPrefixes><Prefix>photos/\xc3(/</Prefix></CommonPrefixes>"
      "<CommonPrefixes><Prefix>photos/caf\xc3\xa9/</Prefix></CommonPrefixes>"
      "</ListBucketResult>";
  script(Json::array({{{"path", "/bk"},
                       {"response", {{"status", 200}, {"body_base64", base64_text(body)}}}}}));
  // A placeholder failure, because the real result is assigned inside the lambda. If the call
  // never ran, the assertion below would report "not run".
  Result<ObjectPage> page = fail(new_app_error(ErrorCode::Internal, "not run"));
  const std::string out = captured_log([&] { page = list_object_page(handle_, "bk", "photos/", std::nullopt, std::nullopt); });
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->objects.size(), 1u);
  EXPECT_EQ(page->objects[0].key, "photos/ok.jpg");
  EXPECT_EQ(page->folders, std::vector<std::string>{"photos/caf\xc3\xa9/"});
  EXPECT_NE(out.find("WARN listed keys that are not valid UTF-8 were left out count=3"), std::string::npos) << out;
  // The second search starts one character after the first hit, so finding nothing means one log
  // line for the whole page and not one line per dropped name.
  EXPECT_EQ(out.find("left out", out.find("left out") + 1), std::string::npos) << out;
  // The page crosses the bridge as JSON: it must serialise.
  EXPECT_NO_THROW((void)object_page_json(*page).dump());
}

TEST_F(BrowseScripted, CreateBucketRegionAndClient) {
  // signed_region is the region the request must be signed for; constraint is the
  // LocationConstraint the body must carry, with none meaning that the element must be absent.
  struct Case {
    std::string profile_region;
    bool custom_endpoint;
    std::optional<std::string> region;
    std::string signed_region;
    std::optional<std::string> constraint;
  };
  // From us-east-1 a bucket elsewhere is requested with that region as the constraint and the
  // signature unchanged. From eu-west-1 the request is signed for the chosen region. An empty
  // region counts as none chosen. With a custom endpoint the choice is ignored altogether: the
  // profile's region signs and no constraint is sent.
  const std::vector<Case> cases = {
      {"us-east-1", false, "eu-west-1", "us-east-1", "eu-west-1"},
      {"us-east-1", false, std::nullopt, "us-east-1", std::nullopt},
      {"us-east-1", false, "", "us-east-1", std::nullopt},
      {"eu-west-1", false, std::nullopt, "eu-west-1", "eu-west-1"},
      {"eu-west-1", false, "ap-south-1", "ap-south-1", "ap-south-1"},  // one-off client of the chosen region
      {"eu-west-1", false, "us-east-1", "us-east-1", std::nullopt},
      {"eu-west-1", true, "ap-south-1", "eu-west-1", std::nullopt},
  };
  script(Json::array({{{"method", "PUT"}, {"response", {{"status", 200}}}}}));
  for (const auto& c : cases) {
    ASSERT_TRUE(server_->reset());
    script(Json::array({{{"method", "PUT"}, {"response", {{"status", 200}}}}}));
    S3Handle h = test::scripted_handle(server_->endpoint(), c.profile_region);
    // The blanks around the name must be trimmed, since the path checked below is /my-bucket.
    ASSERT_TRUE(create_bucket_with(h, c.custom_endpoint, "  my-bucket ", c.region));
    const auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/my-bucket");
    // The Authorization header of a Signature Version 4 request holds a scope of date, region and
    // service, so "/eu-west-1/s3/" in it shows which region signed the request.
    EXPECT_NE(reqs[0].header("authorization").value_or("").find("/" + c.signed_region + "/s3/"), std::string::npos)
        << c.profile_region << " -> " << c.region.value_or("none");
    if (c.constraint) {
      EXPECT_NE(reqs[0].body.find("<LocationConstraint>" + *c.constraint + "</LocationConstraint>"), std::string::npos);
    } else {
      EXPECT_EQ(reqs[0].body.find("LocationConstraint"), std::string::npos);
    }
  }
}

// No size means the full 1000. Sizes below 1 are raised to 1 and sizes above 1000 are lowered, so
// 5000 asks for 1000 and -5 asks for 1.
TEST(PageSize, Clamped) {
  EXPECT_EQ(page_size_for(std::nullopt), 1000);
  EXPECT_EQ(page_size_for(0), 1);
  EXPECT_EQ(page_size_for(-5), 1);
  EXPECT_EQ(page_size_for(5000), 1000);
  EXPECT_EQ(page_size_for(50), 50);
}

TEST_F(BrowseScripted, PreviewOfEmptyObjectAnswersNoBytes) {
  script(Json::array({
      {{"path", "/bk/empty"},
       {"response", {{"status", 416}, {"headers", {{"Content-Range", "bytes */0"}, {"Content-Type", "application/xml"}}},
                     {"body", "<Error><Code>InvalidRange</Code><Message>r</Message></Error>"}}}},
      {{"path", "/bk/short"},
       {"response", {{"status", 416}, {"headers", {{"Content-Range", "bytes */10"}, {"Content-Type", "application/xml"}}},
                     {"body", "<Error><Code>InvalidRange</Code><Message>r</Message></Error>"}}}},
      {{"path", "/bk/big"},  // ignores the range
       {"response", {{"status", 200}, {"body_repeat", Json::array({"x", 100000})}}}},
      {{"path", "/bk/cut"},
       {"response", {{"status", 206}, {"headers", {{"Content-Range", "bytes 0-9/10"}}}, {"body", "0123456789"},
                     {"cut_after", 3}}}},
  }));
  auto empty = preview_with(handle_, "bk", "empty", 100);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  // A range names its last byte, so 100 bytes are bytes 0 to 99.
  EXPECT_EQ(server_->requests().at(0).header("range").value_or(""), "bytes=0-99");

  auto other = preview_with(handle_, "bk", "short", 100);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, ErrorCode::Service);

  // The server ignores the range and sends 100,000 bytes, so the preview itself has to stop at the
  // 10 that were asked for.
  auto big = preview_with(handle_, "bk", "big", 10);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->size(), 10u);

  // A length of 0 is raised to 1, which asks for bytes=0-0. The connection closes after three
  // bytes, but the one byte wanted has arrived by then, so the cut does no harm here.
  auto cut = preview_with(handle_, "bk", "cut", 0);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 1u);
  EXPECT_EQ(server_->requests().back().header("range").value_or(""), "bytes=0-0");
}

TEST_F(BrowseScripted, BodyCutMidwayIsAnInterruptedDownload) {
  // Ten bytes announced, three sent, then the connection closes.
  const Json cut = {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "0123456789"},
                    {"cut_after", 3}};
  // HEAD announces the full ten bytes, which gives opening the object a size to compare the
  // shortened body with.
  script(Json::array({
      {{"method", "HEAD"}, {"path", "/bk/notes.txt"},
       {"response", {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"content_length", 10}}}},
      {{"method", "GET"}, {"path", "/bk/notes.txt"}, {"response", cut}},
  }));
  // Shared by preview and open, which must describe the same broken connection in the same way:
  // retryable, with a detail.
  const auto check = [](const AppError& e, const char* what) {
    EXPECT_EQ(e.code, ErrorCode::Network) << what;
    EXPECT_EQ(e.message, "The download was interrupted.") << what;
    EXPECT_TRUE(e.retryable) << what;
    EXPECT_TRUE(e.detail && !e.detail->empty()) << what;
  };

  auto preview = preview_with(handle_, "bk", "notes.txt", 100);
  ASSERT_FALSE(preview) << "answered " << preview->size() << " of 10 bytes";
  check(preview.error(), "preview");

  // A random name gives each run a directory of its own, so the emptiness check below cannot trip
  // over files from another run.
  const auto cache = std::filesystem::temp_directory_path() / ("ostrel-open-cut-" + Uuid::new_v4().simple());
  int opened = 0;
  // Stands in for launching the file. It counts its calls, because an incomplete copy must never
  // get this far.
  auto open = open_object_with(handle_, cache, "bk", "notes.txt", [&](const std::string&) -> Status {
    ++opened;
    return {};
  });
  ASSERT_FALSE(open);
  check(open.error(), "open");
  EXPECT_EQ(opened, 0) << "a partial copy was handed to the opener";
  // is_empty throws when the path does not exist, so this also relies on the "opened" directory
  // having been created before the download failed.
  EXPECT_TRUE(std::filesystem::is_empty(cache / "opened")) << "the partial copy was left in the cache";
  std::error_code ec;
  // With the error code passed in, a directory that cannot be removed does not throw and so does
  // not fail the test.
  std::filesystem::remove_all(cache, ec);
}

// An answer longer than the properties announced is cut off at the announced size and fails; a
// failing GetObject or opener leaves nothing in the cache either.
TEST_F(BrowseScripted, OpenedCopyNeverGrowsPastTheAnnouncedSizeAndFailuresLeaveNothing) {
  const Json head = {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"content_length", 10}};
  // An empty message means that the row checks the error code alone.
  struct Row {
    const char* name;
    Json get;
    bool opener_fails;
    ErrorCode code;
    std::string message;
  };
  // The first row sends 300,000 bytes for an object announced with 10, and the limit on the copy
  // has to catch it. The last row downloads all ten bytes correctly and fails in the opener, whose
  // text "no launcher" must appear after the fixed beginning; even then the finished copy is
  // removed.
  const std::vector<Row> rows = {
      {"more bytes than announced",
       Json{{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body_repeat", {"x", 300000}}},
       false, ErrorCode::Integrity, "Received more than the 10 bytes the object has."},
      {"connection reset", Json{{"action", "reset"}}, false, ErrorCode::Network, ""},
      {"refused", xml("<Error><Code>AccessDenied</Code></Error>", 403), false, ErrorCode::AccessDenied, ""},
      {"opener fails", Json{{"status", 200}, {"body", "0123456789"}}, true, ErrorCode::Internal,
       "Could not open the file: no launcher"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(server_->reset());
    script(Json::array({
        {{"method", "HEAD"}, {"path", "/bk/notes.txt"}, {"response", head}},
        {{"method", "GET"}, {"path", "/bk/notes.txt"}, {"response", r.get}},
    }));
    const auto cache = std::filesystem::temp_directory_path() / ("ostrel-open-" + Uuid::new_v4().simple());
    // Fails on request, so that the clean-up after a complete download is covered as well.
    auto open = open_object_with(handle_, cache, "bk", "notes.txt", [&](const std::string&) -> Status {
      if (r.opener_fails) return fail(new_app_error(ErrorCode::Internal, "no launcher"));
      return {};
    });
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().code, r.code);
    if (!r.message.empty()) {
      EXPECT_EQ(open.error().message, r.message);
    }
    EXPECT_TRUE(std::filesystem::is_empty(cache / "opened")) << "something was left in the cache";
    std::error_code ec;
    std::filesystem::remove_all(cache, ec);
  }
}

// The upper limit is 26,214,400 bytes, which is 25 * 1,048,576 or 25 MiB. One byte more is cut
// back to it, and 0 becomes 1 so that there is always a range to ask for.
TEST(PreviewLength, Bounds) {
  EXPECT_EQ(preview_length(0), 1u);
  EXPECT_EQ(preview_length(26'214'401), 26'214'400u);
  EXPECT_EQ(preview_length(77), 77u);
}

TEST(SearchMatch, PrefixRemainderAndUnicode) {
  // Matching ignores case and looks at what follows the prefix, here "Q1-REPORT.pdf".
  EXPECT_TRUE(search_matches("2024/Q1-REPORT.pdf", "2024/", "report"));
  // With the prefix taken off, "cat.jpg" is left, which does not hold the query. In the next line
  // "old-photos/x.jpg" is left, which does. Without this rule every key in the folder would match
  // the folder's own name.
  EXPECT_FALSE(search_matches("photos/cat.jpg", "photos/", "photos"));
  EXPECT_TRUE(search_matches("photos/old-photos/x.jpg", "photos/", "photos"));
  // A key that does not start with the prefix is matched whole, never cut.
  EXPECT_EQ(search_match_part("ab", "abc/"), "ab");
  // Key and prefix share their first letter, two bytes long, and differ after it. The key comes
  // back whole, with no part of the common start removed.
  EXPECT_EQ(search_match_part("\xC3\xA9t\xC3\xA9", "\xC3\xA9x"), "\xC3\xA9t\xC3\xA9");
  // Full lower-case mapping: a final capital sigma matches the final small sigma.
  EXPECT_TRUE(search_matches("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 1.txt", "", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"));
  EXPECT_TRUE(search_matches("CAF\xC3\x89.txt", "", "caf\xC3\xA9"));
}

// One page of an object listing. With a next token it is marked as truncated; without one it is
// the last page. Every object is 3 bytes long, so the byte totals expected by the tests are three
// times the number of objects. Keys go into the XML as they are and must not need escaping.
std::string list_page(const std::vector<std::string>& keys, const std::optional<std::string>& next) {
  std::string body = "<ListBucketResult>";
  body += next ? "<IsTruncated>true</IsTruncated><NextContinuationToken>" + *next + "</NextContinuationToken>"
               : "<IsTruncated>false</IsTruncated>";
  for (const auto& k : keys) body += "<Contents><Key>" + k + "</Key><Size>3</Size></Contents>";
  return body + "</ListBucketResult>";
}

TEST_F(BrowseScripted, SearchStreamsBatchesAndEnds) {
  // The request for the second page carries list-type=2 as well, so the rule for the token p2 has
  // to come first.
  script(Json::array({
      {{"path", "/bk"}, {"query", {{"continuation-token", "p2"}}},
       {"response", xml(list_page({"docs/zzz", "docs/Report-2.txt"}, std::nullopt))}},
      {{"path", "/bk"}, {"query", {{"list-type", "2"}}},
       {"response", xml(list_page({"docs/REPORT.pdf", "docs/a.txt"}, "p2"))}},
  }));
  std::vector<SearchBatch> batches;
  run_search(handle_, "bk", "docs/", "s1", "report", CancelToken(), [&](const SearchBatch& b) { batches.push_back(b); });
  // One batch for each of the two pages and a closing one. scanned is a running total over all
  // keys, matching or not: 2, then 4, and still 4 in the last batch, which has no matches and just
  // says that the search is done.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].matches.size(), 1u);
  EXPECT_EQ(batches[0].scanned, 2u);
  EXPECT_EQ(batches[1].matches.at(0).key, "docs/Report-2.txt");
  EXPECT_EQ(batches[1].scanned, 4u);
  EXPECT_TRUE(batches[2].done);
  EXPECT_TRUE(batches[2].matches.empty());
  EXPECT_EQ(search_batch_json(batches[2]).dump(),
            R"({"searchId":"s1","matches":[],"scanned":4,"done":true,"limitReached":false,"error":null})");
  const auto q = server_->requests().at(0).query;
  // Without a delimiter the service lists the keys of all subfolders too, which a search below a
  // prefix needs.
  EXPECT_EQ(q.find("delimiter"), std::string::npos);
  EXPECT_NE(q.find("max-keys=1000"), std::string::npos);
}

TEST_F(BrowseScripted, SearchLeavesOutKeysThatAreNotUtf8) {
  // Each page has one good key and one that is not UTF-8. Both bad keys contain "report" and would
  // match, so they are missing from the result for their encoding and for no other reason.
  const std::string first = list_page({"docs/report-ok.txt", "docs/report-caf\xe9.txt"}, "p2");
  const std::string second = list_page({"docs/\xff report", "docs/REPORT-2.txt"}, std::nullopt);
  script(Json::array({
      {{"path", "/bk"}, {"query", {{"continuation-token", "p2"}}},
       {"response", {{"status", 200}, {"body_base64", base64_text(second)}}}},
      {{"path", "/bk"}, {"response", {{"status", 200}, {"body_base64", base64_text(first)}}}},
  }));
  std::vector<SearchBatch> batches;
  const std::string out = captured_log([&] {
    run_search(handle_, "bk", "docs/", "s", "report", CancelToken(), [&](const SearchBatch& b) { batches.push_back(b); });
  });
  ASSERT_EQ(batches.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& b : batches) {
    for (const auto& m : b.matches) keys.push_back(m.key);
    // Every batch crosses the bridge as JSON: it must serialise.
    EXPECT_NO_THROW((void)search_batch_json(b).dump());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"docs/report-ok.txt", "docs/REPORT-2.txt"}));
  EXPECT_EQ(batches.back().scanned, 4u);  // listed, though never answered
  EXPECT_FALSE(batches.back().error);
  // The count covers both pages, so the warning is written once for the whole search and not for
  // each page.
  EXPECT_NE(out.find("WARN listed keys that are not valid UTF-8 were left out count=2"), std::string::npos) << out;
  EXPECT_EQ(out.find("left out", out.find("left out") + 1), std::string::npos) << out;
}

TEST_F(BrowseScripted, SearchFailureAndCancellation) {
  // The failure arrives inside a batch, since run_search returns nothing: one batch carries the
  // error and no further one follows.
  script(Json::array({{{"path", "/bk"}, {"response", xml("<Error><Code>AccessDenied</Code></Error>", 403)}}}));
  std::vector<SearchBatch> batches;
  run_search(handle_, "bk", "", "s", "x", CancelToken(), [&](const SearchBatch& b) { batches.push_back(b); });
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_TRUE(batches[0].error);
  EXPECT_EQ(batches[0].error->code, ErrorCode::AccessDenied);

  batches.clear();
  CancelToken cancelled;
  // The token is cancelled before the search starts. The search still sends its closing batch, so
  // the receiver learns that it is over, but with no error and, as the unchanged request count
  // shows, without asking the service.
  cancelled.cancel();
  const auto before = server_->requests().size();
  run_search(handle_, "bk", "", "s", "x", cancelled, [&](const SearchBatch& b) { batches.push_back(b); });
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].done);
  EXPECT_FALSE(batches[0].error);
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(BrowseScripted, SearchCancelledWhileWaitingForAPage) {
  script(Json::array({{{"path", "/bk"}, {"response", {{"action", "stall"}}}}}));
  CancelToken token;
  std::vector<SearchBatch> batches;
  // run_search blocks its caller until the search is over, so the cancellation has to come from a
  // second thread. The 200 ms give the request time to reach the stalled server; the search must
  // then break off the wait rather than check the token between pages alone.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  run_search(handle_, "bk", "", "s", "x", token, [&](const SearchBatch& b) { batches.push_back(b); });
  canceller.join();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].done);
  EXPECT_FALSE(batches[0].error);
}

TEST_F(BrowseScripted, SummariesCountBelowFolderForm) {
  // The rules are told apart by the prefix parameter. The empty prefix fits neither of the first
  // two and falls through to the last rule.
  script(Json::array({
      {{"path", "/bk"}, {"query", {{"prefix", "photos/"}}}, {"response", xml(list_page({"photos/", "photos/a"}, std::nullopt))}},
      {{"path", "/bk"}, {"query", {{"prefix", "denied/"}}}, {"response", xml("<Error><Code>AccessDenied</Code></Error>", 403)}},
      {{"path", "/bk"}, {"response", xml(list_page({"x"}, std::nullopt))}},
  }));
  // "photos" is asked for as "photos/", so a neighbour such as "photos-old" is not counted. The
  // folder's marker object counts like any other: two objects of 3 bytes give 6. An empty prefix
  // stays empty and means the whole bucket.
  auto r = summarize_prefixes_with(handle_, "bk", {"photos", ""}, CancelToken());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(prefix_summaries_json(*r).dump(),
            R"([{"prefix":"photos/","objects":2,"bytes":6,"truncated":false},)"
            R"({"prefix":"","objects":1,"bytes":3,"truncated":false}])");
  // One refused prefix fails the whole call, even though the prefixes around it could be counted.
  auto denied = summarize_prefixes_with(handle_, "bk", {"photos", "denied", ""}, CancelToken());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, ErrorCode::AccessDenied);
}

// The listing walks of the browsing commands, each with its listing's page form and the failure
// it ends with (none when it ended complete).
struct WalkCase {
  std::string name;
  // A page naming `next` as the following page (none: the last page), with one entry (number n) or none.
  std::function<std::string(const std::optional<std::string>& next, bool entry, int n)> page;
  // Runs the walk to its end against whatever the test has scripted.
  std::function<std::optional<AppError>()> run;
};

// Pairs each walk with a function that writes pages in its own XML form, so that one scripted
// sequence can be tried on all four. Search and summaries read the same kind of object listing and
// share `objects`.
std::vector<WalkCase> BrowseScripted::walks() {
  auto objects = [](const std::optional<std::string>& next, bool entry, int n) {
    // The flag follows from whether `next` is given, not from its text. An empty string therefore
    // makes a page that says more follows but names an empty token, which the test for listings
    // cut short depends on.
    std::string body = "<ListBucketResult><IsTruncated>" + std::string(next ? "true" : "false") + "</IsTruncated>";
    if (next) body += "<NextContinuationToken>" + *next + "</NextContinuationToken>";
    if (entry) body += "<Contents><Key>p/k" + std::to_string(n) + "</Key><Size>3</Size></Contents>";
    return body + "</ListBucketResult>";
  };
  // Turns the result of a walk into its error, or nothing on success. It is generic because the
  // walks return different result types.
  auto failure = [](const auto& r) { return r ? std::nullopt : std::optional<AppError>(r.error()); };
  return {
      {"search", objects,
       [this]() -> std::optional<AppError> {
         // A search reports through its batches, so the last one is kept: it must be marked done,
         // and its error, if there is one, is the outcome of the walk.
         std::optional<SearchBatch> last;
         run_search(handle_, "bk", "", "s", "x", CancelToken(), [&](const SearchBatch& b) { last = b; });
         EXPECT_TRUE(last && last->done);
         return last ? last->error : std::nullopt;
       }},
      {"summaries", objects, [this, failure] { return failure(summarize_prefixes_with(handle_, "bk", {"p"}, CancelToken())); }},
      {"buckets",
       [](const std::optional<std::string>& next, bool entry, int n) {
         // A bucket listing has no truncation flag. The presence of a token alone says that
         // another page follows.
         std::string body = "<ListAllMyBucketsResult><Buckets>";
         if (entry) body += "<Bucket><Name>b" + std::to_string(n) + "</Name></Bucket>";
         body += "</Buckets>";
         if (next) body += "<ContinuationToken>" + *next + "</ContinuationToken>";
         return body + "</ListAllMyBucketsResult>";
       },
       [this, failure] { return failure(collect_buckets(*handle_.client)); }},
      {"multipart uploads",
       [](const std::optional<std::string>& next, bool entry, int n) {
         std::string body = "<ListMultipartUploadsResult><IsTruncated>" + std::string(next ? "true" : "false") +
                            "</IsTruncated>";
         if (next) body += "<NextKeyMarker>" + *next + "</NextKeyMarker><NextUploadIdMarker>u</NextUploadIdMarker>";
         if (entry) body += "<Upload><Key>k" + std::to_string(n) + "</Key><UploadId>u</UploadId></Upload>";
         return body + "</ListMultipartUploadsResult>";
       },
       [this, failure] { return failure(collect_multipart_uploads(handle_, "bk")); }},
  };
}

// Pages A -> B -> A, each with an entry: the token A was named two pages earlier, so every walk
// ends there with the failure that says the listing does not end, never as a complete listing.
TEST_F(BrowseScripted, EveryListingWalkFailsWhenItNamesAPageAgain) {
  for (const auto& w : walks()) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(server_->reset());
    Json answers = Json::array();
    // Odd pages name A and even ones name B. Request 1 learns of A, request 2 asks for A and
    // learns of B, request 3 asks for B and is told A again, which is where the walk has to stop.
    // The fourth answer is there so that a walk without the check would go on and fail the count.
    for (int n = 1; n <= 4; ++n) answers.push_back(xml(w.page(n % 2 ? "A" : "B", true, n)));
    script(Json::array({Json{{"method", "GET"}, {"responses", answers}}}));
    const std::optional<AppError> e = w.run();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, aws::listing_repeats_error());
    EXPECT_EQ(e->message, "The storage service's listing does not end: it named a page it had already sent.");
    EXPECT_EQ(e->code, ErrorCode::Service);
    EXPECT_FALSE(e->retryable);
    EXPECT_EQ(server_->requests().size(), 3u);
  }
}

// A page that says the listing is truncated and names no next page (an empty token or marker):
// every walk with that flag fails with the failure that says the listing was cut short, never as a
// complete listing of what it had. Bucket listings have no flag: their empty token ends them.
TEST_F(BrowseScripted, EveryTruncatedListingWalkFailsWhenAPageNamesNoNextPage) {
  for (const auto& w : walks()) {
    // An empty token is the regular end of a bucket listing, so there is no failure to expect.
    if (w.name == "buckets") continue;
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(server_->reset());
    // The first page is sound and names A. The second claims that more follows but has an empty
    // token, so the walk has already collected entries and must still not pass them off as the
    // whole listing.
    Json answers = Json::array({xml(w.page("A", true, 1)), xml(w.page("", true, 2))});
    script(Json::array({Json{{"method", "GET"}, {"responses", answers}}}));
    const std::optional<AppError> e = w.run();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, aws::listing_cut_short_error());
    EXPECT_EQ(e->message,
              "The storage service's listing was cut short: a page said more followed but named no next page.");
    EXPECT_EQ(e->code, ErrorCode::Service);
    EXPECT_FALSE(e->retryable);
    EXPECT_EQ(server_->requests().size(), 2u);
  }
}

// The object list's single page refuses a truncated page that names no next page, as the walks
// do, and never sends an empty continuation token.
TEST_F(BrowseScripted, AnObjectPageCutShortIsAFailureAndAnEmptyTokenIsNeverSent) {
  // A missing token element and an empty one must be treated alike.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"no token", "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents></ListBucketResult>"},
      {"an empty token", "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken></NextContinuationToken>"
                         "<Contents><Key>a</Key></Contents></ListBucketResult>"},
  };
  for (const auto& [name, body] : pages) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(server_->reset());
    script(Json::array({{{"path", "/bk"}, {"response", xml(body)}}}));
    auto page = list_object_page(handle_, "bk", "", std::nullopt, std::nullopt);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), aws::listing_cut_short_error());
  }
  ASSERT_TRUE(server_->reset());
  // An empty token from the caller is not the same as none: it is refused as invalid input before
  // a request is made, as the cleared log shows.
  auto empty = list_object_page(handle_, "bk", "", std::string(), std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, ErrorCode::InvalidInput);
  EXPECT_TRUE(server_->requests().empty());
}

// Listings that page through the service stop asking once they hold 10,000 entries; the page
// that crosses the limit is kept whole.
TEST_F(BrowseScripted, PagedListingsStopAtTenThousandEntries) {
  struct Case {
    int per_page, want_pages;
  };
  // 1000 entries a page reach 10,000 exactly after ten pages. With 3000 a page, three pages hold
  // 9000, so a fourth is fetched and kept whole, which makes 12,000.
  for (const Case c : {Case{1000, 10}, Case{3000, 4}}) {
    ASSERT_TRUE(server_->reset());
    Json rules = Json::array();
    // The rules are added from the last page to the first because the bucket rule of page 1 has no
    // query. Placed earlier it would also fit the requests that carry a token, and the walk would
    // get page 1 again and again. Twelve pages are more than either case needs, so the limit ends
    // the walk and not the supply.
    for (int p = 12; p >= 1; --p) {  // page p answers token "t<p>"; the first page has none
      std::string buckets;
      // p * 10000 + i gives each entry a name of its own across the pages, as i stays below 3000.
      for (int i = 0; i < c.per_page; ++i) buckets += "<Bucket><Name>b" + std::to_string(p * 10000 + i) + "</Name></Bucket>";
      std::string uploads;
      for (int i = 0; i < c.per_page; ++i) {
        uploads += "<Upload><Key>k" + std::to_string(p * 10000 + i) + "</Key><UploadId>u</UploadId></Upload>";
      }
      const std::string next = "t" + std::to_string(p + 1);
      // Both listings live in one script, kept apart by their path: the service root for buckets
      // and /bk for uploads.
      Json bucket_rule = {{"path", "/"},
                          {"response", xml("<ListAllMyBucketsResult><Buckets>" + buckets + "</Buckets><ContinuationToken>" +
                                           next + "</ContinuationToken></ListAllMyBucketsResult>")}};
      Json upload_rule = {{"path", "/bk"},
                          {"response", xml("<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>" +
                                           next + "</NextKeyMarker><NextUploadIdMarker>u</NextUploadIdMarker>" + uploads +
                                           "</ListMultipartUploadsResult>")}};
      if (p > 1) {
        bucket_rule["query"] = {{"continuation-token", "t" + std::to_string(p)}};
        upload_rule["query"] = {{"key-marker", "t" + std::to_string(p)}};
      } else {
        upload_rule["query"] = {{"uploads", nullptr}};
      }
      rules.push_back(std::move(bucket_rule));
      rules.push_back(std::move(upload_rule));
    }
    script(std::move(rules));
    const std::size_t want = static_cast<std::size_t>(c.per_page * c.want_pages);

    auto buckets = collect_buckets(*handle_.client);
    ASSERT_TRUE(buckets) << buckets.error();
    EXPECT_EQ(buckets->buckets.size(), want) << c.per_page;
    EXPECT_EQ(server_->requests().size(), static_cast<std::size_t>(c.want_pages)) << c.per_page;

    auto uploads = collect_multipart_uploads(handle_, "bk");
    if (c.per_page > 1000) {
      // More uploads than the service's default page of 1,000 are no listing page.
      ASSERT_FALSE(uploads) << c.per_page;
      EXPECT_EQ(uploads.error().code, ErrorCode::Service) << uploads.error();
      // The bucket walk's four requests plus the single upload page that was refused make five.
      // The log is not cleared between the two walks.
      EXPECT_EQ(server_->requests().size(), static_cast<std::size_t>(c.want_pages + 1)) << c.per_page;
      continue;
    }
    ASSERT_TRUE(uploads) << uploads.error();
    EXPECT_EQ(uploads->size(), want) << c.per_page;
    // Both walks together: twice ten requests.
    EXPECT_EQ(server_->requests().size(), static_cast<std::size_t>(2 * c.want_pages)) << c.per_page;
  }
}

// Rules answering a walk of `pages` listing pages: page p (from 1) answers the token "p<p>" (the
// first page none) and names the next page's token, except the last page.
Json listing_pages(int pages, const std::vector<std::string>& keys) {
  Json rules = Json::array();
  // Counts down for the same reason as above: the rule of page 1 has no query and would also fit
  // the later requests if it stood first.
  for (int p = pages; p >= 1; --p) {
    const auto next = p < pages ? std::optional<std::string>("p" + std::to_string(p + 1)) : std::nullopt;
    Json rule = {{"path", "/bk"},
                 {"response", {{"status", 200}, {"headers", {{"Content-Type", "application/xml"}}},
                               {"body", list_page(keys, next)}}}};
    if (p > 1) rule["query"] = {{"continuation-token", "p" + std::to_string(p)}};
    rules.push_back(std::move(rule));
  }
  return rules;
}

TEST_F(BrowseScripted, SearchStopsAtFiveThousandMatchesMidPage) {
  // 600 matches in every page of 1000: the 5000th is found in the ninth page.
  std::vector<std::string> keys;
  // Three of every five keys are hits, which makes 600 in 1000. "miss-" does not contain "hit", so
  // no other key matches.
  for (int i = 0; i < 1000; ++i) keys.push_back((i % 5 < 3 ? "hit-" : "miss-") + std::to_string(i));
  script(listing_pages(12, keys));
  std::vector<SearchBatch> batches;
  run_search(handle_, "bk", "", "s", "hit", CancelToken(), [&](const SearchBatch& b) { batches.push_back(b); });
  // Nine pages and the closing batch.
  ASSERT_EQ(batches.size(), 10u);
  std::uint64_t matches = 0;
  // Stops before the last two batches, which leaves the eight full ones: 8 * 600 = 4800 matches.
  // The ninth page may therefore add just 200.
  for (std::size_t i = 0; i + 2 < batches.size(); ++i) {
    EXPECT_EQ(batches[i].matches.size(), 600u) << i;
    EXPECT_FALSE(batches[i].limitReached) << i;
    matches += batches[i].matches.size();
  }
  const SearchBatch& ninth = batches[8];
  EXPECT_EQ(ninth.matches.size(), 200u);
  // 66 groups of five hold 198 hits and end at key 329, so hit-330 is the 199th and hit-331 the
  // 200th.
  EXPECT_EQ(ninth.matches.back().key, "hit-331");  // the 200th match of the page
  EXPECT_TRUE(ninth.limitReached);
  EXPECT_EQ(ninth.scanned, 9000u);  // the whole page counts
  EXPECT_EQ(matches + ninth.matches.size(), MAX_SEARCH_MATCHES);
  EXPECT_EQ(search_batch_json(batches.back()).dump(),
            R"({"searchId":"s","matches":[],"scanned":9000,"done":true,"limitReached":true,"error":null})");
  EXPECT_EQ(server_->requests().size(), 9u) << "no page is asked for after the limit";
}

TEST_F(BrowseScripted, SummaryStopsCountingAtOneHundredThousandObjects) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("big/" + std::to_string(i));
  // One page more than the limit allows: 100 pages of 1000 make 100,000 objects, and page 101 is
  // what makes `truncated` true. It is never requested, since the page before it already names a
  // next one.
  script(listing_pages(101, keys));
  auto r = summarize_prefixes_with(handle_, "bk", {"big"}, CancelToken());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(prefix_summaries_json(*r).dump(), R"([{"prefix":"big/","objects":100000,"bytes":300000,"truncated":true}])");
  EXPECT_EQ(server_->requests().size(), 100u);

  // A folder just under the limit is counted whole.
  ASSERT_TRUE(server_->reset());
  // 99 pages end by themselves at 99,000 objects, so the summary is complete and not marked as
  // truncated.
  script(listing_pages(99, keys));
  auto whole = summarize_prefixes_with(handle_, "bk", {"big/"}, CancelToken());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(prefix_summaries_json(*whole).dump(), R"([{"prefix":"big/","objects":99000,"bytes":297000,"truncated":false}])");
}

TEST(BrowseGlue, CancelSearchAndScanCancelOnlyTheirOwnId) {
  AppState state;
  state.searches = std::make_shared<RunningSearches>();
  state.scans = std::make_shared<CancelRegistry>();
  // Copies of a token share one state, so these local ones show what happens to the copies put
  // into the tables.
  const CancelToken search, scan, other_scan;
  state.searches->cancel_all_and_insert("s1", {search, nullptr});
  state.scans->insert("s1", scan);
  state.scans->insert("s2", other_scan);
  CommandTable table;
  register_browse_commands(table);
  // The state has no client registry here; both cancel commands work on the tables of running
  // searches and scans alone.
  auto call = [&](const char* name, Json args) { return (*table.find(name))(state, Args(name, args)); };

  // s2 exists only as a scan. The call succeeds without touching it, because an id that is not
  // known is no failure.
  ASSERT_TRUE(call("cancel_search", Json{{"searchId", "s2"}}));
  EXPECT_FALSE(search.is_cancelled());
  EXPECT_FALSE(other_scan.is_cancelled()) << "a search under the id of a scan is another table";
  ASSERT_TRUE(call("cancel_search", Json{{"searchId", "s1"}}));
  EXPECT_TRUE(search.is_cancelled());
  EXPECT_FALSE(scan.is_cancelled()) << "a scan under the same id is another table";
  // Cancelling a search also takes its entry out of the table.
  EXPECT_FALSE(state.searches->get("s1"));
  ASSERT_TRUE(call("cancel_scan", Json{{"scanId", "s1"}}));
  EXPECT_TRUE(scan.is_cancelled());
  // An unknown id is no failure.
  EXPECT_TRUE(call("cancel_search", Json{{"searchId", "nothing"}}));
  EXPECT_TRUE(call("cancel_scan", Json{{"scanId", "nothing"}}));
  // A missing scanId is different from an unknown one: it is a faulty call and fails.
  EXPECT_FALSE(call("cancel_scan", Json::object()));
}

// The page's acknowledgement reaches the gate of the search it names, and only the number of
// the batch awaited lets the next one go.
TEST(BrowseGlue, AckSearchBatchLetsTheNextBatchGoOnlyForTheAwaitedNumber) {
  AppState state;
  state.searches = std::make_shared<RunningSearches>();
  std::vector<std::uint64_t> sent;
  // Records the number of each batch the gate lets through, in place of a channel to the page.
  auto gate = std::make_shared<SearchBatchGate>([&](const SearchBatch&, std::uint64_t seq) { sent.push_back(seq); });
  state.searches->cancel_all_and_insert("s", {CancelToken(), gate});
  CommandTable table;
  register_browse_commands(table);
  auto call = [&](Json args) { return (*table.find("ack_search_batch"))(state, Args("ack_search_batch", args)); };
  SearchBatch batch;
  batch.searchId = "s";
  // The first batch goes out at once. The gate then holds back the others until the first has been
  // acknowledged, so three offers make one send.
  for (int i = 0; i < 3; ++i) gate->offer(batch);
  ASSERT_EQ(sent.size(), 1u);
  struct Case {
    const char* name;
    Json args;
    bool ok;
    std::size_t sent;
  };
  // The rows run in order on the same gate, and `sent` is the total so far. A wrong id or number
  // is accepted without effect, while a call without a number fails as a faulty call. The awaited
  // number releases a second send; repeating it does nothing, because the gate is by then waiting
  // for another number.
  const std::vector<Case> cases = {
      {"another search's id", Json{{"searchId", "t"}, {"seq", sent[0]}}, true, 1},
      {"a number not awaited", Json{{"searchId", "s"}, {"seq", sent[0] + 1}}, true, 1},
      {"no number", Json{{"searchId", "s"}}, false, 1},
      {"the awaited number", Json{{"searchId", "s"}, {"seq", sent[0]}}, true, 2},
      {"the same number again", Json{{"searchId", "s"}, {"seq", sent[0]}}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(call(c.args)), c.ok);
    EXPECT_EQ(sent.size(), c.sent);
  }
}

TEST(BrowseGlue, MetadataCopyPartSizeHasAFloorOf64MiB) {
  const std::uint64_t MiB = 1048576;
  struct Case {
    // The setting is in MiB and the result in bytes. Everything up to 64 gives the floor, so 8
    // still means 64 MiB, and from 65 on the setting itself counts.
    std::uint64_t setting_mib, want;
  } cases[] = {{0, 64 * MiB}, {8, 64 * MiB}, {63, 64 * MiB}, {64, 64 * MiB}, {65, 65 * MiB}, {512, 512 * MiB}};
  for (const auto& c : cases) EXPECT_EQ(metadata_copy_part_size(c.setting_mib), c.want) << c.setting_mib;
}

// A transfer manager stand-in with one running transfer on bk/k.
using FakeTransfers = testing::FakeTransfers;

// Keeps every message, so that a test can show that a refused command sent nothing.
struct CapturingChannel final : Channel {
  std::vector<Json> messages;
  void send(const Json& m) override { messages.push_back(m); }
  void close() override {}
};

CommandOutcome run(const CommandTable& table, AppState& state, const std::string& name, const Json& args) {
  return testing::call_command(table, state, name, args);
}

TEST(BrowseCommands, AbortRefusedWhileATransferOwnsTheUpload) {
  CommandTable table;
  register_browse_commands(table);
  AppState state;
  auto transfers = std::make_shared<FakeTransfers>();
  transfers->pending = 1;
  transfers->running = {{"bk", "k"}};
  state.transfers = transfers;
  // The bucket and key are those of the running transfer. The state has no client registry, so the
  // refusal has to come before the command asks for clients.
  const Json args = {{"profileId", Uuid::new_v4().to_string()}, {"bucket", "bk"}, {"key", "k"}, {"uploadId", "owned"}};
  auto r = run(table, state, "abort_multipart_upload", args);
  ASSERT_FALSE(r);
  const auto& e = std::get<AppError>(r.error());
  EXPECT_EQ(e.code, ErrorCode::Conflict);
  EXPECT_EQ(e.message, "That upload is in progress in Ostrel. Cancel it from the transfers panel.");
}

TEST(BrowseCommands, ChecksThatComeFirst) {
  CommandTable table;
  register_browse_commands(table);
  AppState state;  // no registry: a check that comes first answers before it is needed
  const std::string pid = Uuid::new_v4().to_string();
  // The extension is in capitals, so the check for files that must not be opened has to ignore
  // case.
  auto open = run(table, state, "open_object", {{"profileId", pid}, {"bucket", "b"}, {"key", "tools/setup.SH"}});
  ASSERT_FALSE(open);
  EXPECT_EQ(std::get<AppError>(open.error()).code, ErrorCode::Unsupported);
  // The confirmation has a trailing blank. It must match exactly and is not trimmed, unlike the
  // name given when a bucket is created.
  auto del = run(table, state, "delete_bucket", {{"profileId", pid}, {"name", "b"}, {"confirmName", "b "}});
  ASSERT_FALSE(del);
  EXPECT_EQ(std::get<AppError>(del.error()).message, "Type the bucket name exactly to confirm.");
  auto channel = std::make_shared<CapturingChannel>();
  // The query holds nothing but blanks and a tab, which counts as empty.
  const Json search_args{{"profileId", pid}, {"bucket", "b"}, {"prefix", ""}, {"query", " \t "},
                         {"searchId", "s"}, {"onBatch", 1}};
  // Built by hand instead of through `run`, because this command needs a way to turn onBatch into
  // a channel.
  Args a("search_objects", search_args, [channel](const Json&) { return channel; });
  auto search = (*table.find("search_objects"))(state, a);
  ASSERT_FALSE(search);
  EXPECT_EQ(std::get<AppError>(search.error()).message, "Enter something to search for.");
  EXPECT_TRUE(channel->messages.empty());
}

TEST(BrowseCommands, MetadataUpdateArgument) {
  // A null field reads as not set, just like one left out.
  auto u = JsonCodec<MetadataUpdate>::read(Json{{"contentType", "text/plain"}, {"cacheControl", nullptr},
                                                {"expires", "x"}, {"metadata", {{"a", "1"}}}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->contentType.value(), "text/plain");
  EXPECT_FALSE(u->cacheControl);
  EXPECT_EQ(u->metadata.at("a"), "1");
  // Leaving out the metadata gives an empty map, but the three calls below must fail: an explicit
  // null, a metadata value that is a number, and a content type that is a number. Nothing is
  // converted to text.
  EXPECT_TRUE(JsonCodec<MetadataUpdate>::read(Json::object())->metadata.empty());
  EXPECT_FALSE(JsonCodec<MetadataUpdate>::read(Json{{"metadata", nullptr}}));
  EXPECT_FALSE(JsonCodec<MetadataUpdate>::read(Json{{"metadata", {{"a", 1}}}}));
  EXPECT_FALSE(JsonCodec<MetadataUpdate>::read(Json{{"contentType", 5}}));
  // The fields can also come as an array, matched by position: the fifth element is the content
  // language.
  auto arr = JsonCodec<MetadataUpdate>::read(Json::array({"t", nullptr, nullptr, nullptr, "en"}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->contentLanguage.value(), "en");
}

// Pages with nothing in them that always name a fresh next page: every walk gives up after the
// same run of such pages, with the failure that says the listing does not end.
TEST_F(BrowseScripted, EveryListingWalkGivesUpOnARunOfEmptyPagesWithFreshTokens) {
  // With `numbered` set, the server puts a new number in place of {n} in each answer. No token
  // ever repeats, so the check for repeated pages cannot be what ends these walks.
  auto endless = [](std::string body) {
    return Json{{"status", 200}, {"numbered", true}, {"body", std::move(body)}};
  };
  const Json objects = endless(
      "<ListBucketResult><KeyCount>0</KeyCount><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>t{n}</NextContinuationToken></ListBucketResult>");
  struct Walk {
    std::string name;
    Json page;
    std::function<std::optional<AppError>()> run;
  };
  const std::vector<Walk> walks = {
      {"search", objects,
       [&]() -> std::optional<AppError> {
         std::optional<SearchBatch> last;
         run_search(handle_, "bk", "", "s", "x", CancelToken(), [&](const SearchBatch& b) { last = b; });
         EXPECT_TRUE(last && last->done);
         return last ? last->error : std::nullopt;
       }},
      {"summaries", objects,
       [&]() -> std::optional<AppError> {
         auto r = summarize_prefixes_with(handle_, "bk", {"p"}, CancelToken());
         return r ? std::nullopt : std::optional<AppError>(r.error());
       }},
      {"buckets",
       endless("<ListAllMyBucketsResult><Buckets></Buckets><ContinuationToken>t{n}</ContinuationToken>"
               "</ListAllMyBucketsResult>"),
       [&]() -> std::optional<AppError> {
         auto r = collect_buckets(*handle_.client);
         return r ? std::nullopt : std::optional<AppError>(r.error());
       }},
      {"multipart uploads",
       endless("<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>k{n}</NextKeyMarker>"
               "<NextUploadIdMarker>u{n}</NextUploadIdMarker></ListMultipartUploadsResult>"),
       [&]() -> std::optional<AppError> {
         auto r = collect_multipart_uploads(handle_, "bk");
         return r ? std::nullopt : std::optional<AppError>(r.error());
       }},
  };
  for (const auto& w : walks) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(server_->reset());
    // Set as the default answer, it serves every request of the walk without end. The walk's own
    // limit is the one thing that stops it.
    ASSERT_TRUE(server_->load(Json{{"default", w.page}}));
    const std::optional<AppError> e = w.run();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, aws::listing_never_ends_error());
    EXPECT_EQ(e->code, ErrorCode::Service);
    EXPECT_FALSE(e->retryable);
    // The exact count shows that all walks share one limit and that it applies to empty pages in a
    // row from the very first page.
    EXPECT_EQ(server_->requests().size(), aws::MAX_EMPTY_PAGE_RUN);
  }
}

// 999 empty pages and then one with one entry, for ever: every walk gives up after its first
// thousand pages, which brought fewer than one entry in ten pages.
TEST_F(BrowseScripted, EveryListingWalkGivesUpOnPagesThatBringAlmostNothing) {
  for (const auto& w : walks()) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(server_->reset());
    Json answers = Json::array();
    // Page 1000 is the one page with an entry. Every page names a new token, and 1100 answers are
    // more than the walk may use, so it cannot end because the script ran out.
    for (int n = 1; n <= 1100; ++n) answers.push_back(xml(w.page("t" + std::to_string(n), n % 1000 == 0, n)));
    script(Json::array({Json{{"method", "GET"}, {"responses", answers}}}));
    const std::optional<AppError> e = w.run();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, aws::listing_too_sparse_error());
    // A user reads the same text for a sparse listing as for a run of empty pages.
    EXPECT_EQ(e->message, aws::listing_never_ends_error().message);
    EXPECT_FALSE(e->retryable);
    EXPECT_EQ(server_->requests().size(), aws::SPARSE_WALK_PAGES);
  }
}

// A run of 999 empty pages alone ends nothing: a walk whose thousandth page brings one entry per
// ten pages so far goes on to its end; one entry fewer and it is given up there.
TEST_F(BrowseScripted, LongRunsOfEmptyPagesEndOnlyAWalkBelowOneEntryInTenPages) {
  struct Case {
    int entries;  // on page 1000
    bool completes;
  };
  // After 1000 pages the walk needs one entry per ten pages, which is 100. With 100 it goes on,
  // and with 99 it is given up although page 1000 was not empty.
  for (const Case c : {Case{100, true}, Case{99, false}}) {
    SCOPED_TRACE(c.entries);
    ASSERT_TRUE(server_->reset());
    Json answers = Json::array();
    // Pages 1 to 999 are empty but lead on with tokens t1 to t999.
    for (int n = 1; n < 1000; ++n) answers.push_back(xml(list_page({}, "t" + std::to_string(n))));
    std::vector<std::string> keys;
    for (int i = 0; i < c.entries; ++i) keys.push_back("p/k" + std::to_string(i));
    // All the entries come on page 1000, where the rate is judged. This page still names another,
    // so a walk that goes on makes request 1001, which brings the empty last page.
    answers.push_back(xml(list_page(keys, "t1000")));
    answers.push_back(xml(list_page({}, std::nullopt)));
    script(Json::array({Json{{"method", "GET"}, {"responses", answers}}}));
    auto r = summarize_prefixes_with(handle_, "bk", {"p/"}, CancelToken());
    if (c.completes) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].objects, static_cast<std::uint64_t>(c.entries));
      EXPECT_EQ(server_->requests().size(), 1001u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), aws::listing_too_sparse_error());
      EXPECT_EQ(server_->requests().size(), 1000u);
    }
  }
}

// Pages that always name a fresh page and bring only entries the walk drops (a bucket without a
// name, an upload without an id, a key that is not UTF-8): the walk counts what it keeps, so it
// gives up after the run of empty pages instead of listing for ever.
TEST_F(BrowseScripted, EveryListingWalkGivesUpOnEndlessPagesOfEntriesItDrops) {
  struct Walk {
    std::string name;
    std::string page;  // page n, with "{n}" for n
    std::function<std::optional<AppError>()> run;
  };
  auto failure = [](const auto& r) { return r ? std::nullopt : std::optional<AppError>(r.error()); };
  const std::vector<Walk> walks = {
      {"search",
       "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t{n}</NextContinuationToken>"
       "<Contents><Key>p/\xff{n}</Key><Size>3</Size></Contents></ListBucketResult>",
       [&]() -> std::optional<AppError> {
         std::optional<SearchBatch> last;
         run_search(handle_, "bk", "", "s", "x", CancelToken(), [&](const SearchBatch& b) { last = b; });
         EXPECT_TRUE(last && last->done);
         return last ? last->error : std::nullopt;
       }},
      {"buckets",
       "<ListAllMyBucketsResult><Buckets><Bucket><Name></Name></Bucket></Buckets>"
       "<ContinuationToken>t{n}</ContinuationToken></ListAllMyBucketsResult>",
       [&] { return failure(collect_buckets(*handle_.client)); }},
      {"multipart uploads",
       "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>k{n}</NextKeyMarker>"
       "<Upload><Key>k{n}</Key></Upload></ListMultipartUploadsResult>",
       [&] { return failure(collect_multipart_uploads(handle_, "bk")); }},
  };
  for (const auto& w : walks) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(server_->reset());
    // As raw bytes: a key that is not UTF-8 cannot travel in the script's JSON text.
    Json answers = Json::array();
    // Ten answers more than the limit, so that the walk stops by its own count and not for lack of
    // answers.
    for (std::size_t n = 1; n <= aws::MAX_EMPTY_PAGE_RUN + 10; ++n) {
      std::string body = w.page;
      // A page can contain {n} several times, as the upload page does in its marker and its key.
      // Each pass replaces the first one left; the digits put in never form a new {n}, so the loop
      // ends.
      for (std::size_t at; (at = body.find("{n}")) != std::string::npos;) body.replace(at, 3, std::to_string(n));
      answers.push_back(Json{{"status", 200}, {"body_base64", base64_text(body)}});
    }
    script(Json::array({Json{{"method", "GET"}, {"responses", answers}}}));
    const std::optional<AppError> e = w.run();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, aws::listing_never_ends_error());
    EXPECT_EQ(server_->requests().size(), aws::MAX_EMPTY_PAGE_RUN);
  }
}

// Fresh tokens for ever, each page with one entry the walk keeps: no guard of repeats, runs or
// rates stops it, so every walk ends at its page bound with the failure that says the listing
// does not end (and the tokens it remembers stay bounded).
TEST_F(BrowseScripted, EveryListingWalkEndsAtItsPageBound) {
  // Lowers the page bound to 40 for as long as this object lives, which spares the test from
  // scripting the real bound. It needs a name: an unnamed temporary would be gone before the walks
  // start.
  const test::WalkPageBound bound(40);
  for (const auto& w : walks()) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(server_->reset());
    // The page functions take the entry as an int, so {n} cannot be passed in directly. The number
    // 987654 marks the place and is then swapped for {n}, after which the server gives both the
    // token and the entry a new number in each answer.
    std::string page = w.page("t{n}", true, 987654);
    page.replace(page.find("987654"), 6, "{n}");
    ASSERT_TRUE(server_->load(Json{{"default", {{"status", 200}, {"numbered", true}, {"body", page}}}}));
    const std::optional<AppError> e = w.run();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, aws::listing_too_long_error());
    EXPECT_EQ(e->message, "The storage service's listing does not end: it kept naming further pages.");
    EXPECT_EQ(e->code, ErrorCode::Service);
    EXPECT_FALSE(e->retryable);
    EXPECT_EQ(server_->requests().size(), 40u);
  }
}

// A bucket or upload listing whose page never comes ends as cancelled once its token is
// cancelled; one cancelled before it starts sends nothing.
TEST_F(BrowseScripted, BucketAndUploadListingsCanBeCancelled) {
  struct Walk {
    std::string name;
    // Takes the token as an argument, so that the same walk can be run first with a live token and
    // then with a cancelled one.
    std::function<std::optional<AppError>(const CancelToken&)> run;
  };
  auto failure = [](const auto& r) { return r ? std::nullopt : std::optional<AppError>(r.error()); };
  const std::vector<Walk> walks = {
      {"buckets", [&](const CancelToken& c) { return failure(collect_buckets(*handle_.client, c)); }},
      {"multipart uploads", [&](const CancelToken& c) { return failure(collect_multipart_uploads(handle_, "bk", c)); }},
  };
  for (const auto& w : walks) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(server_->reset());
    script(Json::array({{{"method", "GET"}, {"response", {{"action", "stall"}}}}}));
    CancelToken token;
    // The walk blocks this thread while the server stalls, so the token is cancelled from another
    // one, 200 ms after the start.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      token.cancel();
    });
    const std::optional<AppError> e = w.run(token);
    canceller.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ErrorCode::Cancelled);
    EXPECT_EQ(server_->requests().size(), 1u);

    // The same token again, cancelled by now. The request count stays at the one from the first
    // run.
    const std::optional<AppError> before = w.run(token);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->code, ErrorCode::Cancelled);
    EXPECT_EQ(server_->requests().size(), 1u) << "a cancelled listing sends nothing";
  }
}

TEST(BrowseCommands, NewBucketNames) {
  for (const char* ok : {"abc", "a.b-c", "1.2.3.256", "xn--abc", "1.2.3"}) EXPECT_TRUE(check_new_bucket_name(ok)) << ok;
  for (const char* bad : {"ab", "My-Bucket", "-logs", "logs-", ".logs", "my..logs", "192.168.5.4", "010.001.002.003",
                          "my_logs"}) {
    auto r = check_new_bucket_name(bad);
    ASSERT_FALSE(r) << bad;
    // The dash is written as UTF-8 bytes. The literal is broken off before "63" because a hex
    // escape takes in every hex digit that follows it, and \x93 would otherwise swallow the
    // number.
    EXPECT_EQ(r.error().message,
              "Bucket names must be 3\xE2\x80\x93" "63 characters of lowercase letters, digits, dots and hyphens, and "
              "start and end with a letter or digit.");
  }
  // One character over the limit of 63.
  EXPECT_FALSE(check_new_bucket_name(std::string(64, 'a')));
}

}  // namespace
}  // namespace ostrel::commands
