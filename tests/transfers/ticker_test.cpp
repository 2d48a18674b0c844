#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "manager_fixture.hpp"

namespace ostrel::transfers {

using core::ErrorCode;
using core::fail;
using core::new_app_error;

namespace {

using namespace std::chrono_literals;
using testing_transfers::ManagerHarness;
using testing_transfers::settings_with;

std::vector<Uuid> ids_of(const std::vector<TransferView>& views) {
  std::vector<Uuid> out;
  for (const auto& v : views) out.push_back(v.id);
  return out;
}

// Moves the clock by `step`, sets the one active job's bytes done and ticks: the job's view.
TransferView sole_view_after(ManagerHarness& h, JobProgress& p, std::chrono::milliseconds step, std::int64_t done) {
  h.advance(step);
  p.bytes_done.store(done);
  auto e = h.tick();
  EXPECT_TRUE(e);
  if (!e || e->changed.size() != 1) {
    ADD_FAILURE() << "one view expected";
    return {};
  }
  return e->changed.at(0);
}

TEST(TransferTicker, SendsWhileActiveAndNothingWhenQuiet) {
  ManagerHarness h(settings_with(1));
  EXPECT_FALSE(h.tick());  // idle from the start

  h.executor->hold = true;
  const auto ids = h.enqueue(3, Uuid::new_v4(), 10000);
  ASSERT_TRUE(h.executor->wait_started(1));
  // Queued jobs that never went out are left out; the summary counts them.
  auto e = h.tick();
  ASSERT_TRUE(e);
  EXPECT_EQ(ids_of(e->changed), (std::vector<Uuid>{ids[0]}));
  EXPECT_EQ(e->summary.queued, 2u);
  EXPECT_EQ(e->summary.queued_bytes, 20000u);
  EXPECT_EQ(e->summary.running, 1u);

  // An active job goes out on every tick, moving or not.
  e = h.tick();
  ASSERT_TRUE(e);
  EXPECT_EQ(ids_of(e->changed), (std::vector<Uuid>{ids[0]}));

  // A queued job cancelled before it ever started goes out once, as cancelled.
  ASSERT_TRUE(h.manager->cancel_one(ids[2]));
  e = h.tick();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->changed.size(), 2u);
  for (const auto& v : e->changed) {
    if (v.id == ids[2]) {
      EXPECT_EQ(v.status, TransferStatus::Cancelled);
      EXPECT_TRUE(v.finished_at);
    }
  }

  h.executor->hold = false;
  h.executor->release(ids[0]);
  ASSERT_TRUE(h.manager->wait_until_idle(20s));
  e = h.tick();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->summary.completed, 2u);
  EXPECT_EQ(e->summary.running, 0u);
  EXPECT_FALSE(h.tick());  // quiet again

  // Clearing on an idle queue sends exactly one event with the removed ids and new counts.
  h.manager->clear_finished(false);
  e = h.tick();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->removed.size(), 3u);
  EXPECT_TRUE(e->changed.empty());
  EXPECT_EQ(e->summary, TransferSummary{});
  EXPECT_FALSE(h.tick());
}

TEST(TransferTicker, PlanningAndNoticesSendOneEventEach) {
  ManagerHarness h(settings_with(1));
  const Uuid batch = Uuid::new_v4();
  h.manager->begin_planning(batch);
  auto e = h.tick();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->summary.planning, 1u);
  EXPECT_FALSE(h.tick());

  h.manager->push_notice(batch, h.profile, testing_transfers::cancelled_error());
  EXPECT_FALSE(h.tick());  // a cancelled planning makes no notice
  h.manager->push_notice(batch, h.profile, new_app_error(ErrorCode::AccessDenied, "Denied."));
  h.manager->push_notice(batch, h.profile, new_app_error(ErrorCode::Network, "Lost."));
  h.manager->end_planning(batch);
  e = h.tick();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->notices.size(), 2u);
  EXPECT_EQ(e->notices[0].error.message, "Denied.");  // oldest first
  EXPECT_EQ(e->notices[1].batch_id, batch);
  EXPECT_EQ(e->summary.planning, 0u);
  EXPECT_FALSE(h.tick());
}

