// A transfer manager driven by a scripted executor: attempts block until released (or
// cancelled), the backoff sleep is recorded and skipped, the clock and the jitter are fixed by
// the test, and the ticker runs only when a test calls tick().
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/wait.hpp"
#include "transfers/manager.hpp"

namespace ostrel::testing_transfers {

using transfers::ClientAccess;
using transfers::is_finished;
using transfers::JobAttempt;
using transfers::JobExecutor;
using transfers::JobOutcome;
using transfers::JobProgress;
using transfers::JobRequest;
using transfers::RemoteConflictAction;
using transfers::TransferEvent;
using transfers::TransferKind;
using transfers::TransferManager;
using transfers::TransferManagerHooks;
using transfers::TransferStatus;
using transfers::UploadSpec;

using storage::TransferSettings;

using core::new_app_error;
using core::AppError;
using core::ErrorCode;
using core::fail;
using core::Result;

inline AppError cancelled_error() { return new_app_error(ErrorCode::Cancelled, "The operation was cancelled."); }

class ScriptedExecutor final : public JobExecutor {
 public:
  // Answer of attempt `n` (1-based) of a job; none: completed.
  std::function<Result<JobOutcome>(const JobAttempt&, int n)> script;
  std::atomic<bool> hold{false};  // attempts wait for release() or their cancellation

  Result<JobOutcome> run(const JobAttempt& a) override {
    int n = 0;
    {
      std::lock_guard lock(m_);
      n = ++attempts_[a.job_id];
      progress_[a.job_id] = &a.progress;
      started_.push_back(a.job_id);
      ++in_flight_;
      cv_.notify_all();
    }
    // Registered before the lock is taken: a token already cancelled runs the callback at once.
    std::stop_callback wake(a.cancel.stop_token(), [this] {
      std::lock_guard l(m_);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(m_);
      if (hold) {
        cv_.wait(lock, [&] { return released_.contains(a.job_id) || a.cancel.is_cancelled(); });
        released_.erase(a.job_id);
      }
      --in_flight_;
      cv_.notify_all();
    }
    if (script) return script(a, n);
    if (hold && a.cancel.is_cancelled()) return fail(cancelled_error());
    return JobOutcome{};
  }

  void release(const Uuid& id) {
    std::lock_guard lock(m_);
    released_.insert(id);
    cv_.notify_all();
  }
  std::vector<Uuid> started() {
    std::lock_guard lock(m_);
    return started_;
  }
  int attempts(const Uuid& id) {
    std::lock_guard lock(m_);
    return attempts_[id];
  }
  // Waits until `n` attempts have started (bounded so that a fault fails instead of hanging).
  bool wait_started(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return started_.size() >= n; });
  }
  // The progress of a job's current attempt (valid while it is held).
  JobProgress* progress_of(const Uuid& id) {
    std::lock_guard lock(m_);
    return progress_[id];
  }
  int in_flight() {
    std::lock_guard lock(m_);
    return in_flight_;
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  std::map<Uuid, int> attempts_;
  std::map<Uuid, JobProgress*> progress_;
  std::vector<Uuid> started_;
  std::set<Uuid> released_;
  int in_flight_ = 0;
};

struct ManagerHarness {
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  std::mutex m;
  std::vector<TransferEvent> events;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<Uuid> invalidated;
  std::chrono::steady_clock::time_point clock{std::chrono::seconds(1000)};
  double u = 0.5;
  std::optional<AppError> client_failure;
  aws::S3Handle handle;  // what get_client answers (no client unless a test sets one)
  // Backoff waits really wait (60 s) on the job's token; `in_backoff` is set meanwhile.
  std::atomic<bool> real_backoff{false};
  std::atomic<bool> in_backoff{false};
  // A skipped backoff wait moves the test clock on by its length.
  std::atomic<bool> backoff_moves_clock{false};
  // Runs after each slice of an enqueue is linked (set before enqueueing).
  std::function<void()> after_slice;
  std::shared_ptr<TransferManager> manager;

