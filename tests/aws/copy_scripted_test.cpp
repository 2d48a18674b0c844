// Server-side copy against the scripted server: the exact requests of both paths.
#include "aws/copy.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "support/scripted_server.hpp"

namespace ostrel::aws {

using core::ErrorCode;

namespace {

using test::ScriptedServer;

const char* kCopyNs = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

// Builds one HEAD rule for the scripted server. Headers are name and value pairs in an array, so
// their order is fixed: Content-Length at index 0, ETag at index 1, then whatever extra holds.
// changed_head_rule reaches the ETag by that index. The ETag value carries its own double quotes,
// and the tests expect them back unchanged in the copy's condition header.
Json head_rule(const std::string& path, std::int64_t size, Json extra = Json::array()) {
  Json headers = Json::array({Json::array({"Content-Length", std::to_string(size)}), Json::array({"ETag", "\"src-etag\""})});
  for (auto& h : extra) headers.push_back(h);
  return Json{{"method", "HEAD"}, {"path", path}, {"response", {{"status", 200}, {"headers", headers}}}};
}

// The source's HEAD: as head_rule the first time, with another ETag every later time (the source
// changed after it was read).
Json changed_head_rule(const std::string& path, std::int64_t size) {
  Json rule = head_rule(path, size);
  Json changed = rule["response"];
  // Index [1][1] is the value of the second header pair, the ETag. It has to follow the order in
  // which head_rule builds the list.
  changed["headers"][1][1] = "\"other\"";
  // A list under "responses" is played in order: the first HEAD sees the original ETag, the second
  // sees "other".
  rule["responses"] = Json::array({rule["response"], changed});
  // Later HEADs go on getting the last entry, so the source stays changed however often it is
  // looked at.
  rule["repeat_last"] = true;
  // The single response gives way to the list. It can go only now, because the list above was
  // built from it.
  rule.erase("response");
  return rule;
}

// The ETag here differs from the source's, so a test that finds "new" in the outcome knows it was
// read from the answer to the PUT and not from the HEAD.
std::string copy_result() {
  return std::string("<CopyObjectResult") + kCopyNs + "><ETag>\"new\"</ETag></CopyObjectResult>";
}

// Gives each test its own server and a handle that points at it. handle_ is declared after
// server_, so it is destroyed first, while the server still exists.
class CopyScripted : public ::testing::Test {
 protected:
  // The handle needs the endpoint of a running server, hence the order. A failed ASSERT here makes
  // the test framework skip the test body, so the tests use server_ and handle_ without checking
  // them.
  void SetUp() override {
    server_ = ScriptedServer::start();
    ASSERT_TRUE(server_);
    handle_ = test::scripted_handle(server_->endpoint());
    ASSERT_TRUE(handle_.client);
  }
  // Both sides share one handle, so source and destination differ only by bucket and key.
  // singleCopyLimit keeps its default; tests that want the multipart path lower it to 1 MiB. A
  // part size of 0 asks for no particular size, which gives parts of 5 MiB for the sizes used
  // here.
  CopyRequest request(const std::string& src_key, const std::string& dst_key) {
    CopyRequest r;
    r.source = {handle_, "src", src_key};
    r.destination = {handle_, "dst", dst_key};
    r.partSize = 0;
    r.partConcurrency = 2;
    return r;
  }
  std::unique_ptr<ScriptedServer> server_;
  S3Handle handle_;
};

// S3 keeps metadata on a plain copy by itself, but takes storage class and encryption from the
// request or the bucket's defaults. So the copy has to read those from the HEAD and send them,
// while Content-Type and Expires stay out of the PUT.
TEST_F(CopyScripted, CopyWithoutUpdateKeepsClassEncryptionAndTags) {
  Json extra = Json::array({Json::array({"x-amz-storage-class", "STANDARD_IA"}),
                            Json::array({"x-amz-server-side-encryption", "aws:kms"}),
                            Json::array({"x-amz-server-side-encryption-aws-kms-key-id", "kid"}),
                            Json::array({"x-amz-server-side-encryption-bucket-key-enabled", "false"}),
                            Json::array({"Expires", "Wed, 21 Oct 2030 07:28:00 GMT"}),
                            Json::array({"Content-Type", "text/plain"})});
  // The HEAD rule's path is the encoded key: in "a b+%~/c" the space becomes %20, the plus %2B and
  // the percent sign %25, while the tilde and the slash stay. The PUT rule names no path, so its
  // path is checked on the recorded request instead.
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({head_rule("/src/a%20b%2B%25~/c", 10, extra),
                                                        Json{{"method", "PUT"},
                                                             {"response", {{"status", 200}, {"body", copy_result()}}}}})}}));
  CopyRequest r = request("a b+%~/c", "out");
  std::vector<std::uint64_t> seen;
  r.progress = [&](std::uint64_t n) { seen.push_back(n); };
  auto out = copy_object_server_side(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->etag, "\"new\"");
  EXPECT_EQ(out->size, 10);
  // A single-request copy reports progress once, with the full size.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{10}));

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Request 0 is the HEAD, request 1 the copy itself.
  const auto& put = reqs[1];
  EXPECT_EQ(put.path, "/dst/out");
  EXPECT_EQ(put.header("x-amz-copy-source"), "src/a%20b%2B%25~/c");
  // The ETag read by the HEAD becomes the copy's condition, so a source replaced between the two
  // requests is refused and not copied with the old object's class and encryption.
  EXPECT_EQ(put.header("x-amz-copy-source-if-match"), "\"src-etag\"");
  EXPECT_EQ(put.header("x-amz-tagging-directive"), "COPY");
  EXPECT_FALSE(put.header("x-amz-metadata-directive"));
  // Holds when the header is missing or has another value; what must not appear is the source's
  // own text/plain.
  EXPECT_FALSE(put.header("Content-Type").has_value() && put.header("Content-Type") == "text/plain");
  EXPECT_FALSE(put.header("Expires"));
  EXPECT_EQ(put.header("x-amz-storage-class"), "STANDARD_IA");
  EXPECT_EQ(put.header("x-amz-server-side-encryption"), "aws:kms");
  EXPECT_EQ(put.header("x-amz-server-side-encryption-aws-kms-key-id"), "kid");
  EXPECT_EQ(put.header("x-amz-server-side-encryption-bucket-key-enabled"), "false");
}

