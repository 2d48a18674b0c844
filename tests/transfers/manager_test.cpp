/*
 * Checks a transfer manager through its public calls: clamped settings, retry delays, start order
 * and slots, cancellation, clearing, trimming and summary counts. Most tests build a
 * ManagerHarness, enqueue jobs, steer the attempts with hold, release() and script, and then read
 * find(), list_views() or summary(). Attempts run beside the test thread, so a bounded wait comes
 * before checks that depend on their progress, and a short sleep gives a wrongful start time to
 * show. Start counts cover the whole harness, so wait_started() takes a running total, not the
 * number of new starts.
 */
#include "transfers/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "manager_fixture.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

using core::error_code_wire_name;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

namespace {

using namespace std::chrono_literals;
using testing_transfers::cancelled_error;
using testing_transfers::ManagerHarness;
using testing_transfers::settings_with;

// The first settings go in through the constructor and the second through apply_transfer_settings,
// so both ways in must clamp. Between them they pass the limits at both ends, except that a
// max_retries of 0 is a valid value and stays 0.
TEST(TransferSettingsClamp, OutOfRangeValuesAreStoredClamped) {
  TransferSettings s;
  s.concurrency = 0;
  s.multipart_threshold_mib = 1;
  s.part_size_mib = 1000;
  s.part_concurrency = 40;
  s.max_retries = 50;
  ManagerHarness h(s);
  const TransferSettings got = h.manager->current_settings();
  EXPECT_EQ(got.concurrency, 1u);
  EXPECT_EQ(got.multipart_threshold_mib, 5u);
  EXPECT_EQ(got.part_size_mib, 512u);
  EXPECT_EQ(got.part_concurrency, 16u);
  EXPECT_EQ(got.max_retries, 10u);
  s.concurrency = 17;
  s.multipart_threshold_mib = 6000;
  s.part_size_mib = 4;
  s.part_concurrency = 0;
  s.max_retries = 0;
  h.manager->apply_transfer_settings(s);
  const TransferSettings again = h.manager->current_settings();
  EXPECT_EQ(again.concurrency, 16u);
  EXPECT_EQ(again.multipart_threshold_mib, 5120u);
  EXPECT_EQ(again.part_size_mib, 5u);
  EXPECT_EQ(again.part_concurrency, 1u);
  EXPECT_EQ(again.max_retries, 0u);
}

TEST(RetryDelay, BackoffByCodeAttemptAndDraw) {
  // The largest double below 1, for draws at the very top of the range.
  const double almost_one = std::nextafter(1.0, 0.0);
  struct Case {
    ErrorCode code;
    std::uint32_t attempt;
    double u;
    std::chrono::nanoseconds want;
  };
  // The delay is u times a base that doubles with the attempt, starting at 2 s for Throttled and
  // 500 ms for Network and Timeout. The base is capped at 30 s and the product raised to at least
  // 100 ms. Throttled at attempt 3 with u 0.5 gives 2 s × 4 × 0.5 = 4 s; at attempt 5 the base of
  // 32 s becomes 30 s, hence 15 s. Attempt 4000 shows that a huge count stays at the cap instead
  // of overflowing the doubling.
  const std::vector<Case> cases = {
      {ErrorCode::Throttled, 1, 0.0, 100ms},  // the floor
      {ErrorCode::Network, 1, 0.0, 100ms},
      {ErrorCode::Network, 1, 0.1, 100ms},    // 50 ms is raised to the floor
      {ErrorCode::Network, 1, 0.5, 250ms},
      {ErrorCode::Network, 0, 0.5, 250ms},    // attempt 0 counts as 1
      {ErrorCode::Throttled, 1, 0.5, 1s},
      {ErrorCode::Throttled, 3, 0.5, 4s},
      {ErrorCode::Throttled, 4, 0.5, 8s},
      {ErrorCode::Throttled, 5, 0.5, 15s},    // capped at 30 s from attempt 5
      {ErrorCode::Network, 6, 0.5, 8s},
      {ErrorCode::Network, 7, 0.5, 15s},      // capped from attempt 7 for other codes
      {ErrorCode::Network, 4000, 0.5, 15s},
      {ErrorCode::Timeout, 2, 1.0, 1s},       // u is capped at 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_delay(c.code, c.attempt, c.u), c.want)
        << error_code_wire_name(c.code) << " attempt " << c.attempt << " u " << c.u;
  }
  // u close to 1: just under the base, never above 30 s.
  EXPECT_LE(retry_delay(ErrorCode::Throttled, 1, almost_one), 2s);
  // The lower bounds sit 1 ms under the base, which proves that the draw scales the full base,
  // while the upper bounds allow for a product that rounds up to the base itself.
  EXPECT_GT(retry_delay(ErrorCode::Throttled, 1, almost_one), 1999ms);
  EXPECT_LE(retry_delay(ErrorCode::Throttled, 3, almost_one), 8s);
  EXPECT_GT(retry_delay(ErrorCode::Throttled, 3, almost_one), 7999ms);
  EXPECT_LE(retry_delay(ErrorCode::Throttled, 20, almost_one), 30s);
  EXPECT_GT(retry_delay(ErrorCode::Network, 7, almost_one), 29999ms);
}

// Rounding up means that a short wait never reads as "0s": 100 ms shows as 1s, and 1001 ms already
// as 2s.
TEST(RetryDelay, MessageRoundsSecondsUp) {
  EXPECT_EQ(retry_message(100ms, "Boom."), "Retrying in 1s after: Boom.");
  EXPECT_EQ(retry_message(1s, "Boom."), "Retrying in 1s after: Boom.");
  EXPECT_EQ(retry_message(1001ms, "Boom."), "Retrying in 2s after: Boom.");
  EXPECT_EQ(retry_message(30s, "Boom."), "Retrying in 30s after: Boom.");
}

// ---- enqueueing, scheduler ----

TEST(TransferScheduler, StartsUpToTheConcurrencyInEnqueueOrder) {
  ManagerHarness h(settings_with(2));
  h.executor->hold = true;
  const auto ids = h.enqueue(5);
  ASSERT_TRUE(h.executor->wait_started(2));
  std::this_thread::sleep_for(20ms);  // room for a wrongful third start
  // The first two in enqueue order (their workers may reach the executor in either order).
  for (int i = 0; i < 5; ++i) {
    // Both starts are known by now, so the statuses are settled: with two slots, jobs 0 and 1 run
    // and jobs 2 to 4 wait.
    EXPECT_EQ(h.manager->find(ids[i])->view.status, i < 2 ? TransferStatus::Running : TransferStatus::Queued) << i;
  }
  EXPECT_EQ(h.executor->started().size(), 2u);

  // Each finishing job lets exactly one more start.
  h.executor->release(ids[1]);
  // The second job is released while the first stays held: whichever slot frees, the next job in
  // queue order takes it, here ids[2].
  ASSERT_TRUE(h.executor->wait_started(3));
  ASSERT_TRUE(h.wait_status(ids[1], TransferStatus::Completed));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.executor->started().size(), 3u);
  EXPECT_EQ(h.executor->started()[2], ids[2]);
  // Jobs 0 and 2 run, 3 and 4 wait, and 1 is done.
  const TransferSummary s = h.manager->summary();
  EXPECT_EQ(s.running, 2u);
  EXPECT_EQ(s.queued, 2u);
  EXPECT_EQ(s.completed, 1u);
}

