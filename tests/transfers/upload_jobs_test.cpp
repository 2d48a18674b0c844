// Upload and folder-marker jobs, and the multipart sequence: against the real test server (read
// back with awscli) and the scripted server (failures, retries, aborts, request order).
#include "transfers/upload.hpp"
#include "transfers/ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "data_fixture.hpp"
#include "manager_fixture.hpp"
#include "support/scripted_server.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

using core::ErrorCode;
using core::Result;
using core::Status;

using aws::S3Handle;

namespace {

namespace fs = std::filesystem;
using test::ScriptedServer;

// Runs uploads against a live S3 service, with a bucket, a folder, progress counters and a list of
// recorded waits per test. Without an endpoint its tests are skipped, not failed.
class UploadReal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the tests use `bucket_` without
    // checking it.
    if (!bucket_.open("upl")) GTEST_SKIP() << "S3_TEST_ENDPOINT not set";
  }
  // Runs one whole attempt through run_upload, including the conflict policy and the choice
  // between one request and parts. The progress is the fixture's, so a test can read it afterwards
  // or from another thread while the upload runs; a test that uploads several files restarts it in
  // between.
  Result<JobOutcome> upload(const fs::path& file, const std::string& key, RemoteConflictAction conflict,
                            const TransferSettings& settings, const CancelToken& cancel = CancelToken()) {
    return run_upload(UploadAttempt{bucket_.handle(), settings, cancel, progress_, delays_.delay()},
                      UploadSpec{file, bucket_.name(), key, conflict});
  }
  test::RealBucket bucket_;
  test::DataTempDir dir_;
  JobProgress progress_;
  test::RecordedDelays delays_;
};

TEST_F(UploadReal, SingleAndMultipartUploadsReadBackByteForByteWithAwsCli) {
  struct Row {
    std::uint64_t size;
    bool multipart;
  };
  // Threshold 5 MiB: one byte less goes in one request, exactly the threshold in parts.
  const std::vector<Row> rows = {{0, false}, {70'000, false}, {5 * kMiB - 1, false}, {5 * kMiB, true},
                                 {11 * kMiB + 3, true}};
  // With MiB as 1,048,576 bytes the edge lies at 5,242,880: 5,242,879 bytes go in one request and
  // one byte more switches to parts. The empty file has to work too, as a single request with no
  // content.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    const std::string data = test::pattern_bytes(r.size, static_cast<std::uint32_t>(r.size));
    const fs::path file = dir_ / ("f" + std::to_string(r.size) + ".bin");
    test::write_bytes(file, data);
    // The counters are shared by all rows, so they start afresh here and the checks below see this
    // row's bytes and its multipart flag alone.
    progress_.restart();
    const std::string key = "up/" + std::to_string(r.size) + ".bin";
    auto out = upload(file, key, RemoteConflictAction::Overwrite, test::small_part_settings());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, TransferStatus::Completed);
    EXPECT_EQ(progress_.multipart.load(), r.multipart);
    EXPECT_EQ(progress_.bytes_total.load(), r.size);
    EXPECT_EQ(progress_.done(), r.size);
    const fs::path back = dir_ / "back.bin";
    const std::string log = bucket_.aws("s3 cp 's3://" + bucket_.name() + "/" + key + "' '" + back.string() + "'");
    // The comparison is wrapped in EXPECT_TRUE so that a mismatch prints the awscli output and not
    // megabytes of file content.
    EXPECT_TRUE(test::read_bytes(back) == data) << log;
    // Without the removal, a download that failed in the next row would leave this row's file to
    // be compared.
    fs::remove(back);
  }
  // A completed multipart upload is closed by its completion, so none may be left over from the
  // rows that went in parts.
  EXPECT_EQ(bucket_.open_uploads(), 0u);
}

TEST_F(UploadReal, TheContentTypeComesFromTheExtension) {
  // An upper-case extension still has to give the usual type. The Makefile below has no extension
  // at all, and for it only the success of the upload is checked.
  test::write_bytes(dir_ / "Report.PDF", "%PDF-1.4");
  test::write_bytes(dir_ / "Makefile", "all:");
  ASSERT_TRUE(upload(dir_ / "Report.PDF", "r.pdf", RemoteConflictAction::Overwrite, test::small_part_settings()));
  ASSERT_TRUE(upload(dir_ / "Makefile", "Makefile", RemoteConflictAction::Overwrite, test::small_part_settings()));
  auto pdf = bucket_.handle().client->head_object({bucket_.name(), "r.pdf", false, std::nullopt}, {});
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->content_type, "application/pdf");
}

