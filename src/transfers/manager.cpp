/*
 * Holds the books of a transfer queue and the operations that change them. Requests become jobs in
 * enqueue_guarded, which links them into `jobs`, `order` and `queue` and wakes the scheduler;
 * cancelling, retrying, clearing and trimming then move or remove those jobs. Status changes of
 * held jobs go through set_status and removals through drop_job, so the counters, byte sums and
 * finished sets in the state agree with the jobs, and summary_locked reads totals without walking
 * the whole map. The static helpers that take a State& lock nothing themselves: the caller must
 * hold `m_`, which is not recursive. Cancel tokens are cancelled with that mutex released.
 */
#include "transfers/manager.hpp"

#include <algorithm>
#include <thread>

#include "platform/runtime/pool.hpp"
#include "platform/runtime/wait.hpp"
#include "security/grants.hpp"
#include "transfers/manager_internal.hpp"

namespace ostrel::transfers {

using storage::TransferSettings;

using core::new_app_error;
using core::AppError;
using core::ErrorCode;
using core::fail;
using core::Result;
using core::Status;

using aws::ClientRegistry;
using aws::S3Handle;


using security::path_text;

using manager_internal::SteadyClock;

namespace {

// Jobs of one batch linked into the state per hold of the state lock.
constexpr std::size_t kEnqueueSlice = 4096;

std::uint32_t clamp_u32(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return std::clamp(v, lo, hi); }

// Fills in just the hooks left empty, so a caller may replace one and keep the rest. After this
// the clock, jitter, sleep and spawn hooks can be called without a test; after_enqueue_slice gets
// no default and is tested where it is called.
TransferManagerHooks with_default_hooks(TransferManagerHooks h) {
  if (!h.steady_now) h.steady_now = [] { return SteadyClock::now(); };
  if (!h.jitter) h.jitter = manager_internal::uniform_draw;
  if (!h.sleep) {
    h.sleep = [](std::chrono::nanoseconds d, const CancelToken& cancel) {
      return sleep_for(std::chrono::duration_cast<SteadyClock::duration>(d), cancel);
    };
  }
  if (!h.spawn) h.spawn = [](std::move_only_function<void()> task) { spawn(std::move(task)); };
  return h;
}

}  // namespace

// Values out of range are pulled to the nearest bound, not refused: a concurrency of 0 becomes 1
// and 40 becomes 16. max_retries has an upper bound alone, so 0 stays 0 and turns retries off.
TransferSettings clamp_transfer_settings(TransferSettings s) {
  s.concurrency = clamp_u32(s.concurrency, 1, 16);
  s.multipart_threshold_mib = clamp_u32(s.multipart_threshold_mib, 5, 5120);
  s.part_size_mib = clamp_u32(s.part_size_mib, 5, 512);
  s.part_concurrency = clamp_u32(s.part_concurrency, 1, 16);
  s.max_retries = std::min<std::uint32_t>(s.max_retries, 10);
  return s;
}

AppError transfer_gone_error() { return new_app_error(ErrorCode::NotFound, "That transfer no longer exists."); }

AppError transfers_unavailable_error() {
  return new_app_error(ErrorCode::Internal, "Transfers are not available.");
}

ClientAccess registry_client_access(std::shared_ptr<ClientRegistry> registry) {
  ClientAccess a;
  // Both functions capture the shared_ptr by value, so the registry lives as long as any copy of
  // this ClientAccess does.
  a.get_client = [registry](const Uuid& profile, const std::string& bucket) {
    return registry->get_client(profile, bucket);
  };
  a.invalidate_client = [registry](const Uuid& profile) { registry->invalidate_client(profile); };
  return a;
}

TransferManager::TransferManager(ClientAccess clients, std::shared_ptr<JobExecutor> executor, TransferEventSink sink,
                                 const TransferSettings& settings, TransferManagerHooks hooks)
    : clients_(std::move(clients)),
      executor_(std::move(executor)),
      sink_(std::move(sink)),
      hooks_(with_default_hooks(std::move(hooks))),
      settings_(clamp_transfer_settings(settings)) {}

TransferManager::~TransferManager() { shutdown_.cancel(); }

void TransferManager::start() {
  // Needs the manager to be owned by a shared_ptr already, which rules out calling this from the
  // constructor. Each spawned task holds `self`, so dropping the outside references does not
  // destroy the manager while a task still runs; shutdown() is the way to end them.
  auto self = shared_from_this();
  hooks_.spawn([self] { self->run_scheduler(); });
  if (hooks_.run_ticker) hooks_.spawn([self] { self->run_ticker(); });
}

void TransferManager::shutdown() { shutdown_.cancel(); }

// ---- settings -------------------------------------------------------------------------------

void TransferManager::apply_transfer_settings(const TransferSettings& settings) {
  {
    std::unique_lock lock(settings_m_);
    settings_ = clamp_transfer_settings(settings);
  }
  // A raised concurrency may let queued jobs start at once, so the scheduler has to look again.
  // The wake comes after the settings lock is released.
  wake_.notify_one();
}

TransferSettings TransferManager::current_settings() const {
  std::shared_lock lock(settings_m_);
  return settings_;
}

// ---- bookkeeping ----------------------------------------------------------------------------

TransferManager::FinishedSet* TransferManager::finished_set(State& s, TransferStatus st) {
  // A status that is not finished gives null, and callers test for that before they touch a set.
  // Completed and skipped jobs share one set because they are trimmed under one bound.
  switch (st) {
    case TransferStatus::Completed:
    case TransferStatus::Skipped:
      return &s.done_kept;
    case TransferStatus::Cancelled:
      return &s.cancelled_kept;
    case TransferStatus::Failed:
      return &s.failed_kept;
    default:
      return nullptr;
  }
}

// Takes the job out of the figures of its old status and enters it in those of the new one,
// writing view.status last because the steps before compare against it. An unchanged status
// returns early, so nothing is counted twice. Marking the id in `changed` and putting it in
// `queue` are left to the caller.
void TransferManager::set_status(State& s, const Uuid& id, Job& job, TransferStatus to) {
  const TransferStatus from = job.view.status;
  if (from == to) return;
  s.by_status[static_cast<int>(from)]--;
  // What is subtracted here must equal what was added when the job was queued, so view.bytes_total
  // must not change while a job is Queued; the unsigned sum would drift or wrap otherwise.
  if (from == TransferStatus::Queued) s.queued_bytes -= job.view.bytes_total;
  if (is_active(from) && !is_active(to)) s.active.erase(id);
  if (FinishedSet* set = finished_set(s, from)) set->erase(job.seq);
  s.by_status[static_cast<int>(to)]++;
  if (to == TransferStatus::Queued) s.queued_bytes += job.view.bytes_total;
  if (is_active(to) && !is_active(from)) s.active.insert(id);
  if (FinishedSet* set = finished_set(s, to)) set->emplace(job.seq, id);
  // The batch's finished figures: a job that leaves the pending work counts there with the total
  // it was counted with while pending; one put back into the same batch is taken out again.
  if (!is_finished(from) && is_finished(to)) {
    // The larger of the two totals is also what summary_locked counts for an active job, so
    // finishing moves the same number from the active figure to the batch figure. With 100 in the
    // view and 250 found by the worker, both use 250. A queued job was counted in queued_bytes by
    // its view total, so that is used instead.
    job.counted_bytes = from == TransferStatus::Queued
                            ? job.view.bytes_total
                            : std::max(job.progress->bytes_total.load(std::memory_order_relaxed), job.view.bytes_total);
    job.counted_batch = s.batch;
    ++s.batch_done;
    s.batch_bytes_done += job.counted_bytes;
  } else if (is_finished(from) && !is_finished(to) && job.counted_batch == s.batch) {
    // A job counted in an earlier batch is not subtracted: those figures were reset when the new
    // batch began, and taking it out would wrap them below zero. A job that failed in batch 3 and
    // is retried from an idle queue finds batch 4 with zero done and leaves it alone.
    --s.batch_done;
    s.batch_bytes_done -= job.counted_bytes;
    job.counted_batch = 0;
  }
  job.view.status = to;
}

// Undoes the status figures as set_status does on leaving a status, but leaves batch_done and
// batch_bytes_done as they are: a finished job still counts as done work after it is trimmed or
// cleared.
void TransferManager::forget(State& s, const Uuid& id, const Job& job) {
  const TransferStatus st = job.view.status;
  s.by_status[static_cast<int>(st)]--;
  if (st == TransferStatus::Queued) s.queued_bytes -= job.view.bytes_total;
  if (is_active(st)) s.active.erase(id);
  if (FinishedSet* set = finished_set(s, st)) set->erase(job.seq);
  s.changed.erase(id);
}

void TransferManager::note_work_added(State& s) {
  // Batches still being planned count as pending even before their first job, so the pages of one
  // plan do not each open a new batch. The new work must not be counted yet when this runs, or the
  // queue would look busy and the old batch's figures would carry on.
  const std::uint64_t pending = s.by_status[static_cast<int>(TransferStatus::Queued)] +
                                s.by_status[static_cast<int>(TransferStatus::Running)] +
                                s.by_status[static_cast<int>(TransferStatus::Retrying)] + s.planning.size();
  if (pending != 0) return;
  ++s.batch;
  s.batch_done = 0;
  s.batch_bytes_done = 0;
}

void TransferManager::drop_job(State& s, std::unordered_map<Uuid, Job>::iterator it) {
  // The id is read through the iterator here and in the next line, so the map entry has to be
  // erased last. Its entry in `order` stays behind, which is what `stale` counts.
  forget(s, it->first, it->second);
  s.removed.push_back(it->first);
  s.jobs.erase(it);
  ++s.stale;
}

std::size_t TransferManager::drop_oldest(State& s, FinishedSet& set, std::size_t keep) {
  std::size_t dropped = 0;
  while (set.size() > keep) {
    // Copied because the set entry holding it is erased next. Erasing here, before drop_job,
    // shrinks the set on each pass even if the id names no held job, so the loop ends. With 5003
    // entries and a keep of 5000, the three lowest `seq` go.
    const Uuid id = set.begin()->second;
    set.erase(set.begin());
    if (auto it = s.jobs.find(id); it != s.jobs.end()) drop_job(s, it);
    ++dropped;
  }
  return dropped;
}

TransferView TransferManager::job_view(const Job& job) {
  TransferView v = job.view;
  const JobProgress& p = *job.progress;
  // The counters are read one by one while a worker may be adding to them, so a view can mix
  // figures from slightly different moments.
  const std::uint64_t live_total = p.bytes_total.load(std::memory_order_relaxed);
  const std::uint64_t done = p.done();
  // A live total of 0 means no total is known there, and the view's own is used. Done bytes are
  // capped at the total, so 120 done of 100 shows as 100; with neither total known the raw count
  // is shown.
  if (live_total != 0) {
    v.bytes_total = live_total;
    v.bytes_done = std::min(done, live_total);
  } else {
    v.bytes_done = v.bytes_total != 0 ? std::min(done, v.bytes_total) : done;
  }
  v.items_done = p.items_done.load(std::memory_order_relaxed);
  v.items_total = std::max(p.items_total.load(std::memory_order_relaxed), v.items_total);
  v.multipart = p.multipart.load(std::memory_order_relaxed);
  // Runs after the totals are settled: a completed job other than a delete shows its full size as
  // done, whatever the byte counter reached.
  if (v.status == TransferStatus::Completed && v.kind != TransferKind::Delete) v.bytes_done = v.bytes_total;
  return v;
}

TransferSummary TransferManager::summary_locked(const State& s) const {
  TransferSummary sum;
  sum.queued = s.by_status[static_cast<int>(TransferStatus::Queued)];
  // Retrying jobs count as running because they keep their slot through the backoff.
  sum.running = s.by_status[static_cast<int>(TransferStatus::Running)] +
                s.by_status[static_cast<int>(TransferStatus::Retrying)];
  sum.completed = s.by_status[static_cast<int>(TransferStatus::Completed)];
  sum.failed = s.by_status[static_cast<int>(TransferStatus::Failed)];
  sum.cancelled = s.by_status[static_cast<int>(TransferStatus::Cancelled)];
  sum.skipped = s.by_status[static_cast<int>(TransferStatus::Skipped)];
  sum.queued_bytes = s.queued_bytes;
  // Walks the active ids alone, so the cost follows the number of running jobs and not the
  // thousands of finished ones that may be held.
  for (const Uuid& id : s.active) {
    auto it = s.jobs.find(id);
    if (it == s.jobs.end()) continue;
    const Job& job = it->second;
    sum.active_bytes_total += std::max(job.progress->bytes_total.load(std::memory_order_relaxed), job.view.bytes_total);
    sum.active_bytes_done += job.progress->done();
    sum.speed_bps += job.view.speed_bps;
  }
  sum.planning = s.planning.size();
  // An idle queue has no batch: its summary is the held jobs' alone.
  if (sum.pending() != 0) {
    sum.batch_done = s.batch_done;
    sum.batch_bytes_done = s.batch_bytes_done;
  }
  sum.failed_dropped = s.failed_dropped;
  return sum;
}

// ---- enqueueing and planning ----------------------------------------------------------------

std::vector<Uuid> TransferManager::enqueue_jobs(const Uuid& profile_id, const std::optional<Uuid>& batch_id,
                                                std::vector<JobRequest> requests) {
  // The one path that answers nullopt needs a guard, and none is passed here, so there is a value
  // to dereference.
  return *enqueue_guarded(profile_id, batch_id, std::move(requests), nullptr);
}

std::optional<std::vector<Uuid>> TransferManager::enqueue_planned(const Uuid& profile_id, const Uuid& batch_id,
                                                                  const CancelToken& planning,
                                                                  std::vector<JobRequest> requests) {
  return enqueue_guarded(profile_id, batch_id, std::move(requests), &planning);
}

std::optional<std::vector<Uuid>> TransferManager::enqueue_guarded(const Uuid& profile_id,
                                                                  const std::optional<Uuid>& batch_id,
                                                                  std::vector<JobRequest> requests,
                                                                  const CancelToken* guard) {
  const SysTime created = now_utc();
  const auto sampled = now();
  // Everything but the insertion is built before the lock is taken: the jobs are placed in map
  // nodes of their own here, which the locked section only links into the state (no allocation
  // or copy under the lock, however large the batch).
  std::unordered_map<Uuid, Job> built;
  built.reserve(requests.size());
  std::vector<Uuid> ids;
  ids.reserve(requests.size());
  for (JobRequest& r : requests) {
    Job job;
    job.progress = std::make_shared<JobProgress>();
    job.progress->bytes_total.store(r.size, std::memory_order_relaxed);
    TransferView& v = job.view;
    v.id = Uuid::new_v4();
    v.batch_id = batch_id;
    v.kind = r.kind;
    v.status = TransferStatus::Queued;
    v.profile_id = profile_id;
    v.bucket = std::move(r.bucket);
    v.name = std::move(r.name);
    v.key = std::move(r.key);
    v.destination = std::move(r.destination);
    if (r.source) v.source = path_text(*r.source);
    v.bytes_total = r.size;
    // Read before the spec is moved out below. It gives a delete its item total before any worker
    // has reported one.
    if (const auto* del = std::get_if<DeleteSpec>(&r.spec)) v.items_total = del->keys.size();
    v.created_at = created;
    job.spec = std::move(r.spec);
    job.sample.at = sampled;
    const Uuid id = v.id;
    // An id that is already in the map adds nothing, so `ids` names exactly the nodes in `built`
    // and each extract below finds its node.
    if (built.emplace(id, std::move(job)).second) ids.push_back(id);
  }
  // A large batch goes in by slices, each under its own short hold of the lock, so the ticker and
  // the queue commands never wait for the whole batch. Between its first and its last slice the
  // call is listed in the state: a cancel that collects the jobs linked so far marks it in the same
  // hold, and every later slice goes in cancelled. A planning token cancelled before the first
  // slice refuses the whole call.
  Linking linking{batch_id};
  bool listed = false;
  // 10,000 jobs go in as slices of 4096, 4096 and 1808. The `at == 0` test gives an empty request
  // one pass as well, so its planning token is still checked.
  for (std::size_t at = 0; at == 0 || at < ids.size(); at += kEnqueueSlice) {
    const std::size_t end = std::min(ids.size(), at + kEnqueueSlice);
    const bool last = end >= ids.size();
    std::uint64_t slice_bytes = 0;
    std::vector<decltype(built)::node_type> nodes;
    nodes.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) {
      nodes.push_back(built.extract(ids[i]));
      slice_bytes += nodes.back().mapped().view.bytes_total;
    }
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(at);
    const auto past = ids.begin() + static_cast<std::ptrdiff_t>(end);
    {
      std::lock_guard lock(m_);
      State& s = state_;
      if (guard && guard->is_cancelled()) {
        // Returns before the sequence numbers, the batch or the maps are touched, so a refused
        // call leaves the state as it was.
        if (at == 0) return std::nullopt;
        linking.cancelled = true;
      }
      if (at == 0) {
        s.jobs.reserve(s.jobs.size() + ids.size());  // one rehash, not one per growth
        note_work_added(s);
      }
      // Numbers are given in the order of `ids`, and the same ids are appended to `order` in this
      // same hold, so ascending `seq` and list order agree. The finished sets rely on this to find
      // the oldest job.
      for (auto& node : nodes) node.mapped().seq = s.next_seq++;
      if (linking.cancelled) {
        const SysTime finished = now_utc();
        for (auto& node : nodes) {
          Job& job = node.mapped();
          // Written directly, not through set_status, because these jobs were never counted as
          // Queued and there is nothing to take out; the count is raised in one step below.
          // counted_batch stays 0, so a later retry subtracts nothing from the batch figures.
          job.view.status = TransferStatus::Cancelled;
          job.view.finished_at = finished;
          s.changed.insert(node.key());
          s.cancelled_kept.emplace(job.seq, node.key());
          // The node is moved from last, since its key is needed for the two sets above.
          s.jobs.insert(std::move(node));
        }
        s.by_status[static_cast<int>(TransferStatus::Cancelled)] += end - at;
      } else {
        for (auto& node : nodes) s.jobs.insert(std::move(node));
        s.queued_bytes += slice_bytes;
        s.by_status[static_cast<int>(TransferStatus::Queued)] += end - at;
        // Only runnable jobs enter `queue`; cancelled ones appear in `order` alone, so they are
        // listed but not started.
        s.queue.insert(s.queue.end(), first, past);
      }
      s.order.insert(s.order.end(), first, past);
      // A call that fits in one slice is never listed: no other thread can take the lock between
      // its first and last slice.
      if (!last && !listed) {
        s.linking.push_back(&linking);
        listed = true;
      } else if (last && listed) {
        std::erase(s.linking, &linking);
      }
    }
    if (hooks_.after_enqueue_slice) hooks_.after_enqueue_slice();
  }
  wake_.notify_one();
  return ids;
}

