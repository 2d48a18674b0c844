// Copy, move and delete jobs: the real test server for the results, the scripted server for the
// exact requests (verification before deleting a moved source, batches, undeletable keys).
#include "transfers/object_jobs.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "aws/listing.hpp"
#include "data_fixture.hpp"
#include "support/scripted_server.hpp"
#include "support/walk_bound.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

using core::ErrorCode;
using core::Result;

using aws::S3Handle;

namespace {

using test::ScriptedServer;

// Fixture for tests that judge a job by the objects it leaves in a real bucket. Each test owns its
// bucket, settings, cancel token and progress, and can read progress_ once the job has returned.
class ObjectJobsReal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also keeps the test body from running, so the tests use bucket_
    // without checking it again.
    if (!bucket_.open("objs")) GTEST_SKIP() << "S3_TEST_ENDPOINT not set";
  }
  // listed_size plays the part of the size a listing gave for the source. With the default of 0 a
  // test can tell that the job itself found the real size.
  Result<JobOutcome> copy(CopySpec spec, std::uint64_t listed_size = 0) {
    // One test may call this several times with the same progress_. The restart comes before the
    // total is stored, so that the expected counts are those of one job and not a sum over the
    // rounds.
    progress_.restart();
    progress_.bytes_total.store(listed_size);
    const S3Handle& h = bucket_.handle();
    // The callback takes a string and returns a handle; here it ignores the string and hands back
    // the same handle. It captures h by reference, which holds because h lives until run_copy has
    // returned.
    return run_copy(CopyAttempt{h, [&h](const std::string&) -> Result<S3Handle> { return h; }, settings_, cancel_,
                                progress_},
                    spec);
  }
  // Source and destination are both in the fixture's bucket. A test that needs another bucket has
  // to build its CopySpec by hand.
  CopySpec spec(const std::string& src, const std::string& dst, bool move,
                RemoteConflictAction conflict = RemoteConflictAction::Overwrite) {
    return CopySpec{bucket_.name(), src, bucket_.name(), dst, conflict, move};
  }
  test::RealBucket bucket_;
  TransferSettings settings_;
  CancelToken cancel_;
  JobProgress progress_;
};

TEST_F(ObjectJobsReal, ACopyKeepsTheSourceAndAMoveDeletesItAfterTheCopy) {
  // Each round puts the source again and writes to its own destination key, so the move's result
  // cannot be mistaken for what the copy left behind.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    const std::string data = test::pattern_bytes(3000, move ? 1 : 2);
    bucket_.put("src.bin", data);
    auto out = copy(spec("src.bin", move ? "moved.bin" : "copied.bin", move));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, TransferStatus::Completed);
    EXPECT_FALSE(out->message);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 3000 bytes of binary data, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(bucket_.get(move ? "moved.bin" : "copied.bin") == data);
    EXPECT_EQ(bucket_.exists("src.bin"), !move);
    // The total started at 0 in copy(), so 3000 can only have been set by the job. After success
    // the bytes done must match it exactly.
    EXPECT_EQ(progress_.bytes_total.load(), 3000u);
    EXPECT_EQ(progress_.done(), 3000u);
  }
}

// The server refuses the copy's condition on the ETag of a source uploaded in parts although
// nothing changed it; the copy and the move still succeed.
TEST_F(ObjectJobsReal, ASourceUploadedInPartsIsCopiedAndMoved) {
  // 6 MiB with a part size of 5 MiB gives two parts, of 5 MiB and 1 MiB. S3 accepts a part below 5
  // MiB only as the last one.
  const std::string data = test::pattern_bytes(6 * 1048576, 3);
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    test::put_in_parts(bucket_.handle(), bucket_.name(), "parts.bin", data, 5 * 1048576);
    auto out = copy(spec("parts.bin", "parts-to.bin", move));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, TransferStatus::Completed);
    EXPECT_TRUE(bucket_.get("parts-to.bin") == data);
    EXPECT_EQ(bucket_.exists("parts.bin"), !move);
  }
}

TEST_F(ObjectJobsReal, AMoveWhoseCopyFailsKeepsTheSource) {
  bucket_.put("keep.bin", "precious");
  // The suffix names a bucket that the fixture did not create, so the copy half of the move fails.
  // The source must then be untouched, since a delete at this point would destroy the only copy.
  CopySpec s{bucket_.name(), "keep.bin", bucket_.name() + "-missing", "x.bin", RemoteConflictAction::Overwrite, true};
  auto out = copy(s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::NoSuchBucket);
  EXPECT_EQ(bucket_.get("keep.bin"), "precious");
}