// With the REPLACE directive the service takes no metadata from the source, so whatever should
// survive and is not part of the update, such as Expires and the redirect location, has to be read
// from the HEAD and sent again.
TEST_F(CopyScripted, ReplaceCopyCarriesExpiresAndTheUpdate) {
  Json extra = Json::array({Json::array({"Expires", "Wed, 21 Oct 2030 07:28:00 GMT"}),
                            Json::array({"x-amz-website-redirect-location", "/elsewhere"}),
                            Json::array({"x-amz-meta-old", "gone"}),
                            Json::array({"x-amz-server-side-encryption", "aws:fsx"})});
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({head_rule("/src/k", 5, extra),
                                                        Json{{"method", "PUT"},
                                                             {"response", {{"status", 200}, {"body", copy_result()}}}}})}}));
  CopyRequest r = request("k", "k");
  // This makes source and destination the same object, which is allowed here because an update is
  // set.
  r.destination.bucket = "src";
  // An unset field and an empty one differ: the empty Content-Disposition is sent as an empty
  // header, while the unset Cache-Control is not sent at all.
  r.update = MetadataUpdate{"image/png", std::nullopt, "", std::nullopt, std::nullopt, {{"new", "v"}}};
  auto out = copy_object_server_side(r);
  ASSERT_TRUE(out) << out.error();
  const auto put = server_->requests().at(1);
  EXPECT_EQ(put.path, "/src/k");
  EXPECT_EQ(put.header("x-amz-metadata-directive"), "REPLACE");
  EXPECT_EQ(put.header("Content-Type"), "image/png");
  EXPECT_EQ(put.header("Content-Disposition"), "");
  EXPECT_FALSE(put.header("Cache-Control"));
  EXPECT_EQ(put.header("x-amz-meta-new"), "v");
  // The update's user metadata replaces the source's as a whole; the two are not merged.
  EXPECT_FALSE(put.header("x-amz-meta-old"));
  EXPECT_EQ(put.header("Expires"), "Wed, 21 Oct 2030 07:28:00 GMT");
  EXPECT_EQ(put.header("x-amz-website-redirect-location"), "/elsewhere");
  // "aws:fsx" is among the names that sse_from_name drops, so the source's encryption is not
  // passed on here.
  EXPECT_FALSE(put.header("x-amz-server-side-encryption"));
  EXPECT_FALSE(put.header("x-amz-storage-class"));
}

// The refusals come at two stages: a same-object copy and an empty key are found before anything
// is sent, the other two after the source's HEAD.
TEST_F(CopyScripted, RefusalsBeforeTheCopy) {
  // Same object without update: nothing is sent.
  CopyRequest same_req = request("k", "k");
  same_req.destination.bucket = "src";
  auto same = copy_object_server_side(same_req);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, "The source and destination are the same object.");
  auto empty_dst = copy_object_server_side(request("k", ""));
  ASSERT_FALSE(empty_dst);
  EXPECT_EQ(empty_dst.error().message, "The object key must not be empty.");
  EXPECT_TRUE(server_->requests().empty());

  // Customer-key encryption: only the HEAD is sent.
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({head_rule(
                                     "/src/k", 5,
                                     Json::array({Json::array({"x-amz-server-side-encryption-customer-algorithm", "AES256"})}))})}}));
  auto ssec = copy_object_server_side(request("k", "other"));
  ASSERT_FALSE(ssec);
  EXPECT_EQ(ssec.error().code, ErrorCode::Unsupported);
  // The two refusals above sent nothing, so the log can be counted from zero without a reset.
  EXPECT_EQ(server_->requests().size(), 1u);

  // A bad update: only the HEAD is sent.
  ASSERT_TRUE(server_->reset());
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({head_rule("/src/k", 5)})}}));
  CopyRequest bad = request("k", "other");
  bad.update = MetadataUpdate{};
  // The space makes the key invalid. validate_user_metadata has the rules for such keys.
  bad.update->metadata = {{"my key", "v"}};
  auto refused = copy_object_server_side(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(server_->requests().size(), 1u);
}