// A job counts against the concurrency until its last attempt ends, its last check included, and
// "running" in the summary never exceeds the setting.
TEST(TransferScheduler, AJobHoldsItsSlotUntilItEndsItsLastCheckIncluded) {
  // Declared before the harness: the jobs still held at the end read it while the harness
  // cancels and joins them.
  std::vector<Uuid> ids;
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  h.executor->script = [&](const JobAttempt& a, int) -> Result<JobOutcome> {
    if (a.job_id == ids[0]) return fail(new_app_error(ErrorCode::Integrity, "The uploaded object has 4 bytes, expected 5."));
    return JobOutcome{};
  };
  // The script reads ids once an attempt leaves the hold, and nothing is released until this
  // assignment is complete, so it sees the full list.
  ids = h.enqueue(3);
  ASSERT_TRUE(h.executor->wait_started(1));
  std::this_thread::sleep_for(20ms);  // room for a wrongful second start
  EXPECT_EQ(h.executor->started().size(), 1u);
  EXPECT_EQ(h.manager->summary().running, 1u);
  EXPECT_EQ(h.manager->summary().queued, 2u);
  // The check's failure ends the first; only then does the second start.
  h.executor->release(ids[0]);
  // The settings allow three retries, but an Integrity error is not retried: the job fails on its
  // first attempt, and the second start below belongs to ids[1].
  ASSERT_TRUE(h.wait_status(ids[0], TransferStatus::Failed));
  EXPECT_EQ(h.manager->find(ids[0])->view.error->message, "The uploaded object has 4 bytes, expected 5.");
  ASSERT_TRUE(h.executor->wait_started(2));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.executor->started().size(), 2u);
  EXPECT_EQ(h.executor->started()[1], ids[1]);
  EXPECT_EQ(h.manager->summary().running, 1u);
}

// A job waiting out a retry's backoff still counts against the concurrency: the next job starts
// only once it has ended.
TEST(TransferScheduler, AJobKeepsItsSlotThroughARetrysBackoff) {
  ManagerHarness h(settings_with(1, 3));
  // The sleep hook now waits up to 60 s on the job's token, which keeps the job in Retrying long
  // enough to look at. With the default hook the backoff would be over at once.
  h.real_backoff = true;
  h.executor->script = [](const JobAttempt& a, int) -> Result<JobOutcome> {
    if (std::get<UploadSpec>(a.spec).key == "k/f0") return fail(new_app_error(ErrorCode::Timeout, "Slow."));
    return JobOutcome{};
  };
  const auto ids = h.enqueue(2);
  // Polls for at most 4000 × 5 ms = 20 s, so a backoff that is never reached fails the assertion
  // below instead of hanging the test.
  for (int i = 0; i < 4000 && !h.in_backoff; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(h.in_backoff);
  std::this_thread::sleep_for(20ms);  // room for a wrongful second start
  EXPECT_EQ(h.executor->started().size(), 1u);
  EXPECT_EQ(h.manager->find(ids[0])->view.status, TransferStatus::Retrying);
  EXPECT_EQ(h.manager->find(ids[1])->view.status, TransferStatus::Queued);
  // The summary has no idle slot to show here: a job in Retrying is counted as running.
  EXPECT_EQ(h.manager->summary().running, 1u);
  // Ending the waiting job frees the slot.
  ASSERT_TRUE(h.manager->cancel_one(ids[0]));
  // The cancellation cuts the 60 s wait short through the token. The second job is neither held
  // nor scripted to fail, so it completes as soon as it gets the slot.
  ASSERT_TRUE(h.wait_status(ids[1], TransferStatus::Completed));
  EXPECT_EQ(h.manager->find(ids[0])->view.status, TransferStatus::Cancelled);
  EXPECT_EQ(h.executor->attempts(ids[0]), 1);
}

TEST(TransferScheduler, LoweredConcurrencyStopsNothingAndStartsNothingUntilBelow) {
  ManagerHarness h(settings_with(4));
  h.executor->hold = true;
  const auto ids = h.enqueue(5);
  ASSERT_TRUE(h.executor->wait_started(4));
  h.manager->apply_transfer_settings(settings_with(1));
  // Releasing three of the four running jobs brings the count down to one, which equals the new
  // limit. The fifth job must still wait, because a start needs the count to be below the limit.
  for (int i = 0; i < 3; ++i) {
    h.executor->release(ids[i]);
    ASSERT_TRUE(h.wait_status(ids[i], TransferStatus::Completed));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.executor->started().size(), 4u);
  EXPECT_EQ(h.manager->find(ids[3])->view.status, TransferStatus::Running);
  EXPECT_EQ(h.manager->find(ids[4])->view.status, TransferStatus::Queued);
  h.executor->release(ids[3]);
  // The last of the original four has ended, so the count is 0 and the limit of 1 admits the fifth
  // job.
  ASSERT_TRUE(h.executor->wait_started(5));
  EXPECT_EQ(h.executor->started()[4], ids[4]);
}

TEST(TransferScheduler, RaisedConcurrencyStartsQueuedJobsAtOnce) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  h.enqueue(3);
  ASSERT_TRUE(h.executor->wait_started(1));
  // The first job stays held and no slot is freed, so the two new starts can come only from the
  // settings change itself waking the scheduler.
  h.manager->apply_transfer_settings(settings_with(3));
  EXPECT_TRUE(h.executor->wait_started(3));
}

TEST(TransferScheduler, JobCancelledWhileQueuedIsDroppedWithoutCountingAgainstConcurrency) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  const auto ids = h.enqueue(3);
  ASSERT_TRUE(h.executor->wait_started(1));
  // The cancelled job is passed over when the slot frees: the second start is ids[2], and ids[1]
  // reaches the executor 0 times.
  ASSERT_TRUE(h.manager->cancel_one(ids[1]));
  h.executor->release(ids[0]);
  ASSERT_TRUE(h.executor->wait_started(2));
  EXPECT_EQ(h.executor->started()[1], ids[2]);
  EXPECT_EQ(h.manager->find(ids[1])->view.status, TransferStatus::Cancelled);
  EXPECT_EQ(h.executor->attempts(ids[1]), 0);
}

TEST(TransferEnqueue, OneCreatedAtIdsInRequestOrderAndViewsOfQueuedJobs) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  // An empty request list is accepted, returns no ids and leaves nothing behind, as the count of
  // three views below confirms.
  EXPECT_TRUE(h.manager->enqueue_jobs(h.profile, std::nullopt, {}).empty());
  const Uuid batch = Uuid::new_v4();
  const auto ids = h.enqueue(3, batch, 7);
  const auto views = h.manager->list_views(std::nullopt, 0, 10);
  ASSERT_EQ(views.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(views[i].id, ids[i]);
    EXPECT_EQ(views[i].name, "f" + std::to_string(i));
    EXPECT_EQ(views[i].batch_id, batch);
    // Jobs of one call share their creation time, so that time cannot tell them apart; their order
    // comes from the place in the request list.
    EXPECT_EQ(views[i].created_at, views[0].created_at);
    EXPECT_EQ(views[i].source, "/tmp/f" + std::to_string(i));
  }
  ASSERT_TRUE(h.executor->wait_started(1));
  // Three jobs of 7 bytes were queued. Bytes of a job leave this figure when it starts, not when
  // it ends: 21 - 7 = 14.
  EXPECT_EQ(h.manager->summary().queued_bytes, 14u);  // the first one started
}