// Both attempts are moves, the stricter case: going on by mistake would not just write a needless
// copy but also delete a source.
TEST_F(ObjectJobsReal, RefusalsAndTheSkipPolicyCopyNothing) {
  bucket_.put("a.txt", "a");
  bucket_.put("b.txt", "b");
  // A move onto its own key has to be refused up front. Copying and then deleting the source would
  // remove the object altogether.
  auto same = copy(spec("a.txt", "a.txt", true));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(same.error().message, "The source and destination are the same.");
  auto skipped = copy(spec("a.txt", "b.txt", true, RemoteConflictAction::Skip));
  ASSERT_TRUE(skipped) << skipped.error();
  // A skip is a successful result with its own status and message, not an error, so callers must
  // look at the status to know whether anything was copied.
  EXPECT_EQ(skipped->status, TransferStatus::Skipped);
  EXPECT_EQ(skipped->message, "An object with the destination key already exists.");
  // The two objects hold different text, so an overwrite of b.txt would show here as "a".
  EXPECT_EQ(bucket_.get("b.txt"), "b");
  EXPECT_TRUE(bucket_.exists("a.txt"));
}

TEST_F(ObjectJobsReal, FolderMarkersAreRewrittenOnlyWhenEmpty) {
  bucket_.put("empty/", "");
  bucket_.put("full/", "data in a folder key");
  auto empty = copy(spec("empty/", "empty2/", true), 0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(bucket_.exists("empty2/"));
  EXPECT_FALSE(bucket_.exists("empty/"));
  // 20 is the byte length of the text stored under "full/", as a listing would report it. A key
  // ending in a slash can hold data, and writing a mere empty marker at the destination would lose
  // that data once the source is deleted.
  auto full = copy(spec("full/", "full2/", true), 20);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(bucket_.get("full2/"), "data in a folder key");
  EXPECT_FALSE(bucket_.exists("full/"));
}

TEST_F(ObjectJobsReal, DeletesKeysAndEverythingBelowPrefixes) {
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; ++w) {
    // Writer w takes every eighth index from w on, for example 3, 11, 19, 27 and 35 for writer 3,
    // so the 40 keys are each written once. w is captured by value because the loop changes it
    // while the threads run.
    writers.emplace_back([&, w] {
      for (int i = w; i < 40; i += 8) bucket_.put("p/" + std::to_string(i), "x");
    });
  }
  // Destroying a jthread joins it, so all 40 objects exist before the delete lists the prefix.
  // Without this the count of 42 would depend on timing.
  writers.clear();
  bucket_.put("k1", "1");
  bucket_.put("k2", "2");
  bucket_.put("other/stays", "s");
  auto out = run_delete(bucket_.handle(), cancel_, progress_, DeleteSpec{bucket_.name(), {"k1", "k2"}, {"p/"}});
  ASSERT_TRUE(out) << out.error();
  // 2 explicit keys and 40 found below "p/" make 42. The total has to include the listed keys too,
  // which the spec does not count.
  EXPECT_EQ(progress_.items_done.load(), 42u);
  EXPECT_EQ(progress_.items_total.load(), 42u);
  auto left = bucket_.handle().client->list_objects_v2({.bucket = bucket_.name()}, {});
  ASSERT_TRUE(left);
  ASSERT_EQ(left->contents.size(), 1u);
  EXPECT_EQ(left->contents[0].key, "other/stays");
}