TEST(TransferTicker, SpeedIsSmoothedAndTheEstimateFollowsIt) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  const auto ids = h.enqueue(1, Uuid::new_v4(), 10000);
  ASSERT_TRUE(h.executor->wait_started(1));
  JobProgress* p = h.executor->progress_of(ids[0]);
  ASSERT_NE(p, nullptr);
  auto view_after = [&](std::chrono::milliseconds step, std::int64_t done) { return sole_view_after(h, *p, step, done); };

  auto v = view_after(500ms, 1000);  // the first sample is the plain rate
  EXPECT_DOUBLE_EQ(v.speed_bps, 2000.0);
  EXPECT_DOUBLE_EQ(*v.eta_secs, 4.5);
  v = view_after(500ms, 1500);  // 0.7 x 2000 + 0.3 x 1000
  EXPECT_DOUBLE_EQ(v.speed_bps, 1700.0);
  v = view_after(100ms, 9000);  // closer than 0.2 s: the sample stays
  EXPECT_DOUBLE_EQ(v.speed_bps, 1700.0);
  v = view_after(500ms, -5);  // a negative count reads as 0: no bytes, decaying speed
  EXPECT_DOUBLE_EQ(v.speed_bps, 0.7 * 1700.0);
  EXPECT_EQ(h.manager->summary().active_bytes_done, 0u);

  double speed = v.speed_bps;
  while (speed > 1.0) {
    v = view_after(500ms, 0);
    EXPECT_LT(v.speed_bps, speed);
    speed = v.speed_bps;
    if (speed > 1.0) {
      EXPECT_TRUE(v.eta_secs);
    }
  }
  EXPECT_FALSE(v.eta_secs);  // 1 byte per second or less: no estimate
  const TransferSummary s = h.manager->summary();
  EXPECT_DOUBLE_EQ(s.speed_bps, speed);
  EXPECT_EQ(s.active_bytes_total, 10000u);
}

// Bytes handed to the transport count as done before the service has them: a multipart upload's
// first second fills the sockets' buffers far faster than the link drains them. Until its first
// part is answered no reading is taken; the first one then spans the whole time since the start,
// and the usual smoothing follows.
TEST(TransferTicker, NoSpeedReadingBeforeTheServiceConfirmedAnyBytes) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  const auto ids = h.enqueue(1, Uuid::new_v4(), 100'000'000);
  ASSERT_TRUE(h.executor->wait_started(1));
  JobProgress* p = h.executor->progress_of(ids[0]);
  ASSERT_NE(p, nullptr);
  p->unconfirmed.store(true);
  auto view_after = [&](std::chrono::milliseconds step, std::int64_t done) { return sole_view_after(h, *p, step, done); };

  auto v = view_after(500ms, 13'000'000);  // the buffers' fill
  EXPECT_EQ(v.speed_bps, 0.0);
  EXPECT_FALSE(v.eta_secs);
  v = view_after(1500ms, 16'000'000);
  EXPECT_EQ(v.speed_bps, 0.0);
  EXPECT_EQ(h.manager->summary().speed_bps, 0.0);
  p->unconfirmed.store(false);  // a part was answered
  v = view_after(3000ms, 25'000'000);
  EXPECT_DOUBLE_EQ(v.speed_bps, 5'000'000.0);  // 25 MB over the 5 s since the start
  EXPECT_DOUBLE_EQ(*v.eta_secs, 15.0);
  v = view_after(1000ms, 28'000'000);
  EXPECT_DOUBLE_EQ(v.speed_bps, 0.7 * 5'000'000.0 + 0.3 * 3'000'000.0);
}

