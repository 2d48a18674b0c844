/*
 * Checks the building blocks of the concurrent runtime: a growing thread pool, timers,
 * cancellation tokens, one-shot channels, notifications and a registry of tokens by key. Tokens
 * tie them together, since sleeps, channel receives and notification waits end early when their
 * token is cancelled. Most races are settled with latches, channels or joins rather than by
 * timing, and where a thread cancels or notifies while another begins to wait, both orders must
 * give the same result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <vector>
#include <thread>

#include "platform/runtime/cancel.hpp"
#include "platform/runtime/cancel_registry.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/pool.hpp"
#include "platform/runtime/timer.hpp"
#include "platform/runtime/wait.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockedTaskDoesNotDelayAnother) {
  TaskPool pool(8);
  auto [release_tx, release_rx] = make_oneshot<int>();
  auto [done_tx, done_rx] = make_oneshot<int>();
  pool.spawn([rx = std::move(release_rx)]() mutable { (void)rx.recv(); });  // blocks until released
  pool.spawn([tx = std::move(done_tx)]() mutable { tx.send(7); });
  EXPECT_EQ(done_rx.recv(), 7);  // would hang if the second task waited for the first
  release_tx.send(1);
}

TEST(Runtime, PoolGrowsToItsBoundThenQueues) {
  // The latch, token and counter are declared outside the pool's block because the tasks hold
  // references to them, and the pool's destructor still runs tasks.
  std::latch started(2);
  CancelToken release;
  std::atomic<int> ran{0};
  {
    TaskPool pool(2);
    for (int i = 0; i < 2; ++i)
      pool.spawn([&] {
        started.count_down();
        // Nobody notifies this local object, so the wait can end through the token alone.
        Notify n;
        (void)n.wait(release);  // until released
        ++ran;
      });
    // Both workers must be inside their tasks before the third is spawned, or it might run at once
    // instead of being queued.
    started.wait();
    pool.spawn([&] { ++ran; });  // queued: both workers are busy
    EXPECT_EQ(pool.thread_count(), 2u);
    release.cancel();
  }  // the destructor runs the queued task and joins
  EXPECT_EQ(ran.load(), 3);
}

TEST(Runtime, IdleWorkersRetire) {
  TaskPool pool(4, 20ms);
  auto [tx, rx] = make_oneshot<int>();
  pool.spawn([tx = std::move(tx)]() mutable { tx.send(1); });
  EXPECT_EQ(rx.recv(), 1);
  CancelToken never;
  // Polls for up to 500 x 10 ms = 5 s, far beyond the 20 ms idle time, so a slow machine does not
  // fail the test.
  for (int i = 0; i < 500 && pool.thread_count() > 0; ++i) sleep_for(10ms, never);
  EXPECT_EQ(pool.thread_count(), 0u);
  auto [tx2, rx2] = make_oneshot<int>();
  pool.spawn([tx2 = std::move(tx2)]() mutable { tx2.send(2); });  // a new worker starts
  EXPECT_EQ(rx2.recv(), 2);
}

TEST(Runtime, TimersRunByDeadlineWhateverTheOrderTheyWereSet) {
  const auto now = std::chrono::steady_clock::now();
  std::mutex m;
  std::vector<int> ran;
  std::latch both(2);
  // The returned task copies its number but refers to the mutex, vector and latch. Waiting on the
  // latch below keeps those alive until both tasks have used them; the one-hour timer captures
  // nothing and may outlast the test.
  auto note = [&](int which) {
    return [&, which] {
      {
        std::lock_guard lock(m);
        ran.push_back(which);
      }
      both.count_down();
    };
  };
  run_at(now + 1h, [] {});  // a far deadline never holds up a near one
  run_at(now + 400ms, note(2));
  run_at(now + 100ms, note(1));  // set last, due first: wakes the timer thread early
  both.wait();
  std::lock_guard lock(m);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(Runtime, SleepWakesOnCancellation) {
  CancelToken token;
  std::thread t([&] { token.cancel(); });
  // The cancel may come before or during the sleep; either way the call returns false instead of
  // lasting an hour.
  EXPECT_FALSE(sleep_for(std::chrono::hours(1), token));
  t.join();
  EXPECT_TRUE(sleep_for(1ms, CancelToken()));
}

TEST(Runtime, ChildTokensFollowTheirParent) {
  CancelToken parent;
  CancelToken child = parent.child();
  CancelToken other = parent.child();
  // Cancelling a child reaches neither its parent nor its sibling; cancellation travels downwards.
  other.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  // Equality means the same token, not the same state: child and parent are both cancelled here
  // and still differ.
  CancelToken copy = child;
  EXPECT_TRUE(copy == child);
  EXPECT_FALSE(copy == parent);
}

TEST(OneShot, DeliversOnceAndClosesWhenDropped) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_FALSE(rx.try_recv());
    EXPECT_TRUE(tx.send("v"));
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(rx.recv(), "v");
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { /* dropped unsent */ });
    // A sender destroyed without sending closes the channel, so the receiver gets an empty result
    // instead of waiting forever.
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(OneShot, WaitWakesOnCancellationAndTimeout) {
  auto [tx, rx] = make_oneshot<int>();
  CancelToken token;
  std::thread t([&] { token.cancel(); });
  auto r = rx.recv(token);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecvError::Cancelled);
  // A cancelled or timed-out receive does not use up the channel: the value sent afterwards still
  // arrives below.
  auto r2 = rx.recv(CancelToken(), 1ms);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), RecvError::TimedOut);
  tx.send(3);
  EXPECT_EQ(rx.recv(CancelToken()).value(), 3);
}