TEST_F(ObjectJobsReal, AnEmptyPrefixDeletesNothing) {
  bucket_.put("k", "1");
  // An empty prefix matches every key in a bucket. It stands last here, behind a valid key and a
  // valid prefix, so finding "k" afterwards shows that the prefixes are checked before the first
  // delete goes out.
  auto out = run_delete(bucket_.handle(), cancel_, progress_, DeleteSpec{bucket_.name(), {"k"}, {"p/", ""}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(out.error().message, "Refusing to delete the entire bucket contents via an empty prefix.");
  EXPECT_TRUE(bucket_.exists("k"));
}

// --- scripted server ----------------------------------------------------------------------------

class ObjectJobsScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::start();
    // A fatal failure in SetUp keeps the test body from running, and it stops the next line from
    // using a null server.
    ASSERT_TRUE(server_);
    handle_ = test::scripted_handle(server_->endpoint());
  }
  // Keeps the order in which the server reports its requests, so index 1 of the result is the
  // second request with that method.
  std::vector<test::ScriptedRequest> requests(const std::string& method) {
    std::vector<test::ScriptedRequest> out;
    for (auto& r : server_->requests()) {
      if (r.method == method) out.push_back(std::move(r));
    }
    return out;
  }
  // Declared before handle_, so it is destroyed after it and the server outlives the handle made
  // for its endpoint.
  std::unique_ptr<ScriptedServer> server_;
  S3Handle handle_;
  CancelToken cancel_;
  JobProgress progress_;
};

// The size travels in the Content-Length header, as a HEAD answer has no body. The ETag is the
// same for every path, so size is what tells two answers apart.
Json head_answer(const std::string& path, std::size_t size) {
  return Json{{"method", "HEAD"},
              {"path", path},
              {"response", {{"status", 200}, {"headers", {{"Content-Length", std::to_string(size)}, {"ETag", "\"s\""}}}}}};
}

TEST_F(ObjectJobsScripted, AMoveWhoseDestinationShowsAnotherSizeKeepsTheSource) {
  Json put = {{"method", "PUT"}, {"path", "/bkt/dst"},
              {"response", {{"status", 200}, {"body", "<CopyObjectResult><ETag>\"n\"</ETag></CopyObjectResult>"}}}};
  // The source reports 10 bytes, the PUT reports a successful copy, and the destination then
  // reports 9. The move must trust the second HEAD over the PUT's success and stop before the
  // delete.
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({head_answer("/bkt/src", 10), head_answer("/bkt/dst", 9), put})}}));
  TransferSettings settings;
  auto out = run_copy(CopyAttempt{handle_, {}, settings, cancel_, progress_},
                      CopySpec{"bkt", "src", "bkt", "dst", RemoteConflictAction::Overwrite, true});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Integrity);
  EXPECT_EQ(out.error().message, "The copy of \"dst\" has 9 bytes but the source has 10. The source was not deleted.");
  EXPECT_TRUE(requests("DELETE").empty());
}

// Counts opening Key tags in a delete request's body, giving 0 when there are none. Searching on
// from at + 1 is enough because the tag cannot overlap itself.
std::size_t key_count(const std::string& body) {
  std::size_t n = 0;
  for (auto at = body.find("<Key>"); at != std::string::npos; at = body.find("<Key>", at + 1)) ++n;
  return n;
}

TEST_F(ObjectJobsScripted, ExplicitKeysGoInBatchesOfAThousand) {
  Json del = {{"method", "POST"}, {"path", "/bkt"}, {"query", {{"delete", nullptr}}},
              {"response", {{"status", 200}, {"body", "<DeleteResult></DeleteResult>"}}}};
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({del})}}));
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; ++i) keys.push_back("k" + std::to_string(i));
  auto out = run_delete(handle_, cancel_, progress_, DeleteSpec{"bkt", keys, {}});
  ASSERT_TRUE(out) << out.error();
  std::vector<std::size_t> sizes;
  for (const auto& r : requests("POST")) sizes.push_back(key_count(r.body));
  // S3 takes at most 1000 keys in one delete request, so 2500 keys need two full batches and a
  // rest of 500, sent in that order.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  // The scripted answer names no keys at all. Keys count as deleted unless the answer lists an
  // error for them.
  EXPECT_EQ(progress_.items_done.load(), 2500u);
}