CancelToken TransferManager::begin_planning(const Uuid& batch_id) {
  CancelToken token;
  std::lock_guard lock(m_);
  // Comes before the insertion because `planning` itself counts as pending work.
  note_work_added(state_);
  // The token kept here is the one cancel_batch and cancel_all cancel. A second call for the same
  // batch replaces it.
  state_.planning.insert_or_assign(batch_id, token);
  return token;
}

Result<S3Handle> TransferManager::client_for(const Uuid& profile_id, const std::string& bucket) const {
  // Calling an empty std::function would throw, so missing access is turned into an error result.
  if (!clients_.get_client) return fail(transfers_unavailable_error());
  return clients_.get_client(profile_id, bucket);
}

void TransferManager::end_planning(const Uuid& batch_id) {
  // Until this runs the batch counts as pending, even with no job queued. Were it called before
  // the last page is enqueued, the queue could look idle in between and that page would open a new
  // batch.
  std::lock_guard lock(m_);
  state_.planning.erase(batch_id);
}

void TransferManager::push_notice(const Uuid& batch_id, const Uuid& profile_id, const AppError& error) {
  if (error.code == ErrorCode::Cancelled) return;
  std::lock_guard lock(m_);
  state_.notices.push_back(TransferNotice{batch_id, profile_id, error});
}