TEST_F(UploadReal, TheRemoteConflictPolicyDecidesAboutAnExistingKey) {
  test::write_bytes(dir_ / "new.txt", "new content");
  // `stored` is what the key holds after the upload: the old text if the job stepped back, the
  // file's text if it replaced the object.
  struct Row {
    RemoteConflictAction conflict;
    TransferStatus status;
    std::string stored;
  };
  for (const Row& r : {Row{RemoteConflictAction::Skip, TransferStatus::Skipped, "old"},
                       Row{RemoteConflictAction::Overwrite, TransferStatus::Completed, "new content"}}) {
    // The object is put back to its old content for each row, so no row depends on what the one
    // before it left behind.
    bucket_.put("k.txt", "old");
    auto out = upload(dir_ / "new.txt", "k.txt", r.conflict, test::small_part_settings());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, r.status);
    // A skip is a successful outcome with its own status and a message, not an error, which is why
    // `out` holds a value in both rows.
    if (r.status == TransferStatus::Skipped) {
      EXPECT_EQ(out->message, "An object with this key already exists.");
    }
    EXPECT_EQ(bucket_.get("k.txt"), r.stored);
  }
  // Skip concerns existing keys only: with nothing under the key the upload runs and completes as
  // usual.
  auto fresh = upload(dir_ / "new.txt", "fresh.txt", RemoteConflictAction::Skip, test::small_part_settings());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, TransferStatus::Completed);
}

TEST_F(UploadReal, CancellingWhilePartsAreInFlightAbortsTheUpload) {
  const fs::path file = dir_ / "big.bin";
  // 60 MiB in parts of 5 MiB makes 12 parts, two at a time. The cancel comes once 6 MiB are
  // counted, more than one part can hold, so at least two parts have begun and most of the file is
  // still to go.
  test::write_bytes(file, test::pattern_bytes(60 * kMiB, 9));
  CancelToken cancel;
  // The loop also ends on a stop request, so an upload that fails early does not leave the thread
  // waiting for bytes that will never be counted. The cancel that then follows comes too late to
  // matter.
  std::jthread watcher([&](std::stop_token st) {
    while (!st.stop_requested() && progress_.done() < 6 * kMiB) std::this_thread::sleep_for(std::chrono::microseconds(200));
    cancel.cancel();
  });
  auto out = upload(file, "big.bin", RemoteConflictAction::Overwrite, test::small_part_settings(5, 2), cancel);
  watcher.request_stop();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(out.error().message, "The operation was cancelled.");
  // The abort has to go out although the job's token is already cancelled; an abort that obeyed
  // the same token would leave the upload open in the bucket.
  EXPECT_EQ(bucket_.open_uploads(), 0u);
  EXPECT_FALSE(bucket_.exists("big.bin"));
}

TEST_F(UploadReal, AMultipartUploadStoresTheContentTypeAwsCliStores) {
  // No type for the extension (the service's default) and a known one; awscli uploads 9 MiB in
  // parts too (its threshold is 8 MiB).
  for (const std::string name : {"big.dat", "notes.txt"}) {
    SCOPED_TRACE(name);
    // Both files carry the same name in different folders, so the two programs see the same
    // extension and any difference in type comes from how they upload.
    const fs::path ours = dir_ / "ours" / name;
    const fs::path theirs = dir_ / "theirs" / name;
    fs::create_directories(ours.parent_path());
    fs::create_directories(theirs.parent_path());
    test::write_bytes(ours, test::pattern_bytes(5 * kMiB, 3));
    test::write_bytes(theirs, test::pattern_bytes(9 * kMiB, 3));
    progress_.restart();
    auto out = upload(ours, "ours/" + name, RemoteConflictAction::Overwrite, test::small_part_settings());
    ASSERT_TRUE(out) << out.error();
    // Makes sure that our file really went in parts; a single request would leave the multipart
    // path untested here.
    EXPECT_TRUE(progress_.multipart.load());
    const std::string log = bucket_.aws("s3 cp '" + theirs.string() + "' 's3://" + bucket_.name() + "/theirs/" + name + "'");
    auto mine = bucket_.handle().client->head_object({bucket_.name(), "ours/" + name, false, std::nullopt}, {});
    auto cli = bucket_.handle().client->head_object({bucket_.name(), "theirs/" + name, false, std::nullopt}, {});
    ASSERT_TRUE(mine);
    ASSERT_TRUE(cli) << log;
    // The type is compared with the one awscli stored and not with a fixed text, so the test holds
    // whatever default the service applies to an unknown extension.
    EXPECT_EQ(mine->content_type, cli->content_type);
  }
}

