// TransferManager: the one in-memory transfer queue of the process.
//
// It holds every transfer (nothing survives a restart), takes jobs from the commands and
// planners, starts them under the concurrency setting (the scheduler task; a worker whose job
// ended starts the next ones itself and runs the first of them on its own thread), runs each
// started job in a worker task through the JobExecutor with retries and backoff (a job keeps its
// slot through the backoff), samples progress from each start and emits at most one
// TransferEvent per 250 ms tick (the ticker task), and answers the queue operations. With
// acknowledged events at most one event is unacknowledged at a time: the changes made meanwhile
// stay marked and go out in the next event as their state is then.
//
// Threads and locks: every member may be called from any thread. The state is under one mutex
// held only for short sections: no S3 call, file work, wait or event emission under it. The
// settings copy is under a read-write lock never held together with the state mutex. Progress
// counters are atomics read without a lock. The scheduler's wake keeps one permit, so a wake
// given while it is busy is not lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "aws/client.hpp"
#include "core/error.hpp"
#include "platform/base/uuid.hpp"
#include "platform/runtime/ack_gate.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/notify.hpp"
#include "storage/settings.hpp"
#include "transfers/control.hpp"
#include "transfers/executor.hpp"
#include "transfers/job.hpp"
#include "transfers/records.hpp"
#include "transfers/speed.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

using core::AppError;
using core::ErrorCode;
using core::Result;
using core::Status;

// Completed and skipped jobs kept; past this the oldest of them (in list order) go.
inline constexpr std::size_t kMaxCompletedTransfers = 5000;
// Failed and cancelled jobs kept. A failure is what the user must act on: it stays until the user
// retries or clears it, and neither completed nor skipped jobs push it out. Only a queue whose
// jobs nearly all fail (a revoked key over a folder of a million files) reaches this bound: each
// held job costs about 1.5 KB here and as much in the page's store, so 20,000 stay within about
// 60 MB, and a list of 20,000 failures already says what a longer one would. Past it the oldest
// cancelled jobs go first, then the oldest failed ones, which the summary counts as failedDropped.
inline constexpr std::size_t kMaxUnresolvedTransfers = 20000;
inline constexpr std::chrono::milliseconds kTickPeriod{250};
// The most job views one transfer event carries; more changed jobs go out in the next ticks.
inline constexpr std::size_t kMaxEventViews = 5000;
// With acknowledged events: how long an event may stay unacknowledged before the next one goes
// out anyway (an acknowledgement lost with a page that went away costs no more than this).
inline constexpr std::chrono::seconds kEventAckWait{15};

// The settings as the manager keeps them: concurrency and partConcurrency 1..16,
// multipartThresholdMib 5..5120, partSizeMib 5..512, maxRetries at most 10.
TransferSettings clamp_transfer_settings(TransferSettings s);

// Backoff after failed attempt number `attempt` (1-based) with that code, for a uniform draw
// u in [0, 1): base 2 s x 2^(attempt-1) for throttled, else 0.5 s x 2^(attempt-1), capped at
// 30 s; the delay is base x u, at least 100 ms.
std::chrono::nanoseconds retry_delay(ErrorCode code, std::uint32_t attempt, double u);

// retry_delay with a draw from the calling thread's generator.
std::chrono::nanoseconds retry_delay(ErrorCode code, std::uint32_t attempt);

// "Retrying in {}s after: {}" with the delay rounded up to whole seconds.
std::string retry_message(std::chrono::nanoseconds delay, const std::string& failure);

// not_found "That transfer no longer exists.": the id names no job in the queue.
AppError transfer_gone_error();
// internal "Transfers are not available.": no manager, client access or path grants to work with.
AppError transfers_unavailable_error();

// How workers reach S3 clients: the registry in the program, fakes in tests.
struct ClientAccess {
  std::function<Result<aws::S3Handle>(const Uuid& profile_id, const std::string& bucket)> get_client;
  std::function<void(const Uuid& profile_id)> invalidate_client;
};
ClientAccess registry_client_access(std::shared_ptr<aws::ClientRegistry> registry);

using TransferEventSink = std::function<void(const TransferEvent&)>;