// ---- queue operations -----------------------------------------------------------------------

Status TransferManager::cancel_one(const Uuid& id) {
  std::optional<CancelToken> to_cancel;
  {
    std::lock_guard lock(m_);
    auto it = state_.jobs.find(id);
    if (it == state_.jobs.end()) return fail(transfer_gone_error());
    Job& job = it->second;
    switch (job.view.status) {
      case TransferStatus::Running:
      case TransferStatus::Retrying:
        to_cancel = job.token;  // the worker records cancelled when it stops
        break;
      case TransferStatus::Queued:
        // The id is left in `queue`, and retry_one appends it again, so one id can be in `queue`
        // twice. Whoever takes ids from it has to go by the job's status.
        set_status(state_, id, job, TransferStatus::Cancelled);
        job.view.finished_at = now_utc();
        state_.changed.insert(id);
        break;
      // A finished job is left as it is and the call still succeeds, so cancelling twice is
      // harmless.
      default:
        break;
    }
  }
  // Outside the lock: cancellation runs the callbacks the attempt registered on the token.
  if (to_cancel) to_cancel->cancel();
  return {};
}

void TransferManager::cancel_batch(const Uuid& batch_id) {
  // The planning token is cancelled before the batch's jobs are collected: a page queued before
  // that is among them, and a page offered after it is refused (enqueue_planned).
  std::optional<CancelToken> planning;
  {
    std::lock_guard lock(m_);
    if (auto p = state_.planning.find(batch_id); p != state_.planning.end()) planning = p->second;
  }
  if (planning) planning->cancel();
  std::vector<Uuid> ids;
  {
    std::lock_guard lock(m_);
    for (const auto& [id, job] : state_.jobs) {
      // Jobs without a batch compare unequal to any id. Finished jobs of the batch are collected
      // too, and cancel_one leaves them alone.
      if (job.view.batch_id == batch_id) ids.push_back(id);
    }
    for (Linking* l : state_.linking) {
      if (l->batch_id == batch_id) l->cancelled = true;
    }
  }
  // cancel_one locks the mutex itself, so it is called after the hold above ends. Its result is
  // dropped because a job may have been removed in the meantime.
  for (const Uuid& id : ids) (void)cancel_one(id);
}