// The PUT rule matches on the method alone, so a PUT is answered 412 with or without the condition
// on the source. The caller must get PreconditionFailed, and no progress for bytes that were not
// copied.
TEST_F(CopyScripted, ChangedSourceIsPreconditionFailed) {
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({head_rule("/src/k", 5),
                                                        Json{{"method", "PUT"},
                                                             {"response", {{"status", 412},
                                                                           {"body", "<Error><Code>PreconditionFailed</Code><Message>x</Message></Error>"}}}}})}}));
  int calls = 0;
  CopyRequest r = request("k", "other");
  r.progress = [&](std::uint64_t) { ++calls; };
  auto out = copy_object_server_side(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::PreconditionFailed);
  EXPECT_EQ(calls, 0);
}

TEST_F(CopyScripted, CancelledBeforeTheCopyRequest) {
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({head_rule("/src/k", 5)})}}));
  CopyRequest r = request("k", "other");
  // The cancel is set before the call starts. The HEAD still goes out, but the PUT must not, and
  // no rule for one is loaded.
  r.cancel.cancel();
  auto out = copy_object_server_side(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(out.error().message, "The operation was cancelled.");
  EXPECT_EQ(server_->requests().size(), 1u);  // the HEAD only
}

// The id "up-1" ties the tests together: the rules for completing and aborting match it in the
// query. The key in this body is fixed, even for tests that copy to another key, so later requests
// have to be addressed from the copy request's destination.
std::string upload_result() {
  return std::string("<InitiateMultipartUploadResult") + kCopyNs +
         "><Bucket>dst</Bucket><Key>big</Key><UploadId>up-1</UploadId></InitiateMultipartUploadResult>";
}
// The caller passes the ETag with its double quotes, as the service would send it.
std::string part_result(const std::string& etag) {
  return std::string("<CopyPartResult") + kCopyNs + "><ETag>" + etag + "</ETag></CopyPartResult>";
}