// A batch larger than one slice of the state lock keeps every job, its order and its counts.
TEST(TransferEnqueue, LargeBatchKeepsEveryJobInOrder) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  // 8197 jobs make two full slices of 4096 and a short one of 5, so both a full and a partial
  // slice end are covered.
  const int n = 4096 * 2 + 5;
  const auto ids = h.enqueue(n, Uuid::new_v4(), 3);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(n));
  ASSERT_TRUE(h.executor->wait_started(1));
  const TransferSummary s = h.manager->summary();
  EXPECT_EQ(s.queued + s.running, static_cast<std::uint64_t>(n));
  EXPECT_EQ(s.queued_bytes, 3u * (n - 1));  // the first one started
  const auto views = h.manager->list_views(std::nullopt, 0, n + 10);
  ASSERT_EQ(views.size(), static_cast<std::size_t>(n));
  // The indexes lie where slices meet: 4095 ends the first, 4096 begins the second, 8192 begins
  // the third, and n - 1 = 8196 is the last job. A job lost or swapped at a seam would show here.
  for (std::size_t i : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{8192}, std::size_t(n - 1)}) {
    EXPECT_EQ(views[i].id, ids[i]) << i;
    EXPECT_EQ(views[i].name, "f" + std::to_string(i)) << i;
  }
}

TEST(TransferEnqueue, PageOfACancelledBatchIsNotQueued) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  const Uuid batch = Uuid::new_v4();
  // The token ties the planner to its batch: cancel_batch cancels it, and enqueue_planned, which
  // is handed the same token, refuses further pages.
  const CancelToken planning = h.manager->begin_planning(batch);
  std::vector<JobRequest> page(2);
  for (auto& r : page) r.spec = CreateFolderSpec{"bk", "p/"};
  const auto first = h.manager->enqueue_planned(h.profile, batch, planning, page);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  h.manager->cancel_batch(batch);
  EXPECT_FALSE(h.manager->enqueue_planned(h.profile, batch, planning, page));
  // Planning counts as pending work, so without this call the wait for idle would run into its
  // deadline.
  h.manager->end_planning(batch);
  ASSERT_TRUE(h.manager->wait_until_idle(20s));
  const TransferSummary s = h.manager->summary();
  // Two is the first page alone; the refused page added no jobs, not even cancelled ones.
  EXPECT_EQ(s.cancelled, 2u);
}

// A planner queueing pages while the batch is cancelled: whatever it managed to queue is
// cancelled with the batch, nothing stays queued or runs. Each round's planner stops well below
// the number of finished transfers kept and the finished ones are cleared between rounds, so no
// job of the round is trimmed before its end can be read.
TEST(TransferEnqueue, CancelRacingAPlannerLeavesNoJobOfTheBatchQueued) {
  constexpr int kMaxPages = 1000;  // 3,000 jobs, below the 5,000 finished ones kept
  for (bool everything : {false, true}) {
    SCOPED_TRACE(everything ? "cancel all" : "cancel batch");
    ManagerHarness h(settings_with(2));
    h.executor->hold = true;
    for (int round = 0; round < 40; ++round) {
      const Uuid batch = Uuid::new_v4();
      const CancelToken planning = h.manager->begin_planning(batch);
      // The planner spins on this flag, so the time to create its thread does not eat into the
      // short delay before the cancel.
      std::atomic<bool> go{false};
      std::thread planner([&] {
        while (!go) std::this_thread::yield();
        std::vector<JobRequest> page(3);
        for (auto& r : page) r.spec = CreateFolderSpec{"bk", "p/"};
        // The loop normally ends when a page is refused because the batch was cancelled; the page
        // limit is a backstop.
        for (int pages = 0; pages < kMaxPages && h.manager->enqueue_planned(h.profile, batch, planning, page); ++pages) {
        }
      });
      go = true;
      // The delay runs through 0, 50, 100, 150 and 200 microseconds as the rounds go on, so the
      // cancel meets the planner at different points of its work.
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 5)));
      if (everything) {
        h.manager->cancel_all();
      } else {
        h.manager->cancel_batch(batch);
      }
      // Once the planner has been joined no further page can arrive, so the list read below holds
      // whatever the batch managed to queue.
      planner.join();
      h.manager->end_planning(batch);
      for (const auto& v : h.manager->list_views(std::nullopt, 0, 100000)) {
        if (v.batch_id != batch) continue;
        EXPECT_TRUE(v.status == TransferStatus::Cancelled || v.status == TransferStatus::Running)
            << to_string(v.status);
        // A job may have started before the cancel and still be leaving the executor's hold. That
        // is allowed as long as its final status is Cancelled; Queued is not, since such a job
        // could still start.
        if (v.status == TransferStatus::Running) {
          EXPECT_EQ(h.final_status(v.id), TransferStatus::Cancelled);
        }
      }
      h.manager->clear_finished(true);
    }
  }
}

// Cancel all or Cancel batch while a large batch is still being linked slice by slice: the cancel
// reaches the slices already in, and every later slice of the same call goes in cancelled.
TEST(TransferEnqueue, ACancelDuringALargeEnqueueLeavesNoJobOfItRunnable) {
  for (bool everything : {false, true}) {
    SCOPED_TRACE(everything ? "cancel all" : "cancel batch");
    ManagerHarness h(settings_with(1));
    h.executor->hold = true;
    const Uuid other = Uuid::new_v4();
    const auto kept = h.enqueue(2, other);  // another batch, queued before
    const Uuid batch = Uuid::new_v4();
    int slices = 0;
    // This hook runs in the middle of the enqueue call below. The counter lets the cancel through
    // once, after the first 4096 of 12,295 jobs are linked, so the remaining three slices arrive
    // after it.
    h.after_slice = [&] {
      if (++slices != 1) return;
      if (everything) {
        h.manager->cancel_all();
      } else {
        h.manager->cancel_batch(batch);
      }
    };
    const int n = 4096 * 3 + 7;
    const auto ids = h.enqueue(n, batch);
    h.after_slice = nullptr;
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(n));
    // Three full slices and one of 7 jobs. The cancel does not cut the call short: it still links
    // the later slices and returns an id for each request.
    EXPECT_EQ(slices, 4);
    // Nothing of the batch is left queued when the call returns; a job the scheduler took in the
    // meantime has its cancellation and ends cancelled. (Cancelled jobs beyond the newest 5000
    // finished ones may already be trimmed once another job finishes.)
    std::size_t seen = 0;
    // The limit leaves room for the two jobs of the other batch besides the n of this one.
    for (const auto& v : h.manager->list_views(std::nullopt, 0, n + 10)) {
      if (v.batch_id != batch) continue;
      ++seen;
      ASSERT_NE(v.status, TransferStatus::Queued);
      if (v.status != TransferStatus::Cancelled) {
        ASSERT_TRUE(h.wait_for_finish_of(v.id));
        EXPECT_EQ(h.manager->find(v.id)->view.status, TransferStatus::Cancelled);
      }
    }
    EXPECT_GE(seen, kMaxCompletedTransfers - 2);
    // The other batch: cancelled too by Cancel all (and then possibly trimmed), untouched by
    // Cancel batch.
    for (const Uuid& id : kept) {
      if (everything) {
        ASSERT_TRUE(h.manager->wait_until_idle(20s));
        if (auto f = h.manager->find(id)) {
          EXPECT_EQ(f->view.status, TransferStatus::Cancelled);
        }
      } else {
        // With one slot and the hold on, at most one of the two kept jobs runs and the other
        // waits; neither can finish by itself, so a different status would mean that the cancel
        // reached the wrong batch.
        const TransferStatus st = h.manager->find(id)->view.status;
        EXPECT_TRUE(st == TransferStatus::Queued || st == TransferStatus::Running) << to_string(st);
      }
    }
  }
}