// The marker is an empty object whose key ends in a slash. The second run finds it and reports a
// skip as a successful outcome, so repeating a folder upload does no harm.
TEST_F(UploadReal, AFolderMarkerIsCreatedOnceThenSkipped) {
  auto first = run_create_folder(bucket_.handle(), CreateFolderSpec{bucket_.name(), "empty/"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, TransferStatus::Completed);
  EXPECT_EQ(bucket_.get("empty/"), "");
  auto again = run_create_folder(bucket_.handle(), CreateFolderSpec{bucket_.name(), "empty/"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, TransferStatus::Skipped);
  EXPECT_EQ(again->message, "The folder already exists.");
}

// --- scripted server ----------------------------------------------------------------------------

const std::string kPath = "/bkt/obj.bin";

// The answer that opens an upload. With `with_id` false it is still a 200 but names no upload, a
// case the status alone cannot reveal. The other rules below match on the id U1 given here.
Json create_rule(bool with_id = true) {
  std::string body = "<InitiateMultipartUploadResult><Bucket>bkt</Bucket><Key>obj.bin</Key>";
  if (with_id) body += "<UploadId>U1</UploadId>";
  body += "</InitiateMultipartUploadResult>";
  return Json{{"method", "POST"}, {"path", kPath}, {"query", {{"uploads", nullptr}}},
              {"response", {{"status", 200}, {"body", body}}}};
}
// Accepts part `n` with the ETag "e<n>", so a completion request can be checked for the tag of
// each part. `delay` holds the answer back and thereby sets the order in which parts finish.
Json part_ok(int n, double delay = 0) {
  return Json{{"method", "PUT"},
              {"path", kPath},
              {"query", {{"partNumber", std::to_string(n)}}},
              {"response", {{"status", 200}, {"delay", delay}, {"headers", {{"ETag", "\"e" + std::to_string(n) + "\""}}}}}};
}
// Builds only the response and not a whole rule, so it can stand alone under `response` or as one
// step in a `responses` list.
Json error_answer(int status, const std::string& code) {
  return Json{{"status", status}, {"body", "<Error><Code>" + code + "</Code><Message>m</Message></Error>"}};
}
// Completion and creation are both POSTs to the same path; the `uploadId` query tells this one
// apart. A test that needs a failing completion passes its own response.
Json complete_rule(Json response = Json{{"status", 200},
                                        {"body", "<CompleteMultipartUploadResult><ETag>\"x-2\"</ETag>"
                                                 "</CompleteMultipartUploadResult>"}}) {
  return Json{{"method", "POST"}, {"path", kPath}, {"query", {{"uploadId", "U1"}}}, {"response", response}};
}
// 204 is S3's success answer to an abort and has no body; any other status is sent with an
// AccessDenied error document.
Json abort_rule(int status = 204) {
  Json r = status == 204 ? Json{{"status", 204}} : error_answer(status, "AccessDenied");
  return Json{{"method", "DELETE"}, {"path", kPath}, {"query", {{"uploadId", "U1"}}}, {"response", r}};
}
// A HEAD answer has no body, so the object's size is given by the Content-Length header alone;
// run_upload compares it with what it sent.
Json head_rule(std::uint64_t size) {
  return Json{{"method", "HEAD"},
              {"path", kPath},
              {"response", {{"status", 200}, {"headers", {{"Content-Length", std::to_string(size)}, {"ETag", "\"x\""}}}}}};
}

// Runs the upload code against a local server that answers by the rules a test loads and logs the
// requests it gets. The tests judge an upload by its result, by that log and by the waits recorded
// in `delays_`, which take the place of real backoff.
class UploadScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::start();
    // A fatal failure in SetUp ends it and keeps the test body from running, so a server that did
    // not start is never dereferenced.
    ASSERT_TRUE(server_);
    handle_ = test::scripted_handle(server_->endpoint());
  }
  // The multipart sequence for a file of `size` bytes (any size: the threshold is the job's).
  Status multipart(std::uint64_t size, const CancelToken& cancel = CancelToken(), unsigned concurrency = 3) {
    // The file is written anew on each call and upload_multipart is called directly. This goes
    // around run_upload with its conflict check and its size check at the end, so the tests using
    // this helper need no HEAD rule.
    const fs::path file = dir_ / "obj.bin";
    test::write_bytes(file, test::pattern_bytes(size, 4));
    return upload_multipart(MultipartUpload{*handle_.client, "bkt", "obj.bin", file, size, std::nullopt,
                                            test::small_part_settings(5, concurrency), cancel, progress_,
                                            delays_.delay()});
  }
  // Counts logged requests by method and by a piece of the query; the empty default matches every
  // query. It is a plain substring search: "partNumber=1" would also match part 10, so it suits
  // uploads of fewer than ten parts.
  std::size_t count(const std::string& method, const std::string& query_part = "") {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) {
      if (r.method == method && r.query.find(query_part) != std::string::npos) ++n;
    }
    return n;
  }
  std::unique_ptr<ScriptedServer> server_;
  S3Handle handle_;
  test::DataTempDir dir_;
  JobProgress progress_;
  test::RecordedDelays delays_;
};