// Follows a multipart copy through its seven requests: HEAD, GET of the tags, POST that opens the
// upload, three part PUTs and the POST that completes it. What a single copy leaves to the
// service, here the content type, user metadata, Expires and tags, must be sent by the client when
// the upload is opened.
TEST_F(CopyScripted, MultipartCopyOrdersPartsAndCarriesHeadersAndTags) {
  const std::int64_t size = 12 * 1048576 + 1;  // three parts of 5 MiB, the last 2 MiB + 1
  std::string tags = std::string("<Tagging") + kCopyNs +
                     "><TagSet><Tag><Key>project</Key><Value>a b</Value></Tag><Tag><Key>team</Key><Value>x/y</Value>"
                     "</Tag></TagSet></Tagging>";
  Json extra = Json::array({Json::array({"Content-Type", "text/csv"}), Json::array({"x-amz-meta-owner", "me"}),
                            Json::array({"Expires", "Wed, 21 Oct 2030 07:28:00 GMT"}),
                            Json::array({"x-amz-server-side-encryption", "AES256"})});
  const std::string complete_ok = std::string("<CompleteMultipartUploadResult") + kCopyNs +
                                  "><ETag>\"done-3\"</ETag></CompleteMultipartUploadResult>";
  // A null query value matches a parameter whatever its value. The two POST rules are told apart
  // by their query: "uploads" opens the upload, "uploadId" completes it.
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({
      head_rule("/src/big", size, extra),
      Json{{"method", "GET"}, {"query", {{"tagging", nullptr}}}, {"response", {{"status", 200}, {"body", tags}}}},
      Json{{"method", "POST"}, {"query", {{"uploads", nullptr}}}, {"response", {{"status", 200}, {"body", upload_result()}}}},
      // Part 1 answers last.
      Json{{"method", "PUT"}, {"query", {{"partNumber", "1"}}},
           {"response", {{"status", 200}, {"delay", 0.4}, {"body", part_result("\"p1\"")}}}},
      Json{{"method", "PUT"}, {"query", {{"partNumber", "2"}}}, {"response", {{"status", 200}, {"body", part_result("\"p2\"")}}}},
      Json{{"method", "PUT"}, {"query", {{"partNumber", "3"}}}, {"response", {{"status", 200}, {"body", part_result("\"p3\"")}}}},
      Json{{"method", "POST"}, {"query", {{"uploadId", "up-1"}}}, {"response", {{"status", 200}, {"body", complete_ok}}}},
  })}}));
  CopyRequest r = request("big", "big");
  // The source is larger than this 1 MiB limit, which sends the copy down the multipart path.
  r.singleCopyLimit = 1048576;
  r.partSize = 1;  // raised to 5 MiB
  // With two parts in flight and part 1 delayed, the parts finish out of order, so the list sent
  // at completion has to be put in order first.
  r.partConcurrency = 2;
  std::vector<std::uint64_t> seen;
  r.progress = [&](std::uint64_t n) { seen.push_back(n); };
  auto out = copy_object_server_side(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->etag, "\"done-3\"");
  EXPECT_EQ(out->size, size);
  // There is one report per finished part, and each gives the running total, so the values never
  // fall and the last one equals the object's size.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), static_cast<std::uint64_t>(size));

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 7u);
  const auto& create = reqs[2];
  EXPECT_EQ(create.header("Content-Type"), "text/csv");
  EXPECT_EQ(create.header("x-amz-meta-owner"), "me");
  EXPECT_EQ(create.header("Expires"), "Wed, 21 Oct 2030 07:28:00 GMT");
  // The tags travel as a query string, so names and values are fully encoded: "a b" becomes a%20b
  // and "x/y" becomes x%2Fy. Unlike in the copy source, the slash is encoded too.
  EXPECT_EQ(create.header("x-amz-tagging"), "project=a%20b&team=x%2Fy");
  EXPECT_EQ(create.header("x-amz-server-side-encryption"), "AES256");
  EXPECT_FALSE(create.header("x-amz-checksum-algorithm"));
  // The three PUTs may be logged in any order, so the ranges are collected by query, which holds
  // the part number.
  std::map<std::string, std::string> ranges;
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(reqs[i].header("x-amz-copy-source-if-match"), "\"src-etag\"");
    ranges[reqs[i].query] = reqs[i].header("x-amz-copy-source-range").value_or("");
  }
  std::vector<std::string> got;
  for (auto& [q, range] : ranges) got.push_back(range);
  // The sort is by text, not by number, which is why the range starting at 10485760 stands before
  // the one starting at 5242880 in the expected list. Ends are inclusive: the last byte of
  // 12582913 is 12582912.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"bytes=0-5242879", "bytes=10485760-12582912", "bytes=5242880-10485759"}));
  // The completing request must list the parts by number, although part 1 answered after part 2.
  const auto& body = reqs[6].body;
  const auto p1 = body.find("p1"), p2 = body.find("p2"), p3 = body.find("p3");
  ASSERT_NE(p1, std::string::npos);
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
}

TEST_F(CopyScripted, MultipartCopyAbortsAfterAPartFails) {
  const std::int64_t size = 11 * 1048576;
  // The rule for part 2 has to stand before the one for any part number, because the first rule
  // that matches gives the answer. The 403 on the tags must not stop the copy.
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({
      changed_head_rule("/src/big", size),
      Json{{"method", "GET"}, {"query", {{"tagging", nullptr}}}, {"response", {{"status", 403}, {"body", "<Error><Code>AccessDenied</Code></Error>"}}}},
      Json{{"method", "POST"}, {"query", {{"uploads", nullptr}}}, {"response", {{"status", 200}, {"body", upload_result()}}}},
      Json{{"method", "PUT"}, {"query", {{"partNumber", "2"}}},
           {"response", {{"status", 412}, {"body", "<Error><Code>PreconditionFailed</Code><Message>changed</Message></Error>"}}}},
      Json{{"method", "PUT"}, {"query", {{"partNumber", nullptr}}}, {"response", {{"status", 200}, {"body", part_result("\"p\"")}}}},
      Json{{"method", "DELETE"}, {"query", {{"uploadId", "up-1"}}}, {"response", {{"status", 204}}}},
  })}}));
  CopyRequest r = request("big", "big");
  r.singleCopyLimit = 1048576;
  // One part at a time fixes the course: part 1 succeeds, part 2 is refused, and part 3 (11 MiB
  // makes 5, 5 and 1) must not start.
  r.partConcurrency = 1;
  auto out = copy_object_server_side(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::PreconditionFailed);
  auto reqs = server_->requests();
  // Guards the indexing below, which reads request 2 and counts back from the end.
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_FALSE(reqs[2].header("x-amz-tagging"));  // tags could not be read: none sent
  EXPECT_EQ(reqs[reqs.size() - 2].method, "DELETE");
  EXPECT_EQ(reqs.back().method, "HEAD");  // the source looked at again after the refusal
  for (const auto& q : reqs)
    EXPECT_EQ(q.query.find("partNumber=3"), std::string::npos) << "no part starts after a failure";
}