TEST(TransferEnqueue, DeleteViewCountsItsKeys) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  JobRequest r;
  r.name = "3 items";
  r.key = "a";
  r.bucket = "bk";
  r.destination = "bk";
  r.spec = DeleteSpec{"bk", {"a", "b", "c"}, {"p/"}};
  r.kind = TransferKind::Delete;
  const auto ids = h.manager->enqueue_jobs(h.profile, std::nullopt, {r});
  const auto f = h.manager->find(ids[0]);
  ASSERT_TRUE(f);
  // The three keys are counted and the "p/" entry adds nothing to the total.
  EXPECT_EQ(f->view.items_total, 3u);
  EXPECT_FALSE(f->view.batch_id);
  EXPECT_FALSE(f->view.source);
}

// ---- live figures in views ----

TEST(TransferView, LiveFiguresMergedIntoTheStoredView) {
  ManagerHarness h(settings_with(2));
  h.executor->script = [&](const JobAttempt& a, int) -> Result<JobOutcome> {
    if (std::holds_alternative<DeleteSpec>(a.spec)) {
      a.progress.items_total.store(5);
      a.progress.items_done.store(2);
      a.progress.bytes_done.store(0);
      return JobOutcome{};
    }
    a.progress.bytes_total.store(100);
    // More bytes done than the total of 100, which itself replaces the 50 given at enqueueing. The
    // view must cap the figure at the total, so it shows 100 of 100 and not 130.
    a.progress.bytes_done.store(130);
    a.progress.multipart.store(true);
    return fail(new_app_error(ErrorCode::AccessDenied, "Denied."));
  };
  const auto up = h.enqueue(1, Uuid::new_v4(), 50);
  ASSERT_TRUE(h.wait_status(up[0], TransferStatus::Failed));
  auto v = h.manager->find(up[0])->view;
  EXPECT_EQ(v.bytes_total, 100u);
  EXPECT_EQ(v.bytes_done, 100u);
  EXPECT_TRUE(v.multipart);

  JobRequest r;
  r.name = "x";
  r.key = "x";
  r.bucket = "bk";
  r.destination = "bk";
  // The request names one key, but the script reports 5 items with 2 done. The view must follow
  // the executor's figures.
  r.spec = DeleteSpec{"bk", {"x"}, {}};
  r.kind = TransferKind::Delete;
  r.size = 0;
  const auto del = h.manager->enqueue_jobs(h.profile, std::nullopt, {r});
  ASSERT_TRUE(h.wait_status(del[0], TransferStatus::Completed));
  v = h.manager->find(del[0])->view;
  EXPECT_EQ(v.items_total, 5u);
  EXPECT_EQ(v.items_done, 2u);
  EXPECT_EQ(v.bytes_done, 0u);  // a completed delete shows what was counted

  // Without a script the attempt completes and stores no progress. The 42 bytes shown as done
  // below therefore come from the job's size, filled in on completion, unlike the delete above,
  // whose 2 of 5 items stay as reported.
  h.executor->script = nullptr;
  const auto done = h.enqueue(1, Uuid::new_v4(), 42);
  ASSERT_TRUE(h.wait_status(done[0], TransferStatus::Completed));
  v = h.manager->find(done[0])->view;
  EXPECT_EQ(v.bytes_total, 42u);
  EXPECT_EQ(v.bytes_done, 42u);  // a completed upload shows all of it done
}

// ---- cancel, retry, clear, list ----

TEST(TransferQueueOps, CancelByStatus) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  const auto ids = h.enqueue(2);
  ASSERT_TRUE(h.executor->wait_started(1));

  const Uuid unknown = Uuid::new_v4();
  auto missing = h.manager->cancel_one(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), new_app_error(ErrorCode::NotFound, "That transfer no longer exists."));

  // Queued: cancelled at once, with a finish time.
  ASSERT_TRUE(h.manager->cancel_one(ids[1]));
  // No wait is needed: a queued job has no worker to stop, so cancel_one records the end itself
  // before it returns.
  auto q = h.manager->find(ids[1])->view;
  EXPECT_EQ(q.status, TransferStatus::Cancelled);
  EXPECT_TRUE(q.finished_at);

  // Running: the token is cancelled and the worker records cancelled without error or message.
  ASSERT_TRUE(h.manager->cancel_one(ids[0]));
  ASSERT_TRUE(h.wait_status(ids[0], TransferStatus::Cancelled));
  auto r = h.manager->find(ids[0])->view;
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.message);
  EXPECT_TRUE(r.finished_at);

  // Finished: nothing changes.
  const auto before = h.manager->find(ids[0])->view.finished_at;
  // Cancelling a finished job succeeds without effect. Comparing the finish time shows that the
  // job was not ended a second time.
  ASSERT_TRUE(h.manager->cancel_one(ids[0]));
  EXPECT_EQ(h.manager->find(ids[0])->view.finished_at, before);
}

TEST(TransferQueueOps, CancelBatchAndAllReachPlanningAndJobs) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  const Uuid batch = Uuid::new_v4();
  const CancelToken first = h.manager->begin_planning(batch);
  // Beginning the same batch again replaces its entry: the summary still counts one planning, and
  // a later cancel reaches the second token but not the first, which is left as it was.
  const CancelToken second = h.manager->begin_planning(batch);
  EXPECT_EQ(h.manager->summary().planning, 1u);
  const auto in_batch = h.enqueue(2, batch);
  const auto other = h.enqueue(1);
  ASSERT_TRUE(h.executor->wait_started(1));

  h.manager->cancel_batch(Uuid::new_v4());  // unknown: nothing
  h.manager->cancel_batch(batch);
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_EQ(h.manager->summary().planning, 1u);  // until the planner ends it
  ASSERT_TRUE(h.wait_status(in_batch[0], TransferStatus::Cancelled));
  EXPECT_EQ(h.manager->find(in_batch[1])->view.status, TransferStatus::Cancelled);
  // The cancelled batch gives up its slot, and since its second job was dropped in the queue, the
  // next start is the job of the other batch.
  ASSERT_TRUE(h.executor->wait_started(2));
  EXPECT_EQ(h.executor->started()[1], other[0]);
  h.manager->end_planning(batch);
  EXPECT_EQ(h.manager->summary().planning, 0u);

  const Uuid b2 = Uuid::new_v4();
  const CancelToken planning = h.manager->begin_planning(b2);
  h.enqueue(2);
  h.manager->cancel_all();
  EXPECT_TRUE(planning.is_cancelled());
  h.manager->end_planning(b2);
  ASSERT_TRUE(h.manager->wait_until_idle(20s));
  const TransferSummary s = h.manager->summary();
  // Two jobs of the first batch, the one that took its slot, and the two enqueued before
  // cancel_all: 2 + 1 + 2 = 5.
  EXPECT_EQ(s.cancelled, 5u);
  EXPECT_EQ(s.pending(), 0u);
}