TEST_F(UploadScripted, TransientPartFailuresAreTriedAgainAfterTheBackoff) {
  // The list answers the tries of part 1 in turn: 503, 500, 429 and at last 200. That makes four
  // PUTs with three waits between them, and the upload goes on as if nothing had happened.
  Json part = Json{{"method", "PUT"},
                   {"path", kPath},
                   {"query", {{"partNumber", "1"}}},
                   {"responses", Json::array({error_answer(503, "SlowDown"), error_answer(500, "InternalError"),
                                              Json{{"status", 429}, {"body", "busy"}},
                                              Json{{"status", 200}, {"headers", {{"ETag", "\"e1\""}}}}})}};
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({create_rule(), part, complete_rule(), abort_rule()})}}));
  auto r = multipart(1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count("PUT", "partNumber=1"), 4u);
  EXPECT_EQ(count("DELETE"), 0u);
  ASSERT_EQ(delays_.calls.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(delays_.calls[i].second, i + 1);  // the failed try's number
  EXPECT_EQ(delays_.calls[0].first, ErrorCode::Throttled);  // throttling waits longer
  // This is the 429, whose body is plain text and no S3 error document, so it can be recognised as
  // throttling by its status alone.
  EXPECT_EQ(delays_.calls[2].first, ErrorCode::Throttled);
  EXPECT_TRUE(progress_.multipart.load());
}

TEST_F(UploadScripted, AFailedPartEndsTheUploadAndAbortsIt) {
  // `tries` counts all PUTs of the part, the first included. A throttled part is given up after
  // four; a refusal is final after one, since asking again would not change it.
  struct Row {
    const char* name;
    Json part_answer;
    ErrorCode code;
    std::size_t tries;
  };
  const std::vector<Row> rows = {
      {"retryable four times", error_answer(503, "SlowDown"), ErrorCode::Throttled, 4},
      {"access denied", error_answer(403, "AccessDenied"), ErrorCode::AccessDenied, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The recorded waits belong to the fixture and would add up over the rows; the server's log is
    // likewise reset, so that the counts below are this row's.
    delays_.calls.clear();
    Json part = Json{{"method", "PUT"}, {"path", kPath}, {"query", {{"partNumber", "1"}}}, {"response", r.part_answer}};
    ASSERT_TRUE(server_->reset());
    // The completion rule is loaded although it must not be used: a wrong completion would then
    // succeed and show up in the POST count.
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({create_rule(), part, complete_rule(), abort_rule()})}}));
    auto out = multipart(100);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, r.code);
    EXPECT_EQ(count("PUT", "partNumber=1"), r.tries);
    // Waits lie between tries, so there is one fewer than tries: 3 for the throttled part and 0
    // for the refused one. Nothing is waited for after the last failure.
    EXPECT_EQ(delays_.calls.size(), r.tries - 1);
    EXPECT_EQ(count("DELETE", "uploadId=U1"), 1u);
    EXPECT_EQ(count("POST", "uploadId=U1"), 0u);  // never completed
  }
}