TEST_F(CopyScripted, FailedPartDecidesTheAnswerWithManyPartsInFlight) {
  // Ten parts at once: part 4 answers 412, the others hang until they are abandoned. The
  // abandoned parts come back cancelled and must never be taken as the answer.
  const std::int64_t size = 10 * 5 * 1048576;
  // Part 4 has its own rule ahead of the stalling one. Its short delay gives the other parts time
  // to be in flight when the refusal arrives.
  const Json rules = Json::array({
      changed_head_rule("/src/big", size),
      Json{{"method", "GET"}, {"query", {{"tagging", nullptr}}}, {"response", {{"status", 200}, {"body", "<Tagging><TagSet/></Tagging>"}}}},
      Json{{"method", "POST"}, {"query", {{"uploads", nullptr}}}, {"response", {{"status", 200}, {"body", upload_result()}}}},
      Json{{"method", "PUT"}, {"query", {{"partNumber", "4"}}},
           {"response", {{"status", 412}, {"delay", 0.1},
                         {"body", "<Error><Code>PreconditionFailed</Code><Message>changed</Message></Error>"}}}},
      Json{{"method", "PUT"}, {"query", {{"partNumber", nullptr}}}, {"response", {{"action", "stall"}}}},
      Json{{"method", "DELETE"}, {"query", {{"uploadId", "up-1"}}}, {"response", {{"status", 204}}}},
  });
  // Which part comes back first depends on timing, so the same case is run several times.
  for (int run = 0; run < 8; ++run) {
    // The rules are loaded again after each reset, and the log starts empty, so the count of
    // DELETE requests below belongs to this run.
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", rules}}));
    CopyRequest r = request("big", "big");
    r.singleCopyLimit = 1048576;
    // 50 MiB in parts of 5 MiB makes ten parts, so all of them can be in flight together.
    r.partConcurrency = 10;
    auto out = copy_object_server_side(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::PreconditionFailed) << "run " << run << ": " << out.error();
    // The upload is aborted. A stalled part that was written before the abort may still be read
    // by the server after the DELETE, so the log's order says nothing about the client's.
    const auto reqs = server_->requests();
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](const auto& q) { return q.method == "DELETE"; }), 1)
        << "run " << run;
  }
}

// The requests of a multipart copy of an 11 MiB source up to the answer that opens the upload.
Json opening_rules(const std::string& create_body) {
  // The caller chooses the body that answers the opening POST. There is no rule for a part or an
  // abort, so a test that expects an abort adds its own.
  return Json::array({
      head_rule("/src/big", 11 * 1048576),
      Json{{"method", "GET"}, {"query", {{"tagging", nullptr}}}, {"response", {{"status", 200}, {"body", "<Tagging><TagSet/></Tagging>"}}}},
      Json{{"method", "POST"}, {"query", {{"uploads", nullptr}}}, {"response", {{"status", 200}, {"body", create_body}}}},
  });
}

TEST_F(CopyScripted, MultipartCopyWithoutUploadIdFails) {
  // The result element is well formed but empty: the status is 200, yet there is no id to go on
  // with.
  ASSERT_TRUE(server_->load(Json{{"rules", opening_rules(std::string("<InitiateMultipartUploadResult") + kCopyNs + "/>")}}));
  CopyRequest r = request("big", "big");
  r.singleCopyLimit = 1048576;
  auto out = copy_object_server_side(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Service);
  EXPECT_EQ(out.error().message, "The service did not return an upload ID.");
  EXPECT_FALSE(out.error().retryable);
  // HEAD, GET and POST. No abort follows, since there is no id to name in one.
  EXPECT_EQ(server_->requests().size(), 3u);
}