TEST(TransferQueueOps, RetryKeepsIdCreatedAtAndPlace) {
  ManagerHarness h(settings_with(1, 0));
  h.executor->hold = true;
  const auto ids = h.enqueue(3);
  ASSERT_TRUE(h.executor->wait_started(1));

  auto running = h.manager->retry_one(ids[0]);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(),
            new_app_error(ErrorCode::InvalidInput, "Only failed or cancelled transfers can be retried."));
  EXPECT_EQ(h.manager->retry_one(Uuid::new_v4()).error().code, ErrorCode::NotFound);

  // Cancelled while queued, then retried: it stands twice in the queue and starts once.
  ASSERT_TRUE(h.manager->cancel_one(ids[1]));
  const auto created = h.manager->find(ids[1])->view.created_at;
  ASSERT_TRUE(h.manager->retry_one(ids[1]));
  // The retry resets what belongs to the earlier run, the finish time and the attempt count, and
  // keeps what identifies the job: its id, creation time and second place in the list.
  auto v = h.manager->find(ids[1])->view;
  EXPECT_EQ(v.status, TransferStatus::Queued);
  EXPECT_EQ(v.created_at, created);
  EXPECT_FALSE(v.finished_at);
  EXPECT_EQ(v.attempt, 0u);
  const auto order = h.manager->list_views(std::nullopt, 0, 10);
  EXPECT_EQ(order[1].id, ids[1]);

  h.executor->hold = false;
  // Clearing hold does not free an attempt that is already waiting, because its wait looks at the
  // release and the token alone. The job in flight needs its own release.
  h.executor->release(ids[0]);
  ASSERT_TRUE(h.wait_status(ids[2], TransferStatus::Completed));
  ASSERT_TRUE(h.wait_status(ids[1], TransferStatus::Completed));
  EXPECT_EQ(h.executor->attempts(ids[1]), 1);
}

TEST(TransferQueueOps, RetryFailedTakesFailedOnly) {
  ManagerHarness h(settings_with(4, 0));
  EXPECT_EQ(h.manager->retry_failed(), 0u);
  // The executor counts attempts by job id, and a manual retry keeps the id. The first run of a
  // job therefore fails, and the run after retry_failed() is attempt 2 and succeeds.
  h.executor->script = [](const JobAttempt&, int n) -> Result<JobOutcome> {
    if (n == 1) return fail(new_app_error(ErrorCode::AccessDenied, "Denied."));
    return JobOutcome{};
  };
  const auto failing = h.enqueue(2);
  ASSERT_TRUE(h.wait_status(failing[0], TransferStatus::Failed));
  ASSERT_TRUE(h.wait_status(failing[1], TransferStatus::Failed));
  h.executor->hold = true;
  const auto held = h.enqueue(1);
  // Three starts in total: the two failed jobs and the held one.
  ASSERT_TRUE(h.executor->wait_started(3));
  ASSERT_TRUE(h.manager->cancel_one(held[0]));
  // The script answers AccessDenied here too, since this is attempt 1, but the cancelled token
  // decides the status. The job is thus no failure, and retry_failed() must pass over it.
  ASSERT_TRUE(h.wait_status(held[0], TransferStatus::Cancelled));
  h.executor->hold = false;

  EXPECT_EQ(h.manager->retry_failed(), 2u);
  ASSERT_TRUE(h.wait_status(failing[0], TransferStatus::Completed));
  ASSERT_TRUE(h.wait_status(failing[1], TransferStatus::Completed));
  EXPECT_EQ(h.manager->find(held[0])->view.status, TransferStatus::Cancelled);
}

TEST(TransferQueueOps, ClearFinishedAndListPages) {
  ManagerHarness h(settings_with(4, 0));
  // Of the keys k/f0 to k/f4, the first fails, the second is skipped and the other three complete,
  // which gives clear_finished() three kinds of finished job to tell apart.
  h.executor->script = [](const JobAttempt& a, int) -> Result<JobOutcome> {
    const auto& spec = std::get<UploadSpec>(a.spec);
    if (spec.key.ends_with("0")) return fail(new_app_error(ErrorCode::AccessDenied, "Denied."));
    if (spec.key.ends_with("1")) return JobOutcome{TransferStatus::Skipped, "It exists.", {}};
    return JobOutcome{};
  };
  const auto ids = h.enqueue(5);
  for (const auto& id : ids) ASSERT_TRUE(h.wait_for_finish_of(id));
  EXPECT_EQ(h.manager->list_views(std::vector{TransferStatus::Failed}, 0, 10).size(), 1u);
  // An empty status list matches nothing, while nullopt means no filter. A limit of 0, or an
  // offset equal to the number of jobs, gives an empty page rather than an error.
  EXPECT_TRUE(h.manager->list_views(std::vector<TransferStatus>{}, 0, 10).empty());
  EXPECT_TRUE(h.manager->list_views(std::nullopt, 0, 0).empty());
  EXPECT_TRUE(h.manager->list_views(std::nullopt, 5, 10).empty());
  const auto page = h.manager->list_views(std::nullopt, 2, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, ids[2]);
  EXPECT_EQ(page[1].id, ids[3]);

  h.executor->hold = true;
  h.executor->script = nullptr;
  const auto live = h.enqueue(1);
  ASSERT_TRUE(h.executor->wait_started(6));
  // With false, the three completed jobs and the skipped one go and the failure stays; with true,
  // below, the failure goes as well. The held job survives both calls.
  h.manager->clear_finished(false);
  auto left = h.manager->list_views(std::nullopt, 0, 10);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, ids[0]);  // failed stays
  EXPECT_EQ(left[1].id, live[0]);
  h.manager->clear_finished(true);
  left = h.manager->list_views(std::nullopt, 0, 10);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, live[0]);  // running stays
  // A cleared job is forgotten entirely: its id is answered like one that never existed.
  EXPECT_EQ(h.manager->cancel_one(ids[0]).error().code, ErrorCode::NotFound);
  const TransferSummary s = h.manager->summary();
  EXPECT_EQ(s.completed + s.failed + s.skipped + s.cancelled, 0u);
}