std::optional<TransferView> view_in(const std::optional<TransferEvent>& e, const Uuid& id) {
  if (!e) return std::nullopt;
  for (const auto& v : e->changed) {
    if (v.id == id) return v;
  }
  return std::nullopt;
}

// The first rate after a start counts from the start, not from the enqueue: a job that waited a
// minute behind another reads the rate it moves at.
TEST(TransferTicker, TheFirstRateLeavesOutTheTimeSpentQueued) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  const auto ids = h.enqueue(2, Uuid::new_v4(), 10000);
  ASSERT_TRUE(h.executor->wait_started(1));
  h.advance(60s);
  h.tick();
  h.executor->release(ids[0]);
  ASSERT_TRUE(h.executor->wait_started(2));
  h.advance(500ms);
  h.executor->progress_of(ids[1])->bytes_done.store(1000);
  const auto v = view_in(h.tick(), ids[1]);
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(v->speed_bps, 2000.0);
  EXPECT_DOUBLE_EQ(*v->eta_secs, 4.5);
}

// Likewise a retry's first rate leaves out the backoff before it, even when no tick came during
// the wait.
TEST(TransferTicker, TheFirstRateOfARetryLeavesOutTheBackoff) {
  ManagerHarness h(settings_with(1, 3));
  h.backoff_moves_clock = true;
  h.u = 0.99;  // a throttled first failure waits 1.98 s
  h.executor->hold = true;
  h.executor->script = [](const JobAttempt&, int n) -> Result<JobOutcome> {
    if (n == 1) return fail(new_app_error(ErrorCode::Throttled, "Slow down."));
    return JobOutcome{};
  };
  const auto ids = h.enqueue(1, Uuid::new_v4(), 10000);
  ASSERT_TRUE(h.executor->wait_started(1));
  h.executor->release(ids[0]);
  ASSERT_TRUE(h.executor->wait_started(2));
  ASSERT_EQ(h.sleeps.size(), 1u);
  EXPECT_GT(h.sleeps[0], 1s);
  h.advance(500ms);
  h.executor->progress_of(ids[0])->bytes_done.store(1000);
  const auto v = view_in(h.tick(), ids[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->attempt, 2u);
  EXPECT_DOUBLE_EQ(v->speed_bps, 2000.0);
}

// Cancelling a large queue sends its views in events of bounded size, the running job's in each;
// every cancelled job goes out exactly once and the summary counts them all from the first event.
TEST(TransferTicker, ManyChangedJobsGoOutInBoundedEvents) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  const auto running = h.enqueue(1);
  ASSERT_TRUE(h.executor->wait_started(1));
  const Uuid batch = Uuid::new_v4();
  const std::size_t n = 2 * kMaxEventViews + 2000;
  h.enqueue(static_cast<int>(n), batch);
  h.tick();
  h.manager->cancel_batch(batch);
  std::set<Uuid> seen;
  std::size_t events = 0;
  for (;;) {
    const auto e = h.tick();
    ASSERT_TRUE(e);
    ++events;
    EXPECT_LE(e->changed.size(), kMaxEventViews);
    EXPECT_EQ(e->summary.cancelled, n);
    bool has_running = false;
    for (const auto& v : e->changed) {
      if (v.id == running[0]) {
        has_running = true;
        continue;
      }
      EXPECT_EQ(v.status, TransferStatus::Cancelled);
      EXPECT_TRUE(seen.insert(v.id).second) << "sent twice";
    }
    EXPECT_TRUE(has_running);
    if (e->changed.size() == 1) break;
    ASSERT_LT(events, 10u);
  }
  EXPECT_EQ(seen.size(), n);
  EXPECT_EQ(events, 4u);  // 4999, 4999 and 2002 cancelled, then the running job alone
}

TEST(TransferTicker, NoEstimateWithoutAnyTotal) {
  ManagerHarness h(settings_with(1));
  h.executor->hold = true;
  const auto ids = h.enqueue(1, Uuid::new_v4(), 0);
  ASSERT_TRUE(h.executor->wait_started(1));
  h.executor->progress_of(ids[0])->bytes_done.store(4000);
  h.advance(1s);
  auto e = h.tick();
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(e->changed.at(0).speed_bps, 4000.0);
  EXPECT_FALSE(e->changed.at(0).eta_secs);
}