  // `acked_events`: the manager sends no event while the last one is unacknowledged.
  explicit ManagerHarness(TransferSettings settings = {}, bool acked_events = false) {
    ClientAccess access;
    access.get_client = [this](const Uuid&, const std::string&) -> Result<aws::S3Handle> {
      std::lock_guard lock(m);
      if (client_failure) return fail(*client_failure);
      return handle;
    };
    access.invalidate_client = [this](const Uuid& p) {
      std::lock_guard lock(m);
      invalidated.push_back(p);
    };
    TransferManagerHooks hooks;
    hooks.steady_now = [this] {
      std::lock_guard lock(m);
      return clock;
    };
    hooks.jitter = [this] {
      std::lock_guard lock(m);
      return u;
    };
    hooks.sleep = [this](std::chrono::nanoseconds d, const CancelToken& token) {
      {
        std::lock_guard lock(m);
        sleeps.push_back(d);
        if (backoff_moves_clock) clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
      }
      if (real_backoff) {
        in_backoff = true;
        const bool slept = sleep_for(std::chrono::seconds(60), token);
        in_backoff = false;
        return slept;
      }
      return !token.is_cancelled();
    };
    hooks.run_ticker = false;
    hooks.acked_events = acked_events;
    hooks.after_enqueue_slice = [this] {
      if (after_slice) after_slice();
    };
    manager = std::make_shared<TransferManager>(
        access, executor,
        [this](const TransferEvent& e) {
          std::lock_guard lock(m);
          events.push_back(e);
        },
        settings, hooks);
    manager->start();
  }
  ~ManagerHarness() {
    manager->cancel_all();
    manager->wait_until_idle(std::chrono::seconds(20));
    manager->shutdown();
  }

  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(m);
    clock += d;
  }
  // Ticks once and answers the event it sent, if any.
  std::optional<TransferEvent> tick() {
    std::size_t before;
    {
      std::lock_guard lock(m);
      before = events.size();
    }
    manager->tick();
    std::lock_guard lock(m);
    if (events.size() == before) return std::nullopt;
    return events.back();
  }
  // Waits until the transfer has the status (bounded).
  bool wait_status(const Uuid& id, TransferStatus status) {
    for (int i = 0; i < 4000; ++i) {
      auto f = manager->find(id);
      if (f && f->view.status == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool wait_for_finish_of(const Uuid& id) { return final_status(id).has_value(); }
  // The status a job ends in; none when it is no longer held (cleared, or trimmed once more than
  // the kept number of finished jobs exist) or still unfinished after 20 s.
  std::optional<TransferStatus> final_status(const Uuid& id) {
    for (int i = 0; i < 4000; ++i) {
      auto f = manager->find(id);
      if (!f) return std::nullopt;
      if (is_finished(f->view.status)) return f->view.status;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  std::vector<Uuid> enqueue(int n, std::optional<Uuid> batch = Uuid::new_v4(), std::uint64_t size = 10) {
    std::vector<JobRequest> reqs;
    for (int i = 0; i < n; ++i) {
      JobRequest r;
      r.name = "f" + std::to_string(i);
      r.key = "k/f" + std::to_string(i);
      r.bucket = "bk";
      r.destination = r.key;
      r.source = "/tmp/f" + std::to_string(i);
      r.spec = UploadSpec{*r.source, "bk", r.key, RemoteConflictAction::Overwrite};
      r.size = size;
      r.kind = TransferKind::Upload;
      reqs.push_back(std::move(r));
    }
    return manager->enqueue_jobs(profile, batch, std::move(reqs));
  }

  Uuid profile = Uuid::new_v4();
};

inline TransferSettings settings_with(std::uint32_t concurrency, std::uint32_t max_retries = 3) {
  TransferSettings s;
  s.concurrency = concurrency;
  s.max_retries = max_retries;
  return s;
}

}  // namespace ostrel::testing_transfers