TEST(TransferQueueOps, WaitUntilIdle) {
  ManagerHarness h(settings_with(1));
  EXPECT_FALSE(h.manager->wait_until_idle(0ms));  // the deadline is tested first
  EXPECT_TRUE(h.manager->wait_until_idle(1s));
  const Uuid batch = Uuid::new_v4();
  // Planning alone, with no job queued, keeps the manager from being idle and counts as one
  // pending item, so a wait cannot end while a planner may still add jobs.
  h.manager->begin_planning(batch);
  EXPECT_FALSE(h.manager->wait_until_idle(60ms));
  EXPECT_EQ(h.manager->pending_count(), 1u);
  h.manager->end_planning(batch);
  EXPECT_TRUE(h.manager->wait_until_idle(1s));
}

TEST(TransferQueueOps, RunningTransferOnBucketAndKey) {
  ManagerHarness h(settings_with(1));
  EXPECT_FALSE(h.manager->has_running_transfer("bk", "k/f0"));
  h.executor->hold = true;
  h.enqueue(2);
  ASSERT_TRUE(h.executor->wait_started(1));
  // Bucket and key must both match: the same key in another bucket does not count.
  EXPECT_TRUE(h.manager->has_running_transfer("bk", "k/f0"));
  EXPECT_FALSE(h.manager->has_running_transfer("bk", "k/f1"));  // queued does not count
  EXPECT_FALSE(h.manager->has_running_transfer("other", "k/f0"));
}

// ---- worker and retries ----

TEST(TransferWorker, AttemptsFollowMaxRetries) {
  struct Case {
    std::uint32_t max_retries;
    int attempts;
  };
  // max_retries counts the attempts after the first: 3 allows 4 attempts with 3 waits between
  // them, and 0 allows a single attempt with no wait.
  for (const Case c : {Case{3, 4}, Case{0, 1}}) {
    ManagerHarness h(settings_with(1, c.max_retries));
    h.executor->script = [](const JobAttempt&, int n) -> Result<JobOutcome> {
      return fail(new_app_error(ErrorCode::Network, "Lost " + std::to_string(n) + "."));
    };
    const auto ids = h.enqueue(1);
    ASSERT_TRUE(h.wait_status(ids[0], TransferStatus::Failed));
    EXPECT_EQ(h.executor->attempts(ids[0]), c.attempts);
    const auto v = h.manager->find(ids[0])->view;
    // The error kept is that of the last attempt, "Lost 4." in the first case, and the "Retrying
    // in" message is gone once the job has failed.
    EXPECT_EQ(v.error->message, "Lost " + std::to_string(c.attempts) + ".");
    EXPECT_FALSE(v.message);
    EXPECT_EQ(v.attempt, static_cast<std::uint32_t>(c.attempts));
    EXPECT_EQ(h.sleeps.size(), static_cast<std::size_t>(c.attempts - 1));
  }
}

TEST(TransferWorker, NonRetryableFailsAtOnce) {
  // Five retries are allowed, so the single attempt below is due to the error code and not to a
  // spent budget.
  ManagerHarness h(settings_with(1, 5));
  h.executor->script = [](const JobAttempt&, int) -> Result<JobOutcome> {
    return fail(new_app_error(ErrorCode::AccessDenied, "Denied."));
  };
  const auto ids = h.enqueue(1);
  ASSERT_TRUE(h.wait_status(ids[0], TransferStatus::Failed));
  EXPECT_EQ(h.executor->attempts(ids[0]), 1);
  EXPECT_TRUE(h.invalidated.empty());
}

TEST(TransferWorker, CredentialFailureGetsOneExtraAttemptAndDropsClients) {
  ManagerHarness h(settings_with(1, 0));
  h.executor->script = [](const JobAttempt&, int) -> Result<JobOutcome> {
    return fail(new_app_error(ErrorCode::ExpiredCredentials, "Expired."));
  };
  const auto ids = h.enqueue(1);
  ASSERT_TRUE(h.wait_status(ids[0], TransferStatus::Failed));
  EXPECT_EQ(h.executor->attempts(ids[0]), 2);
  // Both failing attempts drop the profile's clients, the last one included, hence two entries.
  // The drop before the extra attempt lets it ask for a client afresh.
  EXPECT_EQ(h.invalidated, (std::vector<Uuid>{h.profile, h.profile}));

  h.executor->script = [](const JobAttempt&, int n) -> Result<JobOutcome> {
    if (n == 1) return fail(new_app_error(ErrorCode::InvalidCredentials, "Rejected."));
    return JobOutcome{};
  };
  // The extra attempt belongs to the job and not to the profile: this second job gets its own and
  // completes with it, although no regular retries are allowed.
  const auto second = h.enqueue(1);
  ASSERT_TRUE(h.wait_status(second[0], TransferStatus::Completed));
  EXPECT_EQ(h.executor->attempts(second[0]), 2);
}

TEST(TransferWorker, ClientFailureEndsTheAttemptBeforeTheExecutor) {
  ManagerHarness h(settings_with(1, 0));
  h.client_failure = new_app_error(ErrorCode::MissingCredentials, "No credentials.");
  const auto ids = h.enqueue(1);
  ASSERT_TRUE(h.wait_status(ids[0], TransferStatus::Failed));
  // The client is fetched before the executor is called, so its failure ends the job with 0
  // executor attempts, and the error from get_client is the one shown.
  EXPECT_EQ(h.executor->attempts(ids[0]), 0);
  EXPECT_EQ(h.manager->find(ids[0])->view.error->code, ErrorCode::MissingCredentials);
}

TEST(TransferWorker, FailureAfterCancellationEndsCancelled) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  // The cancel opens the hold, and the script then answers with an ordinary network error. The
  // status must follow the token and not the error code; otherwise the job would go on to its
  // retries.
  h.executor->script = [](const JobAttempt&, int) -> Result<JobOutcome> {
    return fail(new_app_error(ErrorCode::Network, "Lost."));  // retryable, but the token fired
  };
  const auto ids = h.enqueue(1);
  ASSERT_TRUE(h.executor->wait_started(1));
  ASSERT_TRUE(h.manager->cancel_one(ids[0]));
  ASSERT_TRUE(h.wait_status(ids[0], TransferStatus::Cancelled));
  EXPECT_EQ(h.executor->attempts(ids[0]), 1);
  EXPECT_FALSE(h.manager->find(ids[0])->view.error);
}

TEST(TransferScheduler, AfterShutdownNoQueuedJobStarts) {
  ManagerHarness h(settings_with(1));
  h.manager->shutdown();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the scheduler task sees the token
  // Jobs are still accepted and listed after shutdown; they just stay queued.
  const auto ids = h.enqueue(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(h.executor->started().empty());
  EXPECT_EQ(h.manager->find(ids[0])->view.status, TransferStatus::Queued);
}

TEST(TransferScheduler, AJobEndingAfterShutdownStartsNoQueuedJob) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  const auto ids = h.enqueue(2);
  ASSERT_TRUE(h.executor->wait_started(1));
  h.manager->shutdown();
  // Shutdown does not cancel the attempt in flight: it completes normally once released. The slot
  // it frees is then left empty.
  h.executor->release(ids[0]);
  ASSERT_TRUE(h.wait_status(ids[0], TransferStatus::Completed));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h.executor->started().size(), 1u);
  EXPECT_EQ(h.manager->find(ids[1])->view.status, TransferStatus::Queued);
}