TEST_F(ObjectJobsScripted, AnUndeletableKeyDoesNotStopThePrefixFromBeingDeleted) {
  // Builds one listing page. With a next token the page is marked truncated and carries the token;
  // with nullopt it is the last page.
  auto page = [](const std::vector<std::string>& keys, const std::optional<std::string>& next) {
    std::string body = "<ListBucketResult><Name>bkt</Name><Prefix>p/</Prefix><KeyCount>" + std::to_string(keys.size()) +
                       "</KeyCount><IsTruncated>" + (next ? "true" : "false") + "</IsTruncated>";
    if (next) body += "<NextContinuationToken>" + *next + "</NextContinuationToken>";
    for (const auto& k : keys) body += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
    return Json{{"status", 200}, {"body", body + "</ListBucketResult>"}};
  };
  // The narrower rule stands before the general one for both methods, because the general GET rule
  // also fits a request with a token and the general POST rule also fits a batch holding "p/b".
  Json rules = Json::array({
      Json{{"method", "GET"}, {"path", "/bkt"}, {"query", {{"list-type", "2"}, {"continuation-token", "T1"}}},
           {"response", page({"p/d", "p/e"}, std::nullopt)}},
      Json{{"method", "GET"}, {"path", "/bkt"}, {"query", {{"list-type", "2"}}},
           {"response", page({"p/a", "p/b", "p/c"}, "T1")}},
      Json{{"method", "POST"}, {"path", "/bkt"}, {"body_contains", "p/b"},
           {"response", {{"status", 200},
                         {"body", "<DeleteResult><Error><Key>p/b</Key><Code>AccessDenied</Code>"
                                  "<Message>held</Message></Error></DeleteResult>"}}}},
      Json{{"method", "POST"}, {"path", "/bkt"}, {"response", {{"status", 200}, {"body", "<DeleteResult></DeleteResult>"}}}},
  });
  ASSERT_TRUE(server_->load(Json{{"rules", rules}}));
  auto out = run_delete(handle_, cancel_, progress_, DeleteSpec{"bkt", {}, {"p/"}});
  // One refused key turns the whole result into an error even though the other four were deleted.
  // The message gives the count and first reason, and the detail names the key.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::AccessDenied);
  EXPECT_EQ(out.error().message,
            "1 object could not be deleted (AccessDenied: held). Object Lock retention, legal holds, or IAM policies "
            "can prevent deletion.");
  EXPECT_EQ(out.error().detail, "p/b");
  EXPECT_FALSE(out.error().retryable);
  const auto lists = requests("GET");
  ASSERT_EQ(lists.size(), 2u);  // never listed again from the start
  // Since "p/b" stays in the bucket, listing from the start would bring it back each time. The
  // walk therefore follows the token once a batch leaves a key behind.
  EXPECT_NE(lists[1].query.find("continuation-token=T1"), std::string::npos);
  const auto deletes = requests("POST");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_NE(deletes[1].body.find("p/d"), std::string::npos);
  EXPECT_NE(deletes[1].body.find("p/e"), std::string::npos);
  // "p/a", "p/c", "p/d" and "p/e" are done. "p/b" counts towards the total only, so done stays one
  // short of it.
  EXPECT_EQ(progress_.items_done.load(), 4u);
  EXPECT_EQ(progress_.items_total.load(), 5u);
}