TEST_F(UploadScripted, APartFailingBesideOthersInFlightIsTheAnswerNeverACancellation) {
  // Parts 1-3 are in flight (never answered) when part 4 is refused; the siblings stopped for it
  // answer cancelled, which must never stand for the refusal. Repeated: the order in which the
  // stopped parts report is a race.
  Json stall = Json{{"method", "PUT"}, {"path", kPath}, {"response", {{"action", "stall"}}}};
  Json refused = Json{{"method", "PUT"},
                      {"path", kPath},
                      {"query", {{"partNumber", "4"}}},
                      {"response", {{"status", 403}, {"delay", 0.1},
                                    {"body", "<Error><Code>AccessDenied</Code><Message>m</Message></Error>"}}}};
  // In parts of 5 MiB this makes three full parts and a fourth of one byte. With a concurrency of
  // 4 all of them can be in flight together, and the short delay of the refusal gives the other
  // three time to start.
  const std::uint64_t size = 15 * kMiB + 1;
  const fs::path file = dir_ / "obj.bin";
  // The file is written once for all rounds, which is why the rounds call upload_multipart
  // themselves and not the fixture's helper, which rewrites it.
  test::write_bytes(file, test::pattern_bytes(size, 4));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(server_->reset());
    // The rule for part 4 stands before the stall rule, which names no part and would match part 4
    // as well.
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({create_rule(), refused, stall, abort_rule()})}}));
    auto out = upload_multipart(MultipartUpload{*handle_.client, "bkt", "obj.bin", file, size, std::nullopt,
                                                test::small_part_settings(5, 4), CancelToken(), progress_,
                                                delays_.delay()});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::AccessDenied) << out.error().message;
    if (round == 0) {
      EXPECT_EQ(count("DELETE", "uploadId=U1"), 1u);  // the log holds 20 MiB of parts
    }
  }
}

TEST_F(UploadScripted, NoUploadIdMeansNoAbort) {
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({create_rule(false), abort_rule()})}}));
  auto out = multipart(100);
  // An abort needs an id to name the upload, so the sequence ends after its first request: no part
  // and no abort. The error is not retryable, although the answer itself was a 200.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Service);
  EXPECT_EQ(out.error().message, "The service did not return an upload ID.");
  EXPECT_FALSE(out.error().retryable);
  EXPECT_EQ(count("PUT"), 0u);
  EXPECT_EQ(count("DELETE"), 0u);
}

// An upload id no request should carry is refused before any part; the upload it opened is
// aborted whenever an abort can still name it.
TEST_F(UploadScripted, AnImplausibleUploadIdIsRefusedAndAbortedWhenItCanBeNamed) {
  // `aborted` tells whether the id can still be put into a request. The 10 MiB id is too long to
  // be sent in a query; the other two are refused for the upload but can be sent once,
  // percent-encoded, to close it.
  struct Row {
    std::string name;
    std::string id;
    bool aborted;
  };
  const std::vector<Row> rows = {
      {"10 MiB", std::string(10 * kMiB, 'u'), false},
      {"2,000 bytes", std::string(2000, 'v'), true},
      {"non-ASCII", "up-\xC3\xBC", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(server_->reset());
    Json create = Json{{"method", "POST"}, {"path", kPath}, {"query", {{"uploads", nullptr}}},
                       {"response", {{"status", 200},
                                     {"body", "<InitiateMultipartUploadResult><UploadId>" + row.id +
                                                  "</UploadId></InitiateMultipartUploadResult>"}}}};
    // This rule names no upload id because the id differs from row to row; the query of the logged
    // request is compared further down instead.
    Json abort = Json{{"method", "DELETE"}, {"path", kPath}, {"response", {{"status", 204}}}};
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({create, abort})}}));
    auto out = multipart(100);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::Service);
    EXPECT_EQ(out.error().message, "The service returned an upload ID that cannot be used.");
    EXPECT_FALSE(out.error().retryable);
    const auto reqs = server_->requests();
    // The exact number of requests also rules out parts and completions: the creation alone, or
    // the creation and one abort.
    ASSERT_EQ(reqs.size(), row.aborted ? 2u : 1u);
    if (row.aborted) {
      EXPECT_EQ(reqs[1].method, "DELETE");
      EXPECT_EQ(reqs[1].query, "uploadId=" + s3::uri_encode(row.id));
    }
  }
}

TEST_F(UploadScripted, AFailedCompletionAbortsAndAFailedAbortKeepsTheCause) {
  // The only part succeeds in both rows, so the failure comes at the very last step, when the
  // service already holds all the data; the upload still has to be aborted there.
  struct Row {
    const char* name;
    Json complete;
    int abort_status;
    ErrorCode code;
  };
  const std::vector<Row> rows = {
      {"completion fails", complete_rule(error_answer(400, "InvalidPart")), 204, ErrorCode::InvalidInput},
      {"abort fails too", complete_rule(error_answer(403, "AccessDenied")), 403, ErrorCode::AccessDenied},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({create_rule(), part_ok(1), r.complete, abort_rule(r.abort_status)})}}));
    auto out = multipart(100);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, r.code);
    // One abort even in the row where it is answered with 403: a refused abort is not sent again,
    // and the caller gets an error either way.
    EXPECT_EQ(count("DELETE", "uploadId=U1"), 1u);
  }
}