TEST(TransferWorker, ACancelledAnswerTheUserDidNotAskForIsAFailure) {
  ManagerHarness h(settings_with(1));
  // The token was not cancelled, so a Cancelled error counts as a failure like others. That keeps
  // it within reach of retry_failed(), which would skip a job marked Cancelled.
  h.executor->script = [](const JobAttempt&, int) -> Result<JobOutcome> { return fail(cancelled_error()); };
  const auto ids = h.enqueue(1);
  ASSERT_TRUE(h.wait_status(ids[0], TransferStatus::Failed));
  EXPECT_EQ(h.manager->find(ids[0])->view.error->code, ErrorCode::Cancelled);
  EXPECT_EQ(h.manager->retry_failed(), 1u);
}

TEST(TransferWorker, RetryingViewThenRestartedProgress) {
  ManagerHarness h(settings_with(1, 3));
  // A draw of 0 gives a delay of 0, which is raised to the 100 ms floor expected in sleeps below.
  h.u = 0.0;
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool second_may_finish = false;
  std::optional<std::int64_t> done_at_second;
  std::optional<std::uint64_t> total_at_second;
  h.executor->script = [&](const JobAttempt& a, int n) -> Result<JobOutcome> {
    // The first attempt leaves progress behind before it fails, so the second one can show what
    // the manager resets in between.
    if (n == 1) {
      a.progress.bytes_total.store(500);
      a.progress.bytes_done.store(300);
      a.progress.items_done.store(2);
      a.progress.multipart.store(true);
      return fail(new_app_error(ErrorCode::Throttled, "Slow down."));
    }
    std::unique_lock lock(gate_m);
    done_at_second = a.progress.bytes_done.load();
    total_at_second = a.progress.bytes_total.load();
    gate_cv.notify_all();
    // Blocks the second attempt inside the script, which keeps the job in Running while the test
    // reads its view.
    gate_cv.wait(lock, [&] { return second_may_finish; });
    return JobOutcome{};
  };
  const auto ids = h.enqueue(1);
  ASSERT_TRUE(h.executor->wait_started(2));
  {
    std::unique_lock lock(gate_m);
    // wait_started(2) returns as soon as the attempt enters the executor, before the script has
    // read the progress, so the test also waits for the recorded value.
    gate_cv.wait_for(lock, 20s, [&] { return done_at_second.has_value(); });
  }
  // Between attempts the bytes done go back to 0 and the multipart flag is cleared, but the known
  // total of 500 is kept.
  EXPECT_EQ(done_at_second, 0);
  EXPECT_EQ(total_at_second, 500u);
  ASSERT_EQ(h.sleeps.size(), 1u);
  EXPECT_EQ(h.sleeps[0], 100ms);
  const auto v = h.manager->find(ids[0])->view;
  EXPECT_EQ(v.status, TransferStatus::Running);
  EXPECT_EQ(v.attempt, 2u);
  EXPECT_FALSE(v.message);  // cleared after the wait
  EXPECT_FALSE(v.error);
  EXPECT_FALSE(v.multipart);
  {
    std::lock_guard lock(gate_m);
    // Set under the lock the script waits with, so the change cannot fall between its check and
    // its wait and lose the wake-up.
    second_may_finish = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(h.wait_status(ids[0], TransferStatus::Completed));
}

TEST(TransferWorker, CancelDuringBackoffEndsCancelledWithNothingLeft) {
  ManagerHarness h(settings_with(1, 3));
  h.real_backoff = true;
  h.u = 0.99;
  h.executor->script = [](const JobAttempt&, int) -> Result<JobOutcome> {
    return fail(new_app_error(ErrorCode::Timeout, "Slow."));
  };
  const auto ids = h.enqueue(1);
  for (int i = 0; i < 4000 && !h.in_backoff; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(h.in_backoff);
  auto v = h.manager->find(ids[0])->view;
  EXPECT_EQ(v.status, TransferStatus::Retrying);
  // The delay is 500 ms × 0.99 = 495 ms, which is rounded up to 1s. The text comes from the
  // computed delay and not from the 60 s the hook really waits.
  EXPECT_EQ(v.message, "Retrying in 1s after: Slow.");
  ASSERT_TRUE(v.error);
  EXPECT_EQ(v.error->code, ErrorCode::Timeout);
  EXPECT_TRUE(v.error->retryable);
  ASSERT_TRUE(h.manager->cancel_one(ids[0]));
  ASSERT_TRUE(h.manager->wait_until_idle(20s));
  v = h.manager->find(ids[0])->view;
  EXPECT_EQ(v.status, TransferStatus::Cancelled);
  EXPECT_FALSE(v.message);
  EXPECT_FALSE(v.error);
  EXPECT_EQ(h.executor->attempts(ids[0]), 1);
}

TEST(TransferWorker, FinishedJobsAreTrimmedToTheNewest5000) {
  ManagerHarness h(settings_with(16, 0));
  // Exactly as many jobs as are kept, so nothing is trimmed yet and the later removals can be
  // counted from here.
  const auto first = h.enqueue(5000, Uuid::new_v4(), 1);
  ASSERT_TRUE(h.manager->wait_until_idle(60s));
  EXPECT_EQ(h.manager->summary().completed, 5000u);
  // Sends the pending changes now, so the event checked at the end covers just the two later jobs
  // and the removals they cause.
  h.tick();  // flush
  h.executor->hold = true;
  const auto running = h.enqueue(1);
  ASSERT_TRUE(h.executor->wait_started(5001));
  h.executor->hold = false;
  const auto more = h.enqueue(1);
  // This job started under the hold and needs its release, while the one in more passes freely
  // because hold was cleared before it was enqueued.
  h.executor->release(running[0]);
  ASSERT_TRUE(h.manager->wait_until_idle(20s));
  // Two more finished: the two oldest are gone and reported once.
  EXPECT_EQ(h.manager->summary().completed, 5000u);
  // Sixteen jobs run at a time and may finish in a different order, yet the ones expected to go
  // are the first two enqueued.
  EXPECT_FALSE(h.manager->find(first[0]));
  EXPECT_FALSE(h.manager->find(first[1]));
  EXPECT_TRUE(h.manager->find(first[2]));
  EXPECT_TRUE(h.manager->find(more[0]));
  const auto e = h.tick();
  ASSERT_TRUE(e);
  std::vector<Uuid> removed = e->removed;
  // Both lists are sorted because the order of ids within the event does not matter here.
  std::sort(removed.begin(), removed.end());
  std::vector<Uuid> want{first[0], first[1]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_EQ(h.manager->list_views(std::nullopt, 0, 1)[0].id, first[2]);
}

// A failure is what the user must act on: completed jobs past their bound never push it out.
TEST(TransferWorker, AFailureStaysWhileCompletedJobsPassTheirBound) {
  ManagerHarness h(settings_with(16, 0));
  h.executor->script = [](const JobAttempt& a, int) -> Result<JobOutcome> {
    // The whole key is compared, so k/f10 or k/f100 do not match and exactly one job fails.
    if (std::get<UploadSpec>(a.spec).key == "k/f1") return fail(new_app_error(ErrorCode::AccessDenied, "Denied."));
    return JobOutcome{};
  };
  const auto ids = h.enqueue(static_cast<int>(kMaxCompletedTransfers) + 100);
  ASSERT_TRUE(h.manager->wait_until_idle(60s));
  const TransferSummary s = h.manager->summary();
  // The bound plus 99 jobs completed, so 99 of them are trimmed, oldest first. The failed job is
  // older than most of those trimmed and still stays, which puts it at the head of the list.
  EXPECT_EQ(s.completed, kMaxCompletedTransfers);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.failed_dropped, 0u);
  auto failed = h.manager->find(ids[1]);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->view.status, TransferStatus::Failed);
  EXPECT_FALSE(h.manager->find(ids[0]));  // the oldest completed ones went
  EXPECT_EQ(h.manager->list_views(std::nullopt, 0, 1)[0].id, ids[1]);
  const auto e = h.tick();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::count(e->removed.begin(), e->removed.end(), ids[1]), 0);
  EXPECT_EQ(e->summary.failed, 1u);
}