void TransferManager::cancel_all() {
  // Planning first, as in cancel_batch.
  std::vector<CancelToken> planning;
  {
    std::lock_guard lock(m_);
    // Copied out so that the tokens can be cancelled after the lock is released.
    for (const auto& [batch, token] : state_.planning) planning.push_back(token);
  }
  for (const auto& token : planning) token.cancel();
  std::vector<Uuid> ids;
  {
    std::lock_guard lock(m_);
    for (const auto& [id, job] : state_.jobs) {
      if (!is_finished(job.view.status)) ids.push_back(id);
    }
    for (Linking* l : state_.linking) l->cancelled = true;
  }
  for (const Uuid& id : ids) (void)cancel_one(id);
}

Status TransferManager::retry_one(const Uuid& id) {
  {
    std::lock_guard lock(m_);
    auto it = state_.jobs.find(id);
    if (it == state_.jobs.end()) return fail(transfer_gone_error());
    Job& job = it->second;
    if (job.view.status != TransferStatus::Failed && job.view.status != TransferStatus::Cancelled) {
      return fail(new_app_error(ErrorCode::InvalidInput, "Only failed or cancelled transfers can be retried."));
    }
    // The old token may already be cancelled and would stop the new attempt at once.
    job.token = CancelToken();
    job.progress->restart();
    job.sample.restart(now());
    job.final_path.reset();
    // Has to come before set_status: once this job counts as Queued the queue no longer looks
    // idle, and set_status compares the job's counted batch with the current one.
    note_work_added(state_);
    set_status(state_, id, job, TransferStatus::Queued);
    TransferView& v = job.view;
    v.error.reset();
    v.message.reset();
    v.started_at.reset();
    v.finished_at.reset();
    v.eta_secs.reset();
    v.attempt = 0;
    v.speed_bps = 0;
    state_.changed.insert(id);
    // The job goes to the back of `queue` but keeps its `seq` and its place in `order`, so it runs
    // after the waiting jobs and is still listed where it was.
    state_.queue.push_back(id);
  }
  wake_.notify_one();
  return {};
}