TEST_F(UploadScripted, PartsFinishingOutOfOrderAreCompletedInPartOrder) {
  // 10 MiB and one byte make three parts, all in flight at the default concurrency of 3. The
  // falling delays let them finish in the order 3, 2, 1, while S3 accepts only a completion list
  // with ascending part numbers.
  ASSERT_TRUE(server_->load(
      Json{{"rules", Json::array({create_rule(), part_ok(1, 0.6), part_ok(2, 0.3), part_ok(3), complete_rule()})}}));
  auto out = multipart(10 * kMiB + 1);
  ASSERT_TRUE(out) << out.error();
  std::string body;
  for (const auto& r : server_->requests()) {
    // The creation is a POST too, so the upload id in the query picks out the completion's body.
    if (r.method == "POST" && r.query.find("uploadId=U1") != std::string::npos) body = r.body;
  }
  const auto p1 = body.find("<PartNumber>1</PartNumber>");
  const auto p2 = body.find("<PartNumber>2</PartNumber>");
  const auto p3 = body.find("<PartNumber>3</PartNumber>");
  // Checking the third position is enough: npos is the largest value, so a missing part 1 or 2
  // makes one of the two comparisons below fail.
  ASSERT_NE(p3, std::string::npos) << body;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_NE(body.find("e2"), std::string::npos) << body;
}

TEST_F(UploadScripted, CancellingDuringAPartSendsTheAbort) {
  // A stalled part is never answered, so the cancel is the only thing that can end the upload.
  Json stall = Json{{"method", "PUT"}, {"path", kPath}, {"response", {{"action", "stall"}}}};
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({create_rule(), stall, abort_rule()})}}));
  CancelToken cancel;
  // The cancel waits until the server has logged the PUT, which places it inside the part and not
  // before it. The token is declared before the thread, so the thread is joined before the token
  // goes away.
  std::jthread watcher([&](std::stop_token st) {
    while (!st.stop_requested() && count("PUT") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  auto out = multipart(100, cancel);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(count("DELETE", "uploadId=U1"), 1u);
}

// What the part bodies counted is unconfirmed until the service answers a part; a finished
// upload's bytes are all confirmed.
TEST_F(UploadScripted, PartBytesCountAsUnconfirmedUntilAPartIsAnswered) {
  Json stall = Json{{"method", "PUT"}, {"path", kPath}, {"response", {{"action", "stall"}}}};
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({create_rule(), stall, abort_rule()})}}));
  CancelToken cancel;
  std::atomic<bool> unconfirmed_while_sent{false};
  std::jthread watcher([&](std::stop_token st) {
    while (!st.stop_requested() && count("PUT") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Both figures are read before the cancel, while the part is surely still unanswered;
    // afterwards the stopping upload may change them.
    unconfirmed_while_sent = progress_.unconfirmed.load() && progress_.done() > 0;
    cancel.cancel();
  });
  EXPECT_FALSE(multipart(1000, cancel));
  // The join makes sure that the watcher has finished before its finding is read and before the
  // progress is restarted below.
  watcher.join();
  EXPECT_TRUE(unconfirmed_while_sent);

  ASSERT_TRUE(server_->reset());
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({create_rule(), part_ok(1), complete_rule()})}}));
  progress_.restart();
  auto out = multipart(1000);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(progress_.unconfirmed.load());
}