TEST(Notify, PermitIsStoredOnceAndWaitsWakeOnCancellation) {
  Notify n;
  n.notify_one();
  n.notify_one();
  CancelToken never;
  EXPECT_TRUE(n.wait(never, 1ms));   // the stored permit
  EXPECT_FALSE(n.wait(never, 1ms));  // only one was stored
  CancelToken token;
  std::thread t([&] { token.cancel(); });
  EXPECT_FALSE(n.wait(token));
  t.join();

  // If the notification comes before the wait it is stored as a permit, so neither order can hang.
  std::thread waker([&] { n.notify_one(); });
  EXPECT_TRUE(n.wait(never));
  waker.join();
}

TEST(Notify, NotifyWaitersWakesEveryoneAndStoresNothing) {
  Notify n;
  std::atomic<int> woke{0};
  std::latch ready(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      ready.count_down();
      CancelToken never;
      if (n.wait(never)) ++woke;
    });
  // The latch shows that the threads have started, not that they are waiting yet.
  ready.wait();
  // Keep notifying until both are parked and woken (they may not be waiting yet).
  while (woke.load() < 2) {
    n.notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
  for (auto& t : ts) t.join();
  // Extra rounds of the loop may have notified with nobody waiting, and none of them may leave a
  // permit behind.
  EXPECT_FALSE(n.wait(CancelToken(), 1ms));
}

TEST(CancelRegistry, ReplaceCancelAndRemoveOnlyOwnToken) {
  CancelRegistry reg;
  CancelToken first, second;
  EXPECT_FALSE(reg.insert("a", first));
  auto old = reg.insert("a", second);  // replaced, not cancelled
  ASSERT_TRUE(old);
  EXPECT_TRUE(*old == first);
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_FALSE(reg.remove_if_same("a", first));  // the older run must not drop the newer entry
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_TRUE(reg.cancel("a"));
  EXPECT_TRUE(second.is_cancelled());
  // Cancelling also takes the entry out, so a second cancel under the same key finds nothing.
  EXPECT_FALSE(reg.cancel("a"));

  CancelToken x, y, z;
  reg.insert("x", x);
  reg.insert("y", y);
  // The old entries are cancelled and dropped before the new one goes in, so z is not caught by
  // its own call.
  reg.cancel_all_and_insert("z", z);
  EXPECT_TRUE(x.is_cancelled());
  EXPECT_TRUE(y.is_cancelled());
  EXPECT_FALSE(z.is_cancelled());
  EXPECT_TRUE(reg.remove_if_same("z", z));
  EXPECT_EQ(reg.size(), 0u);
}

TEST(Runtime, RunBlockingCarriesResultsAndFailures) {
  auto ok = run_blocking([] { return 5; });
  EXPECT_EQ(ok.value(), 5);
  // The exception does not cross to the caller; its message becomes the error value.
  auto bad = run_blocking([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "boom");
}

}  // namespace
}  // namespace ostrel