std::uint64_t TransferManager::retry_failed() {
  std::vector<Uuid> ids;
  {
    std::lock_guard lock(m_);
    // Walking `order` rather than the map makes the failures go back into the queue oldest first.
    for (const Uuid& id : state_.order) {
      auto it = state_.jobs.find(id);
      if (it != state_.jobs.end() && it->second.view.status == TransferStatus::Failed) ids.push_back(id);
    }
  }
  std::uint64_t n = 0;
  for (const Uuid& id : ids) {
    // The lock was released after collecting, so a job may have been removed or retried since; it
    // then fails here and is not counted.
    if (retry_one(id)) ++n;
  }
  return n;
}

void TransferManager::clear_finished(bool include_failed) {
  std::lock_guard lock(m_);
  State& s = state_;
  // Ids are gathered first because drop_job erases from the map being walked.
  std::vector<Uuid> gone;
  for (const auto& [id, job] : s.jobs) {
    const TransferStatus st = job.view.status;
    if (st == TransferStatus::Completed || st == TransferStatus::Cancelled || st == TransferStatus::Skipped ||
        (include_failed && st == TransferStatus::Failed)) {
      gone.push_back(id);
    }
  }
  // The failures cleared with the rest include those no longer listed.
  if (include_failed) s.failed_dropped = 0;
  // Comes after the reset of failed_dropped, so that figure is cleared even when no finished job
  // is held.
  if (gone.empty()) return;
  for (const Uuid& id : gone) drop_job(s, s.jobs.find(id));
  // One sweep for all removals, not one per job. Afterwards `order` names held jobs alone, which
  // is why `stale` can go back to 0.
  std::erase_if(s.order, [&](const Uuid& id) { return !s.jobs.contains(id); });
  s.stale = 0;
}