TEST_F(UploadScripted, AFileChangedDuringTheUploadIsAnIntegrityError) {
  // `change` alters the file in the middle of the upload. The rows cover a change in size and one
  // that leaves the size as it was.
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Row> rows = {
      {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"modification time only",
       [](const fs::path& p) {
         // UTIME_OMIT leaves the access time alone and the second entry sets the modification time
         // to a fixed past moment. Size and content stay the same, so only a comparison of
         // modification times can notice this change.
         struct timespec t[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
         ::utimensat(AT_FDCWD, p.c_str(), t, 0);
       }},
  };
  const fs::path file = dir_ / "obj.bin";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row begins with a freshly written file, since the row before it altered this one.
    test::write_bytes(file, test::pattern_bytes(5 * kMiB, 6));
    // The first try fails on purpose: its backoff gives the hook below a sure moment within the
    // upload at which to change the file. The second try succeeds, so the error cannot come from
    // the part itself.
    Json part = Json{{"method", "PUT"},
                     {"path", kPath},
                     {"query", {{"partNumber", "1"}}},
                     {"responses", Json::array({error_answer(500, "InternalError"),
                                                Json{{"status", 200}, {"headers", {{"ETag", "\"e1\""}}}}})}};
    ASSERT_TRUE(server_->reset());
    // The HEAD answer reports the expected 5 MiB, so a mismatch in the stored size cannot be what
    // raises the integrity error.
    ASSERT_TRUE(server_->load(Json{{"rules", Json::array({create_rule(), part, complete_rule(), head_rule(5 * kMiB)})}}));
    delays_.on_wait = [&] { r.change(file); };
    auto out = run_upload(UploadAttempt{handle_, test::small_part_settings(), CancelToken(), progress_, delays_.delay()},
                          UploadSpec{file, "bkt", "obj.bin", RemoteConflictAction::Overwrite});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::Integrity);
    EXPECT_EQ(out.error().message,
              "The file changed while it was being uploaded. Upload it again once it is no longer being modified.");
    EXPECT_FALSE(out.error().retryable);
  }
}

TEST_F(UploadScripted, AStoredSizeThatDiffersIsAnIntegrityError) {
  test::write_bytes(dir_ / "small.bin", "12345");
  Json put = Json{{"method", "PUT"}, {"path", "/bkt/small.bin"}, {"response", {{"status", 200}, {"headers", {{"ETag", "\"a\""}}}}}};
  // The file has 5 bytes and the stored object claims 4. A successful PUT is therefore not enough
  // for success: the size is asked for afterwards and compared.
  Json head = Json{{"method", "HEAD"}, {"path", "/bkt/small.bin"},
                   {"response", {{"status", 200}, {"headers", {{"Content-Length", "4"}}}}}};
  ASSERT_TRUE(server_->load(Json{{"rules", Json::array({put, head})}}));
  auto out = run_upload(
      UploadAttempt{handle_, test::small_part_settings(), CancelToken(), progress_, delays_.delay()},
      UploadSpec{dir_ / "small.bin", "bkt", "small.bin", RemoteConflictAction::Overwrite});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Integrity);
  EXPECT_EQ(out.error().message, "The uploaded object has 4 bytes, expected 5.");
  // Overwrite: no existence check before the upload; the check follows the PUT.
  std::vector<std::string> methods;
  for (const auto& r : server_->requests()) methods.push_back(r.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"PUT", "HEAD"}));
}