TEST(TransferTicker, RetriedJobGoesOutAsQueuedOnceAnnounced) {
  ManagerHarness h(settings_with(1, 0));
  h.executor->hold = true;
  const auto ids = h.enqueue(2);
  ASSERT_TRUE(h.executor->wait_started(1));
  ASSERT_TRUE(h.manager->cancel_one(ids[1]));
  h.tick();
  ASSERT_TRUE(h.manager->retry_one(ids[1]));
  auto e = h.tick();
  ASSERT_TRUE(e);
  bool seen = false;
  for (const auto& v : e->changed) {
    if (v.id == ids[1]) {
      seen = true;
      EXPECT_EQ(v.status, TransferStatus::Queued);
      EXPECT_FALSE(v.finished_at);
    }
  }
  EXPECT_TRUE(seen);
}

// Acknowledged events: while the last event is unacknowledged nothing is sent, and what changed
// meanwhile arrives merged in the next one, each job as it is then.
struct HeldBackCase {
  const char* name;
  // Runs while the first event is unacknowledged: a held job `running` (its progress in `p`) and
  // a completed job `done`.
  std::function<void(ManagerHarness& h, const Uuid& running, JobProgress& p, const Uuid& done)> meanwhile;
  std::function<void(const TransferEvent& e, const Uuid& running, const Uuid& done)> check;
  bool acknowledged = true;  // the first event is acknowledged before the next tick
};

const TransferView* view_of(const TransferEvent& e, const Uuid& id) {
  const TransferView* found = nullptr;
  for (const auto& v : e.changed) {
    if (v.id != id) continue;
    EXPECT_EQ(found, nullptr) << "sent twice in one event";
    found = &v;
  }
  return found;
}