// What tests replace; the defaults are the real clocks, generator, sleep and task pool.
struct TransferManagerHooks {
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // A uniform draw in [0, 1) for the backoff jitter.
  std::function<double()> jitter;
  // Waits d unless the token is cancelled first; true when the whole time passed.
  std::function<bool(std::chrono::nanoseconds d, const CancelToken& cancel)> sleep;
  // Runs a task (scheduler, ticker, workers) on its own thread of the runtime.
  std::function<void(std::move_only_function<void()>)> spawn;
  // False: the ticker task is not started (tests call tick() themselves).
  bool run_ticker = true;
  // True: after an event none is sent until ack_event() names it (or kEventAckWait passed); what
  // changes meanwhile goes out merged in the next one.
  bool acked_events = false;
  // Called after each slice of an enqueue is linked into the state, outside the lock.
  std::function<void()> after_enqueue_slice;
};

class TransferManager final : public TransferControl, public std::enable_shared_from_this<TransferManager> {
 public:
  TransferManager(ClientAccess clients, std::shared_ptr<JobExecutor> executor, TransferEventSink sink,
                  const TransferSettings& settings, TransferManagerHooks hooks = {});
  ~TransferManager() override;

  // Spawns the scheduler and then the ticker; call once.
  void start();
  // Ends the scheduler and the ticker (running workers go on until their attempt ends).
  void shutdown() override;

  // TransferControl
  void apply_transfer_settings(const TransferSettings& settings) override;
  TransferSettings current_settings() const override;
  void clear_finished(bool include_failed) override;
  std::uint64_t pending_count() const override;
  bool has_running_transfer(std::string_view bucket, std::string_view key) const override;
  void cancel_all() override;
  bool wait_until_idle(std::chrono::milliseconds timeout) override;

  // Enqueueing and planning.
  // A large batch is linked in slices, each under its own short hold of the state lock, yet one
  // call is one step for cancellation: once Cancel all (or Cancel batch of its batch) has reached
  // the jobs already linked, the rest of the call goes in cancelled, never runnable.
  std::vector<Uuid> enqueue_jobs(const Uuid& profile_id, const std::optional<Uuid>& batch_id,
                                 std::vector<JobRequest> requests);
  // enqueue_jobs for jobs of a batch being planned: the planning token is checked under the state
  // lock, and once it was cancelled nothing is queued (none is answered); cancelled while the call
  // links its slices, the rest goes in cancelled. No job of a cancelled batch ever runs.
  std::optional<std::vector<Uuid>> enqueue_planned(const Uuid& profile_id, const Uuid& batch_id,
                                                   const CancelToken& planning, std::vector<JobRequest> requests);
  CancelToken begin_planning(const Uuid& batch_id);
  // The client the planners list with: the same access the workers use.
  Result<aws::S3Handle> client_for(const Uuid& profile_id, const std::string& bucket) const;
  void end_planning(const Uuid& batch_id);
  void push_notice(const Uuid& batch_id, const Uuid& profile_id, const AppError& error);

  // Queue operations.
  Status cancel_one(const Uuid& id);
  void cancel_batch(const Uuid& batch_id);
  Status retry_one(const Uuid& id);
  std::uint64_t retry_failed();
  std::vector<TransferView> list_views(const std::optional<std::vector<TransferStatus>>& statuses,
                                       std::uint64_t offset, std::uint64_t limit) const;
  TransferSummary summary() const;

  // A job's view with live figures, and the local file a completed download was written to.
  struct Found {
    TransferView view;
    std::optional<std::filesystem::path> final_path;
  };
  std::optional<Found> find(const Uuid& id) const;

  // One scheduling pass and one tick pass; the tasks call them, tests may too.
  void schedule_pass();
  void tick();
  // The receiver has taken event `seq` in (none: it starts afresh): the next tick may send.
  void ack_event(std::optional<std::uint64_t> seq);