// A job whose abort could not reach the service (the connection went away) leaves no multipart
// upload open: the job's next attempt aborts it before it opens a new one, and a job that fails
// for good tries the abort once more as it ends.
TEST_F(UploadScripted, AnUploadTheAbortCouldNotReachIsAbortedByTheJobItself) {
  const std::string created = "<InitiateMultipartUploadResult><Bucket>bkt</Bucket><Key>obj.bin</Key><UploadId>";
  // The creations are answered in turn, the first with U1 and the second with U2, so every later
  // request shows which attempt it belongs to.
  const Json create = Json{{"method", "POST"}, {"path", kPath}, {"query", {{"uploads", nullptr}}},
                           {"responses", Json::array({Json{{"status", 200}, {"body", created + "U1</UploadId></InitiateMultipartUploadResult>"}},
                                                      Json{{"status", 200}, {"body", created + "U2</UploadId></InitiateMultipartUploadResult>"}}})}};
  // The first abort of U1 has its connection cut and gets no answer, as when the network fails;
  // the next one is accepted with 204. The job has to remember U1 in between.
  const Json abort_u1 = Json{{"method", "DELETE"}, {"path", kPath}, {"query", {{"uploadId", "U1"}}},
                             {"responses", Json::array({Json{{"action", "reset"}}, Json{{"status", 204}}})},
                             {"repeat_last", true}};
  const Json part_u2 = Json{{"method", "PUT"}, {"path", kPath}, {"query", {{"uploadId", "U2"}}},
                            {"response", {{"status", 200}, {"headers", {{"ETag", "\"e1\""}}}}}};
  const Json complete_u2 = Json{{"method", "POST"}, {"path", kPath}, {"query", {{"uploadId", "U2"}}},
                                {"response", {{"status", 200}, {"body", "<CompleteMultipartUploadResult><ETag>\"x-1\"</ETag>"
                                                                        "</CompleteMultipartUploadResult>"}}}};
  // `part_u1` decides how the first attempt fails. A lasting 500 is retryable, so with one retry
  // the job opens U2 and completes; a 403 with no retries ends the job at its first attempt.
  struct Row {
    const char* name;
    Json part_u1;
    std::uint32_t max_retries;
    TransferStatus status;
  };
  const std::vector<Row> rows = {
      {"retried, then completed", error_answer(500, "InternalError"), 1, TransferStatus::Completed},
      {"failed for good", error_answer(403, "AccessDenied"), 0, TransferStatus::Failed},
  };
  const fs::path file = dir_ / "obj.bin";
  test::write_bytes(file, test::pattern_bytes(5 * kMiB, 3));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(server_->reset());
    const Json part_u1 = Json{{"method", "PUT"}, {"path", kPath}, {"query", {{"uploadId", "U1"}}}, {"response", r.part_u1}};
    ASSERT_TRUE(server_->load(
        Json{{"rules", Json::array({create, part_u1, part_u2, complete_u2, abort_u1, head_rule(5 * kMiB)})}}));
    TransferSettings settings = test::small_part_settings(5, 1);
    settings.max_retries = r.max_retries;
    testing_transfers::ManagerHarness h(settings);
    h.handle = handle_;
    const auto executor = make_s3_job_executor(delays_.delay());
    // Replaces the harness's made-up outcomes by the real S3 executor, so the manager's own retry
    // and end-of-job handling run together with the real upload code. The lambda keeps its own
    // copy of the pointer.
    h.executor->script = [executor](const JobAttempt& a, int) { return executor->run(a); };
    JobRequest req;
    req.name = "obj.bin";
    req.key = "obj.bin";
    req.bucket = "bkt";
    req.destination = "obj.bin";
    req.source = file;
    req.spec = UploadSpec{file, "bkt", "obj.bin", RemoteConflictAction::Overwrite};
    req.size = 5 * kMiB;
    h.manager->enqueue_jobs(Uuid::new_v4(), Uuid::new_v4(), {req});
    // The requests are read only after the manager is idle, so that the retry in one row and the
    // last abort in the other can have been logged.
    ASSERT_TRUE(h.manager->wait_until_idle(std::chrono::seconds(60)));
    const auto views = h.manager->list_views(std::nullopt, 0, 10);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].status, r.status);

    // U1 is asked to go twice (the first time the connection is cut) and goes before U2 is opened.
    std::vector<std::string> calls;
    for (const auto& q : server_->requests()) {
      if (q.method == "DELETE") calls.push_back("abort " + q.query);
      if (q.method == "POST" && q.query.starts_with("uploads")) calls.push_back("create");
    }
    // In the completed row the calls are: U1 created, its abort cut, its abort accepted, U2
    // created. The failed row stops before the last one, as no second attempt follows. An abort
    // sent after the second creation would change this order and fail the comparison.
    std::vector<std::string> want = {"create", "abort uploadId=U1", "abort uploadId=U1"};
    if (r.status == TransferStatus::Completed) want.push_back("create");
    EXPECT_EQ(calls, want);
  }
}

// A key longer than S3 allows fails its own job at once, naming the file; nothing is sent.
TEST_F(UploadScripted, AKeyLongerThanS3AllowsFailsItsJobNamingTheFile) {
  const fs::path file = dir_ / "long.txt";
  test::write_bytes(file, "x");
  // The limit counts the whole key with its folders: 5 bytes for "deep/" and 1048 for the name.
  const std::string key = "deep/" + std::string(1048, 'k');  // 1,053 bytes
  auto out = run_upload(UploadAttempt{handle_, test::small_part_settings(), CancelToken(), progress_, delays_.delay()},
                        UploadSpec{file, "bkt", key, RemoteConflictAction::Overwrite});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(out.error().message, "\"" + file.string() +
                                     "\" cannot be uploaded. Object keys are limited to 1024 bytes (this one is 1053).");
  EXPECT_FALSE(out.error().retryable);
  // A folder marker is held to the same limit, its closing slash included: 1030 + 1 = 1031 bytes.
  auto marker = run_create_folder(handle_, CreateFolderSpec{"bkt", std::string(1030, 'f') + "/"});
  ASSERT_FALSE(marker);
  EXPECT_EQ(marker.error().code, ErrorCode::InvalidInput);
  // No rules are loaded in this test because both keys must be turned down before any request,
  // even an existence check, goes out.
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace ostrel::transfers