std::vector<TransferView> TransferManager::list_views(const std::optional<std::vector<TransferStatus>>& statuses,
                                                      std::uint64_t offset, std::uint64_t limit) const {
  std::vector<TransferView> out;
  // No status list means all statuses, while an empty list matches none.
  if (limit == 0 || (statuses && statuses->empty())) return out;
  // Indexed by the numeric value of the status, like by_status; both arrays must grow if a status
  // is added.
  bool wanted[7] = {};
  for (int i = 0; i < 7; ++i) wanted[i] = !statuses;
  if (statuses) {
    for (TransferStatus st : *statuses) wanted[static_cast<int>(st)] = true;
  }
  std::lock_guard lock(m_);
  std::uint64_t skipped = 0;
  for (const Uuid& id : state_.order) {
    auto it = state_.jobs.find(id);
    if (it == state_.jobs.end() || !wanted[static_cast<int>(it->second.view.status)]) continue;
    // The offset counts matching jobs, not positions in `order`: for failed jobs, offset 2 and
    // limit 3 give the third to fifth failure.
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    out.push_back(job_view(it->second));
    if (out.size() >= limit) break;
  }
  return out;
}

TransferSummary TransferManager::summary() const {
  std::lock_guard lock(m_);
  return summary_locked(state_);
}