// An upload id no request should carry is refused before any part; the upload it opened is
// aborted whenever an abort can still name it.
TEST_F(CopyScripted, MultipartCopyRefusesAnImplausibleUploadIdAndAbortsWhatItCanName) {
  struct Row {
    std::string name;
    std::string id;
    bool aborted;
  };
  // All three ids are refused for the parts. The 10 MiB one is also too long to put in an abort;
  // the other two can still be sent once encoded, so their uploads must be removed.
  const std::vector<Row> rows = {
      {"10 MiB", std::string(10 * 1048576, 'u'), false},
      {"2,000 bytes", std::string(2000, 'v'), true},
      {"space and control byte", "up 1\x01", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(server_->reset());
    Json rules = opening_rules(std::string("<InitiateMultipartUploadResult") + kCopyNs + "><UploadId>" + row.id +
                               "</UploadId></InitiateMultipartUploadResult>");
    // The DELETE rule has no query because the id changes by row; the recorded query is compared
    // below instead.
    rules.push_back(Json{{"method", "DELETE"}, {"response", {{"status", 204}}}});
    ASSERT_TRUE(server_->load(Json{{"rules", rules}}));
    CopyRequest r = request("big", "big");
    r.singleCopyLimit = 1048576;
    auto out = copy_object_server_side(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::Service);
    EXPECT_EQ(out.error().message, "The service returned an upload ID that cannot be used.");
    EXPECT_FALSE(out.error().retryable);
    const auto reqs = server_->requests();
    std::vector<std::string> methods;
    for (const auto& q : reqs) methods.push_back(q.method);
    if (row.aborted) {
      // The order is exact because no part was started: the abort directly follows the answer that
      // opened the upload.
      EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET", "POST", "DELETE"}));
      EXPECT_EQ(reqs.back().path, "/dst/big");
      EXPECT_EQ(reqs.back().query, "uploadId=" + s3::uri_encode(row.id));
    } else {
      EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET", "POST"}));
    }
  }
}

// A refused source condition is a change when the source shows another ETag afterwards.
// Otherwise the service refused the condition itself (as some do for sources uploaded in parts):
// the copy is made again without it and stands only when the source still shows the same ETag;
// a copy onto the source itself is not made again.
TEST_F(CopyScripted, ARefusedSourceConditionIsCopiedWithoutItOnlyForAnUnchangedSource) {
  const Json refusal = {{"status", 412}, {"body", "<Error><Code>PreconditionFailed</Code><Message>x</Message></Error>"}};
  const std::string complete_ok = std::string("<CompleteMultipartUploadResult") + kCopyNs +
                                  "><ETag>\"done-2\"</ETag></CompleteMultipartUploadResult>";
  // One row gives the kind of copy, what the source shows at successive HEADs, and the outcome:
  // the error message and the exact sequence of methods.
  struct Row {
    std::string name;
    bool multipart;
    bool in_place;
    std::vector<std::string> heads;  // the source's ETag at each HEAD, the last one repeated
    std::string message;             // empty: the copy succeeds
    std::vector<std::string> methods;
  };
  const std::string changed = "The object changed while the operation was in progress.";
  const std::string refused = "The storage service refused the copy's condition on the source, although the source has not changed.";
  const std::string modified = "The object was modified during the copy. Retry to copy the new version.";
  // A second multipart attempt starts at the tags, not with a HEAD, because the HEAD made after
  // the refusal has already shown the source. It opens a new upload, since the first one was
  // aborted.
  const std::vector<std::string> parts_copy = {"GET", "POST", "PUT", "PUT", "PUT", "POST"};
  // Joins two method sequences. The first is taken by value, so the shared lists stay as they are
  // for the other rows.
  auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The first two parts are copied on the condition, the third refused.
  const std::vector<std::string> parts_refused = {"HEAD", "GET", "POST", "PUT", "PUT", "PUT", "DELETE", "HEAD"};
  // For "parts, unchanged" the requests add up to 15: 8 up to the refusal and the look at the
  // source, 6 for the second attempt, and a last HEAD to see that the source kept its ETag. When
  // that last HEAD shows another ETag, a DELETE follows.
  const std::vector<Row> rows = {
      {"single, changed", false, false, {"\"src-etag\"", "\"other\""}, changed, {"HEAD", "PUT", "HEAD"}},
      {"single, unchanged", false, false, {"\"src-etag\""}, "", {"HEAD", "PUT", "HEAD", "PUT", "HEAD"}},
      {"single, changed during the copy", false, false, {"\"src-etag\"", "\"src-etag\"", "\"other\""}, modified,
       {"HEAD", "PUT", "HEAD", "PUT", "HEAD", "DELETE"}},
      {"single, onto itself", false, true, {"\"src-etag\""}, refused, {"HEAD", "PUT", "HEAD"}},
      {"parts, changed", true, false, {"\"src-etag\"", "\"other\""}, changed, parts_refused},
      {"parts, unchanged", true, false, {"\"src-etag\""}, "", then(then(parts_refused, parts_copy), {"HEAD"})},
      {"parts, changed during the copy", true, false, {"\"src-etag\"", "\"src-etag\"", "\"other\""}, modified,
       then(then(parts_refused, parts_copy), {"HEAD", "DELETE"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t size = row.multipart ? 11 * 1048576 : 5;
    Json heads = Json::array();
    for (const auto& etag : row.heads) {
      heads.push_back(Json{{"status", 200},
                           {"headers", Json::array({Json::array({"Content-Length", std::to_string(size)}),
                                                    Json::array({"ETag", etag})})}});
    }
    ASSERT_TRUE(server_->reset());
    // Order decides here. A null header value matches any request that carries the header. Part 3
    // with the condition is refused by the first PUT rule; parts 1 and 2 carry it too, but the
    // general part rule takes them before the refusing rule for single copies is reached. On the
    // second attempt part 3 has no condition and gets the general answer.
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({
        Json{{"method", "HEAD"}, {"path", "/src/k"}, {"responses", heads}, {"repeat_last", true}},
        Json{{"method", "GET"}, {"query", {{"tagging", nullptr}}}, {"response", {{"status", 200}, {"body", "<Tagging><TagSet/></Tagging>"}}}},
        Json{{"method", "POST"}, {"query", {{"uploads", nullptr}}}, {"response", {{"status", 200}, {"body", upload_result()}}}},
        Json{{"method", "POST"}, {"query", {{"uploadId", "up-1"}}}, {"response", {{"status", 200}, {"body", complete_ok}}}},
        Json{{"method", "PUT"}, {"query", {{"partNumber", "3"}}}, {"headers", {{"x-amz-copy-source-if-match", nullptr}}},
             {"response", refusal}},
        Json{{"method", "PUT"}, {"query", {{"partNumber", nullptr}}}, {"response", {{"status", 200}, {"body", part_result("\"p\"")}}}},
        Json{{"method", "PUT"}, {"headers", {{"x-amz-copy-source-if-match", nullptr}}}, {"response", refusal}},
        Json{{"method", "PUT"}, {"response", {{"status", 200}, {"body", copy_result()}}}},
        Json{{"method", "DELETE"}, {"response", {{"status", 204}}}},
    })}}));
    CopyRequest r = request("k", "other");
    // The empty update is needed: without one, a copy onto itself would be refused before any
    // request.
    if (row.in_place) {
      r.destination = {handle_, "src", "k"};
      r.update = MetadataUpdate{};
    }
    // 5 bytes stay under this limit and 11 MiB exceed it, so the row's size alone picks the path.
    r.singleCopyLimit = 1048576;
    // One part at a time keeps the sequence of methods the same on each run, so it can be compared
    // exactly.
    r.partConcurrency = 1;
    std::vector<std::uint64_t> seen;
    r.progress = [&](std::uint64_t n) { seen.push_back(n); };
    auto out = copy_object_server_side(r);
    // In the multipart rows the first attempt copies two parts, 10 MiB, before it fails, and the
    // second starts again from part 1. The reported total must not drop when that happens.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the progress went back";
    const auto reqs = server_->requests();
    std::vector<std::string> methods;
    for (const auto& q : reqs) methods.push_back(q.method);
    EXPECT_EQ(methods, row.methods);
    // The refused request: number 1 for a single copy; number 5 for parts, after HEAD, GET, POST
    // and the first two PUTs. From the next request on, none may carry the condition.
    EXPECT_EQ(reqs.at(row.multipart ? 5 : 1).header("x-amz-copy-source-if-match"), "\"src-etag\"");
    for (std::size_t i = row.multipart ? 6 : 2; i < reqs.size(); ++i) {
      EXPECT_FALSE(reqs[i].header("x-amz-copy-source-if-match")) << "request " << i;
    }
    if (row.message.empty()) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->size, size);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::PreconditionFailed);
    EXPECT_EQ(out.error().message, row.message);
    EXPECT_FALSE(out.error().retryable);
    if (row.message == modified) {
      EXPECT_EQ(reqs.back().path, "/dst/other");  // the copy is removed
    } else {
      // The detail keeps the service's own status, code and message, while the message above is
      // the client's wording.
      EXPECT_EQ(out.error().detail, "HTTP 412, PreconditionFailed: x");
    }
  }
}