// A prefix whose listing pages bring nothing but always name a fresh page: the delete stops with
// the failure that says the listing does not end, having deleted nothing.
TEST_F(ObjectJobsScripted, ADeleteGivesUpOnARunOfEmptyPagesWithFreshTokens) {
  // The numbered token differs on each page, so the check for a repeated page cannot end this walk
  // and only the limit on empty pages can.
  ASSERT_TRUE(server_->load(Json{
      {"rules", Json::array({Json{{"method", "GET"},
                                  {"response",
                                   {{"status", 200},
                                    {"numbered", true},
                                    {"body", "<ListBucketResult><KeyCount>0</KeyCount><IsTruncated>true</IsTruncated>"
                                             "<NextContinuationToken>t{n}</NextContinuationToken></ListBucketResult>"}}}}})}}));
  auto out = run_delete(handle_, cancel_, progress_, DeleteSpec{"bkt", {}, {"p/", "q/"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), aws::listing_never_ends_error());
  // Two prefixes were given, yet the count equals a single run: the failure on "p/" ends the job
  // before "q/" is listed.
  EXPECT_EQ(requests("GET").size(), aws::MAX_EMPTY_PAGE_RUN);
  EXPECT_TRUE(requests("POST").empty());
}


// Pages that always name a fresh page and bring only entries without a key: the delete counts the
// keys it can delete, so it stops with the failure that says the listing does not end.
TEST_F(ObjectJobsScripted, ADeleteGivesUpOnEndlessPagesOfEntriesWithoutAKey) {
  // Each page has a Contents entry with a size but no key. Counting entries instead of usable keys
  // would see progress on each page and never reach the limit.
  ASSERT_TRUE(server_->load(Json{
      {"rules", Json::array({Json{{"method", "GET"},
                                  {"response",
                                   {{"status", 200},
                                    {"numbered", true},
                                    {"body", "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t{n}"
                                             "</NextContinuationToken><Contents><Size>1</Size></Contents>"
                                             "</ListBucketResult>"}}}}})}}));
  auto out = run_delete(handle_, cancel_, progress_, DeleteSpec{"bkt", {}, {"p/"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), aws::listing_never_ends_error());
  EXPECT_EQ(requests("GET").size(), aws::MAX_EMPTY_PAGE_RUN);
  EXPECT_TRUE(requests("POST").empty());
}

// A listing that brings one fresh key each time it is listed again from the start: every batch is
// deleted whole, so no token is ever followed, and the walk's page bound still ends it.
TEST_F(ObjectJobsScripted, ADeleteListedAgainForEverEndsAtTheWalkPageBound) {
  // Must be a named object: a temporary would already be destroyed when run_delete starts.
  const test::WalkPageBound bound(25);
  // Only the key is numbered; the token is "t" on every page. That does not count as a repeated
  // page here, because a token matters only when it is followed.
  ASSERT_TRUE(server_->load(Json{
      {"rules", Json::array({Json{{"method", "GET"},
                                  {"response",
                                   {{"status", 200},
                                    {"numbered", true},
                                    {"body", "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t"
                                             "</NextContinuationToken><Contents><Key>p/k{n}</Key><Size>1</Size>"
                                             "</Contents></ListBucketResult>"}}}},
                             Json{{"method", "POST"}, {"response", {{"status", 200}, {"body", "<DeleteResult/>"}}}}})}}));
  auto out = run_delete(handle_, cancel_, progress_, DeleteSpec{"bkt", {}, {"p/"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), aws::listing_too_long_error());
  EXPECT_EQ(requests("GET").size(), 25u);
  // As many deletes as listings: the key on the 25th page is still deleted before the bound ends
  // the walk.
  EXPECT_EQ(requests("POST").size(), 25u);
}

// A delete walk ends with the listing guard's failure when the listing names a page again, where
// it once ended as done (an empty page naming itself) or went round for ever (A -> B -> A while
// a key stays behind).
TEST_F(ObjectJobsScripted, ADeleteFailsWhenTheListingNamesAPageAgain) {
  // Unlike a normal last page, every page built here is truncated and names a next one, so the
  // listing itself never offers an end.
  auto page = [](const std::vector<std::string>& keys, const std::string& next) {
    std::string body = "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>" + next +
                       "</NextContinuationToken>";
    for (const auto& k : keys) body += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
    return Json{{"status", 200}, {"body", body + "</ListBucketResult>"}};
  };
  // Answers every delete with an error for "p/a", whatever keys were sent. Each batch thus leaves
  // something behind, which makes the walk follow the tokens instead of listing from the start.
  const Json held = {{"method", "POST"},
                     {"response", {{"status", 200},
                                   {"body", "<DeleteResult><Error><Key>p/a</Key><Code>AccessDenied</Code>"
                                            "<Message>held</Message></Error></DeleteResult>"}}}};
  struct Case {
    std::string name;
    Json answers;
    std::size_t listed;
  };
  // In the first case page one names T1 and the page fetched with T1 names it again, so the walk
  // stops after 2 listings. In the second the tokens run A, B, A and the third page's repeat stops
  // it after 3. The extra answer in each case is there for a walk that wrongly goes on.
  const std::vector<Case> cases = {
      {"an empty page naming itself", Json::array({page({}, "T1"), page({}, "T1"), page({}, "T1")}), 2},
      {"A -> B -> A while a key stays behind",
       Json::array({page({"p/a"}, "A"), page({"p/b"}, "B"), page({"p/c"}, "A"), page({"p/d"}, "B")}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request counts below are per case, so the requests of the previous case must be gone
    // first.
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({Json{{"method", "GET"}, {"responses", c.answers}}, held})}}));
    auto out = run_delete(handle_, cancel_, progress_, DeleteSpec{"bkt", {}, {"p/"}});
    ASSERT_FALSE(out);
    // In the second case a key was refused as well, yet the listing's failure is the one reported,
    // not AccessDenied.
    EXPECT_EQ(out.error(), aws::listing_repeats_error());
    EXPECT_EQ(requests("GET").size(), c.listed);
  }
}

}  // namespace
}  // namespace ostrel::transfers
