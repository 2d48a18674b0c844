/*
 * Checks the exact JSON that transfer records are written as, and that status names are read back
 * strictly. One helper builds a queued upload from fixed ids; the view tests write it either
 * unchanged or with its optional parts altered. The event tests start from a default event and
 * fill in only what they check.
 */
#include "transfers/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel::transfers {

using core::ErrorCode;
using core::json_dump;
using core::new_app_error;

namespace {

// The ids are dereferenced without a check, so each literal must parse. The expected JSON repeats
// the same text, so a change here has to be made there too.
const Uuid kViewId = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kBatchId = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const Uuid kProfileId = *Uuid::parse("01234567-89ab-4cde-8f01-23456789abcd");

// The fields left unset are the ones the first test expects as 0, false or null, such as
// bytesDone, attempt and startedAt.
TransferView queued_upload() {
  TransferView v;
  v.id = kViewId;
  v.batch_id = kBatchId;
  v.kind = TransferKind::Upload;
  v.status = TransferStatus::Queued;
  v.profile_id = kProfileId;
  v.bucket = "bk";
  v.name = "a.txt";
  v.key = "docs/a.txt";
  v.destination = "docs/a.txt";
  v.source = "/home/u/a.txt";
  v.bytes_total = 12;
  v.created_at = *parse_rfc3339("2026-01-02T03:04:05.250Z");
  return v;
}

TEST(TransferRecords, QueuedViewHasEveryKeyInOrder) {
  // Comparing the dumped text rather than single values also fixes the key order, that an idle
  // speed is written as 0.0, and that absent values stay as explicit nulls.
  EXPECT_EQ(json_dump(json_write(queued_upload())),
            R"({"id":"11111111-2222-4333-8444-555555555555","batchId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
            R"("kind":"upload","status":"queued","profileId":"01234567-89ab-4cde-8f01-23456789abcd",)"
            R"("bucket":"bk","name":"a.txt","key":"docs/a.txt","destination":"docs/a.txt","source":"/home/u/a.txt",)"
            R"("bytesTotal":12,"bytesDone":0,"itemsTotal":0,"itemsDone":0,"speedBps":0.0,"etaSecs":null,)"
            R"("attempt":0,"multipart":false,"error":null,"message":null,"createdAt":"2026-01-02T03:04:05.250Z",)"
            R"("startedAt":null,"finishedAt":null})");
}

TEST(TransferRecords, FailedDeleteWithErrorAndTimes) {
  TransferView v = queued_upload();
  v.batch_id.reset();
  v.kind = TransferKind::Delete;
  v.status = TransferStatus::Retrying;
  v.source.reset();
  v.speed_bps = 1.5;
  v.eta_secs = 2.0;
  v.attempt = 2;
  v.multipart = true;
  v.error = new_app_error(ErrorCode::Throttled, "Busy.");
  v.error->with_detail("HTTP 503");
  v.message = "Retrying in 1s after: Busy.";
  v.started_at = *parse_rfc3339("2026-01-02T03:04:06Z");
  // Fractions of a second keep their digits in groups: none for a whole second, three for .250 in
  // the queued view, six for .000001 here.
  v.finished_at = *parse_rfc3339("2026-01-02T03:04:07.000001Z");
  const Json j = json_write(v);
  EXPECT_EQ(j["batchId"], nullptr);
  EXPECT_EQ(j["kind"], "delete");
  EXPECT_EQ(j["status"], "retrying");
  EXPECT_EQ(j["source"], nullptr);
  // The test never sets retryable: it comes out true for this code and false for AccessDenied in
  // the notice test.
  EXPECT_EQ(json_dump(j["error"]), R"({"code":"throttled","message":"Busy.","detail":"HTTP 503","retryable":true})");
  EXPECT_EQ(j["etaSecs"], 2.0);
  EXPECT_EQ(j["startedAt"], "2026-01-02T03:04:06Z");
  EXPECT_EQ(j["finishedAt"], "2026-01-02T03:04:07.000001Z");
  // The same 23 keys as the queued view: clearing batch_id and source turns their values to null
  // but drops no key.
  EXPECT_EQ(j.size(), 23u);

  // JSON has no infinity or NaN, so an estimate that is not finite must be written as null, just
  // like a missing one.
  v.eta_secs = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json_write(v)["etaSecs"], nullptr);
  v.eta_secs = std::nan("");
  EXPECT_EQ(json_write(v)["etaSecs"], nullptr);
}

TEST(TransferRecords, EventWithOnlyASummary) {
  TransferEvent e;
  // The values set differ from one another, so two summary fields written under each other's key
  // would show. Empty lists are still written, as [].
  e.summary.queued = 3;
  e.summary.queued_bytes = 30;
  e.summary.speed_bps = 2.5;
  e.summary.batch_done = 4;
  e.summary.batch_bytes_done = 40;
  e.summary.failed_dropped = 1;
  e.seq = 7;
  EXPECT_EQ(json_dump(json_write(e)),
            R"({"seq":7,"changed":[],"removed":[],"summary":{"queued":3,"running":0,"completed":0,"failed":0,)"
            R"("cancelled":0,"skipped":0,"queuedBytes":30,"activeBytesTotal":0,"activeBytesDone":0,)"
            R"("speedBps":2.5,"planning":0,"batchDone":4,"batchBytesDone":40,"failedDropped":1},"notices":[]})");
}

TEST(TransferRecords, NoticeAndRemovedIds) {
  TransferEvent e;
  e.removed = {kViewId};
  e.notices.push_back(TransferNotice{kBatchId, kProfileId, new_app_error(ErrorCode::AccessDenied, "Denied.")});
  const Json j = json_write(e);
  EXPECT_EQ(json_dump(j["removed"]), R"(["11111111-2222-4333-8444-555555555555"])");
  // An error without a detail leaves that key out, unlike a view's own optional fields, which are
  // written as null.
  EXPECT_EQ(json_dump(j["notices"]),
            R"([{"batchId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","profileId":"01234567-89ab-4cde-8f01-23456789abcd",)"
            R"("error":{"code":"access_denied","message":"Denied.","retryable":false}}])");
}

TEST(TransferRecords, StatusNamesAreExactAndLowerCase) {
  for (const char* name : {"queued", "running", "retrying", "completed", "failed", "cancelled", "skipped"}) {
    auto s = json_read<TransferStatus>(Json(name));
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(to_string(*s), name);
  }
  // Reading neither folds case nor accepts another JSON type; the failure comes back as an empty
  // result.
  EXPECT_FALSE(json_read<TransferStatus>(Json("Queued")));
  EXPECT_FALSE(json_read<TransferStatus>(Json("")));
  EXPECT_FALSE(json_read<TransferStatus>(Json(1)));
}

}  // namespace
}  // namespace ostrel::transfers