TEST(CopyHelpers, EncodingPartSizesAndSorting) {
  // copy_source leaves slashes in the key, as they separate its path; percent_encode encodes them.
  // Other characters are encoded by UTF-8 byte, so the two bytes C3 BC become %C3%BC.
  EXPECT_EQ(copy_source("photos", "2024/a b+\xC3\xBC.jpg"), "photos/2024/a%20b%2B%C3%BC.jpg");
  EXPECT_EQ(copy_source("b", "x~y%z"), "b/x~y%25z");
  EXPECT_EQ(percent_encode("a b/\xC3\xBC"), "a%20b%2F%C3%BC");

  const std::uint64_t MiB = 1048576;
  struct Case {
    std::uint64_t size, requested, part, count;
  } cases[] = {
      {5'368'709'121ull, 64 * MiB, 64 * MiB, 81},
      {107'374'182'400ull, 64 * MiB, 64 * MiB, 1600},
      {5'497'558'138'880ull, 64 * MiB, 525 * MiB, 9987},
      {6 * 1024 * MiB, 0, 5 * MiB, 1229},
      {6 * 1024 * MiB, 3 * MiB, 5 * MiB, 1229},
  };
  // The size asked for is kept when it fits: 5 GiB and one byte in 64 MiB parts needs 81. For 5
  // TiB it would need 81920 parts, over S3's limit of 10000, so the part grows: 5242880 MiB /
  // 10000 is 524.288, rounded up to 525 MiB, which makes 9987 parts. Requests of 0 or 3 MiB are
  // raised to 5 MiB.
  for (const auto& c : cases) {
    const auto part = multipart_copy_part_size(c.size, c.requested);
    EXPECT_EQ(part, c.part) << c.size;
    // Division rounded up, so a last part that is not full still counts.
    EXPECT_EQ((c.size + part - 1) / part, c.count) << c.size;
  }

  // Parts without a number go first and keep their given order, x before y; the rest follow by
  // number.
  std::vector<CompletedPart> parts = {{"c", 3}, {"x", std::nullopt}, {"a", 1}, {"b", 2}, {"y", std::nullopt}};
  sort_completed_parts(parts);
  EXPECT_EQ(parts, (std::vector<CompletedPart>{{"x", std::nullopt}, {"y", std::nullopt}, {"a", 1}, {"b", 2}, {"c", 3}}));
}

TEST(CopyHelpers, SseAndStorageClass) {
  ObjectDetails d;
  // Names are matched exactly, so the lower-case "aes256" is dropped like an unknown one. The key
  // id is passed on only with the KMS kinds: next to "AES256" it is left out.
  struct Case {
    std::optional<std::string> sse, kms;
    std::optional<std::string> want_sse, want_kms;
  } cases[] = {
      {"aws:kms", "k", "aws:kms", "k"},
      {"aws:kms:dsse", std::nullopt, "aws:kms:dsse", std::nullopt},
      {"AES256", "k", "AES256", std::nullopt},
      {"aws:fsx", "k", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"aes256", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    d.server_side_encryption = c.sse;
    d.sse_kms_key_id = c.kms;
    const auto got = sse_from_name(d);
    EXPECT_EQ(got.encryption, c.want_sse);
    EXPECT_EQ(got.kms_key_id, c.want_kms);
  }
  // STANDARD is what S3 uses when no class is named, so it is not sent. Another name goes through
  // as it is, even one this client could not know.
  d.storageClass = "STANDARD";
  EXPECT_FALSE(storage_class_to_send(d));
  d.storageClass = "PROVIDER_OWN";
  EXPECT_EQ(storage_class_to_send(d), "PROVIDER_OWN");
}

TEST(ValidateUserMetadata, Rules) {
  auto msg = [](const MetadataUpdate& u) {
    auto r = validate_user_metadata(u);
    return r ? std::string("ok") : r.error().message;
  };
  MetadataUpdate u;
  // Keys are limited to ASCII letters, digits and three signs, but values are not: a non-ASCII
  // letter is accepted here as a value and refused as a key below.
  u.metadata = {{"Content_Type.2", "\xC3\xA9"}};
  EXPECT_EQ(msg(u), "ok");
  for (const char* bad : {"my key", "\xC3\xBC", ""}) {
    u.metadata = {{bad, "v"}};
    EXPECT_EQ(msg(u), std::string("Metadata key \"") + bad + "\" is invalid. Use letters, digits, '-', '_' and '.'.");
  }
  // Besides tab and DEL this covers U+0085, a control character that takes two bytes in UTF-8 (C2
  // 85), so a check of single ASCII bytes would not find it.
  for (const char* bad : {"a\tb", "a\x7f", "a\xC2\x85"}) {
    u.metadata = {{"k", bad}};
    EXPECT_EQ(msg(u), "Metadata value for \"k\" contains control characters.") << bad;
  }
  // Key and value count together: 1 + 2047 is exactly 2048 bytes and passes, one more byte is
  // refused.
  u.metadata = {{"k", std::string(2047, 'v')}};
  EXPECT_EQ(msg(u), "ok");
  u.metadata = {{"k", std::string(2048, 'v')}};
  EXPECT_EQ(msg(u), "User metadata is limited to 2 KB in total.");
  // The oversized metadata has to go, or its error would hide the one for the header value.
  u.metadata.clear();
  u.contentType = "text/plain\n";
  EXPECT_EQ(msg(u), "Header values must not contain control characters.");
  u.contentType = std::string(kMaxHeaderValueBytes, 't');
  EXPECT_EQ(msg(u), "ok");
  // Each of the five header fields is tried alone. Content-Type is cleared first in each round
  // because it still holds the value from the check above.
  for (auto* h : {&u.contentType, &u.cacheControl, &u.contentDisposition, &u.contentEncoding, &u.contentLanguage}) {
    u.contentType.reset();
    *h = std::string(10 * 1024 * 1024, 't');
    EXPECT_EQ(msg(u), "Header values are limited to 8 KB.");
    h->reset();
  }
  // An empty header value is valid: it is how an update sends a header with nothing in it, as the
  // replacing copy above does with Content-Disposition.
  u.contentType = "";
  EXPECT_EQ(msg(u), "ok");
}

}  // namespace
}  // namespace ostrel::aws
