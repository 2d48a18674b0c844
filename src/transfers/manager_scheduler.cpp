// The manager's scheduler (starts queued jobs up to the concurrency) and ticker (live figures and
// the batched change events every 250 ms).
#include <algorithm>
#include <optional>

#include "platform/runtime/wait.hpp"
#include "transfers/manager.hpp"
#include "transfers/manager_internal.hpp"

namespace ostrel::transfers {

using manager_internal::SteadyClock;

void TransferManager::run_scheduler() {
  schedule_pass();
  while (wake_.wait(shutdown_)) schedule_pass();
}

void TransferManager::schedule_pass() {
  std::vector<Started> started = start_queued();
  for (Started& st : started) spawn_worker(std::move(st));
}

std::vector<TransferManager::Started> TransferManager::start_queued() {
  const std::uint64_t concurrency = std::max<std::uint32_t>(current_settings().concurrency, 1);
  std::vector<Started> started;
  {
    std::lock_guard lock(m_);
    // A pass that began before shutdown() may reach here after it: it starts nothing.
    if (shutdown_.is_cancelled()) return started;
    State& s = state_;
    // The clock is read only when a job starts: a pass that starts nothing asks no hook.
    std::optional<std::chrono::steady_clock::time_point> t;
    while (s.running < concurrency && !s.queue.empty()) {
      const Uuid id = s.queue.front();
      s.queue.pop_front();
      auto it = s.jobs.find(id);
      if (it == s.jobs.end() || it->second.view.status != TransferStatus::Queued) continue;
      Job& job = it->second;
      set_status(s, id, job, TransferStatus::Running);
      job.view.started_at = now_utc();
      if (!t) t = now();
      job.sample.restart(*t);  // the time spent queued is not part of the first rate
      ++s.running;
      s.changed.insert(id);
      started.push_back(Started{id, job.view.profile_id, job.spec, job.token, job.progress});
    }
  }
  return started;
}

void TransferManager::spawn_worker(Started st) {
  hooks_.spawn([self = shared_from_this(), st = std::move(st)]() mutable { self->run_workers(std::move(st)); });
}

// A worker whose job ended starts the jobs that may start now itself and runs the first of them
// on its own thread: no wake-up of the scheduler and no other thread for the common hand-off.
void TransferManager::run_workers(Started st) {
  for (;;) {
    run_worker(st.id, st.profile_id, std::move(st.spec), std::move(st.token), std::move(st.progress));
    if (shutdown_.is_cancelled()) return;
    std::vector<Started> next = start_queued();
    if (next.empty()) return;
    for (std::size_t i = 1; i < next.size(); ++i) spawn_worker(std::move(next[i]));
    st = std::move(next.front());
  }
}

void TransferManager::run_ticker() {
  const auto origin = SteadyClock::now();
  for (;;) {
    tick();
    // The next point of the 250 ms grid after now: ticks missed while late are skipped.
    const auto elapsed = SteadyClock::now() - origin;
    const auto next = origin + (elapsed / kTickPeriod + 1) * kTickPeriod;
    if (!sleep_until(next, shutdown_)) return;
  }
}

void TransferManager::tick() {
  TransferEvent event;
  {
    std::lock_guard lock(m_);
    State& s = state_;
    const auto t = now();
    for (const Uuid& id : s.active) {
      auto it = s.jobs.find(id);
      if (it == s.jobs.end()) continue;
      Job& job = it->second;
      const std::uint64_t done = job.progress->done();
      job.view.speed_bps = advance_speed(job.sample, done, job.progress->unconfirmed.load(std::memory_order_relaxed), t);
      const std::uint64_t total = std::max(job.progress->bytes_total.load(std::memory_order_relaxed), job.view.bytes_total);
      job.view.eta_secs = seconds_left(done, total, job.view.speed_bps);
      s.changed.insert(id);
    }
    // The receiver has not taken the last event in: the changes stay marked for the next one.
    if (hooks_.acked_events && !s.acks.open(t)) return;
    const TransferSummary sum = summary_locked(s);
    if (s.changed.empty() && s.removed.empty() && s.notices.empty() && sum == s.last_summary) return;
    // At most kMaxEventViews views per event, the active jobs' first (their figures move every
    // tick); the other changed ids wait for the next ticks. A cancel of a large queue thus goes
    // out in events of bounded size, never as one copy of the whole queue.
    event.changed.reserve(std::min(s.changed.size(), kMaxEventViews));
    for (const Uuid& id : s.active) {
      if (event.changed.size() >= kMaxEventViews) break;
      auto it = s.jobs.find(id);
      if (it == s.jobs.end() || !s.changed.erase(id)) continue;
      event.changed.push_back(job_view(it->second));
      it->second.announced = true;
    }
    for (auto c = s.changed.begin(); c != s.changed.end() && event.changed.size() < kMaxEventViews;) {
      auto it = s.jobs.find(*c);
      c = s.changed.erase(c);
      if (it == s.jobs.end()) continue;
      Job& job = it->second;
      if (job.view.status == TransferStatus::Queued && !job.announced) continue;
      event.changed.push_back(job_view(job));
      job.announced = true;
    }
    event.removed = std::move(s.removed);
    s.removed.clear();
    event.notices = std::move(s.notices);
    s.notices.clear();
    event.summary = sum;
    s.last_summary = sum;
    event.seq = s.acks.sent(t);
  }
  if (sink_) sink_(event);
}

void TransferManager::ack_event(std::optional<std::uint64_t> seq) {
  std::lock_guard lock(m_);
  if (seq) {
    state_.acks.ack(*seq);
  } else {
    state_.acks.reset();
  }
}

}  // namespace ostrel::transfers