TEST(TransferTicker, AnUnacknowledgedEventHoldsBackTheNextWhichMergesWhatChanged) {
  const std::vector<HeldBackCase> cases = {
      {"a burst of progress arrives as the latest figures",
       [](ManagerHarness& h, const Uuid&, JobProgress& p, const Uuid&) {
         for (std::int64_t done : {1000, 2000, 3000}) {
           p.bytes_done.store(done);
           h.advance(250ms);
           EXPECT_FALSE(h.tick());
         }
       },
       [](const TransferEvent& e, const Uuid& running, const Uuid&) {
         const TransferView* v = view_of(e, running);
         ASSERT_TRUE(v);
         EXPECT_EQ(v->bytes_done, 3000u);
         EXPECT_EQ(e.summary.active_bytes_done, 3000u);
       }},
      {"a job that ends meanwhile arrives in its final state",
       [](ManagerHarness& h, const Uuid& running, JobProgress& p, const Uuid&) {
         p.bytes_done.store(500);
         EXPECT_FALSE(h.tick());
         h.executor->release(running);
         ASSERT_TRUE(h.wait_status(running, TransferStatus::Completed));
         EXPECT_FALSE(h.tick());
       },
       [](const TransferEvent& e, const Uuid& running, const Uuid&) {
         const TransferView* v = view_of(e, running);
         ASSERT_TRUE(v);
         EXPECT_EQ(v->status, TransferStatus::Completed);
         EXPECT_TRUE(v->finished_at);
         EXPECT_EQ(e.summary.completed, 2u);
         EXPECT_EQ(e.summary.running, 0u);
       }},
      {"removals and notices wait for the next event",
       [](ManagerHarness& h, const Uuid&, JobProgress&, const Uuid&) {
         h.manager->clear_finished(false);
         h.manager->push_notice(Uuid::new_v4(), h.profile, new_app_error(ErrorCode::AccessDenied, "Denied."));
         EXPECT_FALSE(h.tick());
       },
       [](const TransferEvent& e, const Uuid&, const Uuid& done) {
         EXPECT_EQ(e.removed, (std::vector<Uuid>{done}));
         ASSERT_EQ(e.notices.size(), 1u);
         EXPECT_EQ(e.notices[0].error.message, "Denied.");
         EXPECT_EQ(e.summary.completed, 0u);
       }},
      {"an event left unacknowledged too long lets the next go",
       [](ManagerHarness& h, const Uuid&, JobProgress& p, const Uuid&) {
         p.bytes_done.store(700);
         h.advance(kEventAckWait - 1s);
         EXPECT_FALSE(h.tick());
         h.advance(1s);
       },
       [](const TransferEvent& e, const Uuid& running, const Uuid&) {
         const TransferView* v = view_of(e, running);
         ASSERT_TRUE(v);
         EXPECT_EQ(v->bytes_done, 700u);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h(settings_with(1), true);
    const Uuid done = h.enqueue(1)[0];
    ASSERT_TRUE(h.wait_status(done, TransferStatus::Completed));
    h.executor->hold = true;
    const Uuid running = h.enqueue(1, Uuid::new_v4(), 10000)[0];
    ASSERT_TRUE(h.executor->wait_started(2));
    const auto first = h.tick();  // the first event goes out at once
    ASSERT_TRUE(first);
    EXPECT_FALSE(h.tick());
    c.meanwhile(h, running, *h.executor->progress_of(running), done);
    if (c.acknowledged) h.manager->ack_event(first->seq);
    const auto e = h.tick();
    ASSERT_TRUE(e);
    c.check(*e, running, done);
    EXPECT_FALSE(h.tick()) << "one event per acknowledgement";
    h.manager->ack_event(e->seq);
    h.executor->hold = false;
    h.executor->release(running);
  }
}

TEST(TransferTicker, AnAcknowledgementOnlyLetsTheNextEventGo) {
  ManagerHarness h(settings_with(1), true);
  h.manager->ack_event(std::nullopt);  // a page that starts listening acknowledges before any event
  EXPECT_FALSE(h.tick());  // nothing to send
  h.executor->hold = true;
  const Uuid id = h.enqueue(1)[0];
  ASSERT_TRUE(h.executor->wait_started(1));
  for (int i = 0; i < 3; ++i) {
    const auto e = h.tick();
    ASSERT_TRUE(e) << i;
    EXPECT_FALSE(h.tick());
    EXPECT_FALSE(h.tick());
    h.manager->ack_event(e->seq);
    h.manager->ack_event(e->seq);  // a second acknowledgement lets no second event through
  }
  h.executor->hold = false;
  h.executor->release(id);
}

// The page acknowledges what it took in by number: the acknowledgement of an event the backstop
// already let pass lets no further event go, and a page that starts listening afresh is sent to.
TEST(TransferTicker, OnlyTheAcknowledgementOfTheAwaitedEventLetsTheNextGo) {
  ManagerHarness h(settings_with(1), true);
  h.executor->hold = true;
  const Uuid id = h.enqueue(1)[0];
  ASSERT_TRUE(h.executor->wait_started(1));
  const auto first = h.tick();
  ASSERT_TRUE(first);
  h.advance(kEventAckWait);
  const auto second = h.tick();  // the backstop lets it go
  ASSERT_TRUE(second);
  EXPECT_NE(second->seq, first->seq);
  h.manager->ack_event(first->seq);  // late
  h.advance(250ms);
  EXPECT_FALSE(h.tick()) << "a late acknowledgement let a third event go";
  h.manager->ack_event(second->seq);
  const auto third = h.tick();
  ASSERT_TRUE(third);
  h.manager->ack_event(std::nullopt);  // a reloaded page knows no number
  EXPECT_TRUE(h.tick());
  h.executor->hold = false;
  h.executor->release(id);
}

}  // namespace
}  // namespace ostrel::transfers