// Past the bound of failed and cancelled jobs, the cancelled ones go first, then the oldest
// failed ones, which the summary keeps counting until the failures are cleared.
TEST(TransferWorker, PastTheirBoundCancelledJobsGoFirstAndDroppedFailuresStayCounted) {
  ManagerHarness h(settings_with(16, 0));
  h.executor->hold = true;
  const Uuid cancelled_batch = Uuid::new_v4();
  const auto cancelled = h.enqueue(100, cancelled_batch);
  h.manager->cancel_batch(cancelled_batch);
  ASSERT_TRUE(h.manager->wait_until_idle(20s));
  EXPECT_EQ(h.manager->summary().cancelled, 100u);
  h.executor->hold = false;
  // The script is replaced while the queue is idle, so no attempt is reading it at that moment.
  h.executor->script = [](const JobAttempt&, int) -> Result<JobOutcome> {
    return fail(new_app_error(ErrorCode::AccessDenied, "Denied."));
  };
  const auto failed = h.enqueue(static_cast<int>(kMaxUnresolvedTransfers));
  ASSERT_TRUE(h.manager->wait_until_idle(120s));
  TransferSummary s = h.manager->summary();
  // Failed and cancelled jobs share one bound. The failures fill it alone, so the 100 cancelled
  // jobs are pushed out, although no failure had to go yet.
  EXPECT_EQ(s.cancelled, 0u);
  EXPECT_EQ(s.failed, kMaxUnresolvedTransfers);
  EXPECT_EQ(s.failed_dropped, 0u);
  EXPECT_FALSE(h.manager->find(cancelled[99]));

  const auto more = h.enqueue(5);
  ASSERT_TRUE(h.manager->wait_until_idle(20s));
  s = h.manager->summary();
  EXPECT_EQ(s.failed, kMaxUnresolvedTransfers);
  // Five failures over the bound with no cancelled job left to give way: the five oldest are
  // dropped but still counted, so failed plus failed_dropped is the true number of failures.
  EXPECT_EQ(s.failed_dropped, 5u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(h.manager->find(failed[i]));
  EXPECT_TRUE(h.manager->find(failed[5]));
  EXPECT_TRUE(h.manager->find(more[4]));
  EXPECT_EQ(h.manager->list_views(std::nullopt, 0, 1)[0].id, failed[5]);

  // Clear finished leaves failures, and their count; clearing the failures clears it too.
  h.manager->clear_finished(false);
  EXPECT_EQ(h.manager->summary().failed_dropped, 5u);
  h.manager->clear_finished(true);
  s = h.manager->summary();
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.failed_dropped, 0u);
  EXPECT_TRUE(h.manager->list_views(std::nullopt, 0, 10).empty());
}

// The work since the queue was last idle: what finished of it (in any way) and its bytes; a job
// retried within the same work is taken out again, and work that comes to an idle queue starts
// afresh.
TEST(TransferSummaryCounts, TheBatchCountsWhatFinishedSinceTheQueueWasIdle) {
  ManagerHarness h(settings_with(1, 0));
  h.executor->hold = true;
  h.executor->script = [](const JobAttempt& a, int n) -> Result<JobOutcome> {
    // Just the first attempt of the second job fails; its retry further down is attempt 2 and
    // completes.
    if (std::get<UploadSpec>(a.spec).key == "k/f1" && n == 1) {
      return fail(new_app_error(ErrorCode::AccessDenied, "Denied."));
    }
    return JobOutcome{};
  };
  const auto ids = h.enqueue(3, Uuid::new_v4(), 10);
  ASSERT_TRUE(h.executor->wait_started(1));
  TransferSummary s = h.manager->summary();
  EXPECT_EQ(s.batch_done, 0u);
  EXPECT_EQ(s.batch_bytes_done, 0u);
  h.executor->release(ids[0]);
  // With a single slot, a second start proves that the first job has ended.
  ASSERT_TRUE(h.executor->wait_started(2));
  h.executor->release(ids[1]);  // fails
  ASSERT_TRUE(h.executor->wait_started(3));
  ASSERT_TRUE(h.wait_status(ids[1], TransferStatus::Failed));
  s = h.manager->summary();
  EXPECT_EQ(s.batch_done, 2u);
  // The failed job counts with its full size, though it stored no progress: 10 + 10 = 20.
  EXPECT_EQ(s.batch_bytes_done, 20u);
  ASSERT_TRUE(h.manager->retry_one(ids[1]));
  s = h.manager->summary();
  // The retried job is taken out again, 2 - 1 = 1 and 20 - 10 = 10, and its bytes return to the
  // queued figure. Left in, it would be counted twice when it ends again.
  EXPECT_EQ(s.batch_done, 1u);
  EXPECT_EQ(s.batch_bytes_done, 10u);
  EXPECT_EQ(s.queued, 1u);
  EXPECT_EQ(s.queued_bytes, 10u);
  h.executor->release(ids[2]);
  // The fourth start is the second run of ids[1]; jobs 0 and 2 are the two counted as done below.
  ASSERT_TRUE(h.executor->wait_started(4));
  ASSERT_TRUE(h.wait_status(ids[2], TransferStatus::Completed));
  s = h.manager->summary();
  EXPECT_EQ(s.batch_done, 2u);
  EXPECT_EQ(s.batch_bytes_done, 20u);
  // The earlier release of this job was used up by its first attempt, so the second one needs its
  // own.
  h.executor->release(ids[1]);
  ASSERT_TRUE(h.manager->wait_until_idle(20s));
  s = h.manager->summary();
  EXPECT_EQ(s.batch_done, 0u);  // nothing pending: no batch
  // The batch figures reset when the queue goes idle, while the completed count goes on for as
  // long as the jobs are kept.
  EXPECT_EQ(s.completed, 3u);

  h.enqueue(1, Uuid::new_v4(), 10);
  s = h.manager->summary();
  EXPECT_EQ(s.batch_done, 0u);
  EXPECT_EQ(s.batch_bytes_done, 0u);
  // The new job is held, so it is either still queued or already running; the sum holds in both
  // cases and needs no wait.
  EXPECT_EQ(s.queued + s.running, 1u);
}

}  // namespace
}  // namespace ostrel::transfers