std::uint64_t TransferManager::pending_count() const { return summary().pending(); }

bool TransferManager::has_running_transfer(std::string_view bucket, std::string_view key) const {
  // An idle queue is answered from the summary without walking the list. The lock is released
  // between the two calls, so the answer describes a moment that may already have passed.
  if (summary().pending() == 0) return false;
  for (const TransferView& v : list_views(std::vector{TransferStatus::Running}, 0, 10000)) {
    if (v.bucket == bucket && v.key == key) return true;
  }
  return false;
}

bool TransferManager::wait_until_idle(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // The deadline is tested first, so a zero timeout answers false even for an idle queue. Time
    // comes from the real clock, not the steady_now hook, so a replaced clock cannot stall the
    // wait.
    if (SteadyClock::now() >= deadline) return false;
    if (summary().pending() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::optional<TransferManager::Found> TransferManager::find(const Uuid& id) const {
  std::lock_guard lock(m_);
  auto it = state_.jobs.find(id);
  if (it == state_.jobs.end()) return std::nullopt;
  // The view and the path are copied in one hold, so they belong to the same state of the job.
  return Found{job_view(it->second), it->second.final_path};
}

void TransferManager::trim_finished(State& s) {
  drop_oldest(s, s.done_kept, kMaxCompletedTransfers);
  const std::size_t unresolved = s.cancelled_kept.size() + s.failed_kept.size();
  if (unresolved > kMaxUnresolvedTransfers) {
    // With 1000 cancelled and 20,500 failed jobs the bound is passed by 1500: all the cancelled go
    // and the oldest 500 failures follow. With 3000 and 18,500 the excess is also 1500, so 1500
    // cancelled remain and no failure is dropped. The min keeps the unsigned subtraction from
    // wrapping.
    const std::size_t keep_cancelled =
        s.cancelled_kept.size() - std::min(s.cancelled_kept.size(), unresolved - kMaxUnresolvedTransfers);
    drop_oldest(s, s.cancelled_kept, keep_cancelled);
    // Reads the cancelled count after it was trimmed, so the failures get the room that is left.
    // That count is at most the bound by now, so the subtraction cannot wrap.
    s.failed_dropped += drop_oldest(s, s.failed_kept, kMaxUnresolvedTransfers - s.cancelled_kept.size());
  }
  // Removed ids left in `order` are swept once they outnumber the held ones: each sweep costs
  // what the removals since the last one did.
  if (s.stale > s.jobs.size()) {
    std::erase_if(s.order, [&](const Uuid& id) { return !s.jobs.contains(id); });
    s.stale = 0;
  }
}

std::shared_ptr<TransferManager> start_transfer_manager(std::shared_ptr<ClientRegistry> clients,
                                                        const TransferSettings& settings,
                                                        TransferEventSink event_sink,
                                                        std::shared_ptr<JobExecutor> executor,
                                                        TransferManagerHooks hooks) {
  // The shared_ptr has to exist before start() is called, as the tasks take their own reference
  // from it.
  auto m = std::make_shared<TransferManager>(registry_client_access(std::move(clients)), std::move(executor),
                                             std::move(event_sink), settings, std::move(hooks));
  m->start();
  return m;
}

}  // namespace ostrel::transfers