 private:
  struct Job {
    TransferView view;
    JobSpec spec;
    CancelToken token;
    std::shared_ptr<JobProgress> progress;
    SpeedSample sample;
    bool announced = false;
    std::optional<std::filesystem::path> final_path;
    std::uint64_t seq = 0;  // place in `order`: enqueue order over the manager's life
    // The batch whose finished figures count this job (0: none), and the bytes counted there.
    std::uint64_t counted_batch = 0;
    std::uint64_t counted_bytes = 0;
  };
  // Finished jobs of one trimming class by `seq`, oldest first.
  using FinishedSet = std::map<std::uint64_t, Uuid>;
  struct Linking {
    std::optional<Uuid> batch_id;
    bool cancelled = false;  // under the state lock
  };
  struct State {
    std::unordered_map<Uuid, Job> jobs;
    // Every held id, oldest first; ids of removed jobs may stay behind (`stale` of them), passed
    // over by every walk and compacted away once they outnumber the held ones.
    std::deque<Uuid> order;
    std::size_t stale = 0;
    std::uint64_t next_seq = 1;
    std::deque<Uuid> queue;
    std::vector<Uuid> removed;
    std::vector<TransferNotice> notices;
    std::unordered_set<Uuid> changed;
    std::unordered_map<Uuid, CancelToken> planning;
    // Enqueue calls between their first and last slice; a cancel that reaches one marks it.
    std::vector<Linking*> linking;
    std::uint64_t running = 0;
    TransferSummary last_summary;
    // Numbers the events; with acked_events, holds the next one back until the last is acknowledged.
    AckGate acks{kEventAckWait};
    // Kept in step with every status change: counts by status, stored bytes of queued jobs,
    // and the ids of active jobs.
    std::uint64_t by_status[7] = {};
    std::uint64_t queued_bytes = 0;
    std::unordered_set<Uuid> active;
    // The trimming classes: completed and skipped; cancelled; failed.
    FinishedSet done_kept;
    FinishedSet cancelled_kept;
    FinishedSet failed_kept;
    std::uint64_t failed_dropped = 0;
    // The work since the queue was last idle: its number (raised when work comes to an idle
    // queue), and the jobs of it that finished and their bytes.
    std::uint64_t batch = 0;
    std::uint64_t batch_done = 0;
    std::uint64_t batch_bytes_done = 0;
  };
  struct Started {
    Uuid id;
    Uuid profile_id;
    JobSpec spec;
    CancelToken token;
    std::shared_ptr<JobProgress> progress;
  };
  struct Finish {
    TransferStatus status = TransferStatus::Failed;
    std::optional<AppError> error;
    std::optional<std::string> message;
    std::optional<std::filesystem::path> final_path;
  };

  std::optional<std::vector<Uuid>> enqueue_guarded(const Uuid& profile_id, const std::optional<Uuid>& batch_id,
                                                   std::vector<JobRequest> requests, const CancelToken* guard);
  static void set_status(State& s, const Uuid& id, Job& job, TransferStatus to);
  static void forget(State& s, const Uuid& id, const Job& job);
  static FinishedSet* finished_set(State& s, TransferStatus st);
  // Before work is added: a queue with nothing pending starts a new batch.
  static void note_work_added(State& s);
  // Removes a held job for good and reports it as removed.
  static void drop_job(State& s, std::unordered_map<Uuid, Job>::iterator it);
  // Removes the oldest jobs of the set until `keep` remain; answers how many went.
  static std::size_t drop_oldest(State& s, FinishedSet& set, std::size_t keep);
  static TransferView job_view(const Job& job);
  TransferSummary summary_locked(const State& s) const;
  std::chrono::steady_clock::time_point now() const { return hooks_.steady_now(); }

  void run_scheduler();
  void run_ticker();
  // Marks the jobs that may start now Running (queue order, up to the concurrency).
  std::vector<Started> start_queued();
  void spawn_worker(Started st);
  void run_workers(Started st);
  void run_worker(Uuid id, Uuid profile_id, JobSpec spec, CancelToken token, std::shared_ptr<JobProgress> progress);
  Result<JobOutcome> execute_job(const Uuid& id, const Uuid& profile_id, const JobSpec& spec,
                                 const CancelToken& token, JobProgress& progress);
  void finish_job(const Uuid& id, Finish finish);
  // Drops the oldest finished jobs past kMaxCompletedTransfers and kMaxUnresolvedTransfers.
  void trim_finished(State& s);

  ClientAccess clients_;
  std::shared_ptr<JobExecutor> executor_;
  TransferEventSink sink_;
  TransferManagerHooks hooks_;
  CancelToken shutdown_;
  Notify wake_;

  mutable std::shared_mutex settings_m_;
  TransferSettings settings_;

  mutable std::mutex m_;
  State state_;
};

// Builds the manager with the registry, the data-path executor and the sink, and starts it.
std::shared_ptr<TransferManager> start_transfer_manager(std::shared_ptr<aws::ClientRegistry> clients,
                                                        const TransferSettings& settings,
                                                        TransferEventSink event_sink,
                                                        std::shared_ptr<JobExecutor> executor,
                                                        TransferManagerHooks hooks = {});

}  // namespace ostrel::transfers
