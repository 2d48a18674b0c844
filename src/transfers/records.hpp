// What the page sees of the transfer queue: one TransferView per transfer, the TransferSummary
// counters, the TransferNotice of a folder batch whose planning failed, and the TransferEvent
// pushed under "ostrel://transfers". Written as compact JSON with every key present, in the
// order declared here; nothing reads them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "transfers/job.hpp"

namespace ostrel::transfers {

using core::AppError;

inline constexpr const char* kTransfersEvent = "ostrel://transfers";

struct TransferView {
  Uuid id;
  std::optional<Uuid> batch_id;  // none for a delete
  TransferKind kind = TransferKind::Upload;
  TransferStatus status = TransferStatus::Queued;
  Uuid profile_id;
  std::string bucket;
  std::string name;
  std::string key;
  std::string destination;
  std::optional<std::string> source;  // display form of the local path read from
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t items_total = 0;
  std::uint64_t items_done = 0;
  double speed_bps = 0;
  std::optional<double> eta_secs;  // written as null when not finite
  std::uint32_t attempt = 0;
  bool multipart = false;
  std::optional<AppError> error;
  std::optional<std::string> message;
  SysTime created_at{};
  std::optional<SysTime> started_at;
  std::optional<SysTime> finished_at;
};

struct TransferSummary {
  std::uint64_t queued = 0;
  std::uint64_t running = 0;  // running and retrying
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t skipped = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t active_bytes_total = 0;
  std::uint64_t active_bytes_done = 0;
  double speed_bps = 0;
  std::uint64_t planning = 0;
  // While anything is pending, the work since the queue was last idle: its jobs that finished (in
  // any way) and their bytes, whether still held or not; with the pending figures they measure
  // the whole batch. 0 on an idle queue.
  std::uint64_t batch_done = 0;
  std::uint64_t batch_bytes_done = 0;
  // Failed jobs no longer held: the oldest ones beyond the kept number of failures.
  std::uint64_t failed_dropped = 0;
  bool operator==(const TransferSummary&) const = default;

  // queued + running + planning: what holds the window open.
  std::uint64_t pending() const noexcept { return queued + running + planning; }
};

struct TransferNotice {
  Uuid batch_id;
  Uuid profile_id;
  AppError error;
};

struct TransferEvent {
  std::uint64_t seq = 0;  // the number the receiver's acknowledgement names
  std::vector<TransferView> changed;
  std::vector<Uuid> removed;
  TransferSummary summary;
  std::vector<TransferNotice> notices;
};

// The AppError object in declared order: code, message, detail (only when present), retryable.
Json app_error_record(const AppError& e);
Json app_error_record_shape();

}  // namespace ostrel::transfers

namespace ostrel {

template <>
struct JsonShape<transfers::TransferView> {
  static Json shape();
};
template <>
struct JsonShape<transfers::TransferSummary> {
  static Json shape();
};
template <>
struct JsonShape<transfers::TransferEvent> {
  static Json shape();
};
template <>
struct JsonCodec<transfers::TransferView> {
  static Json write(const transfers::TransferView& v);
};
template <>
struct JsonCodec<transfers::TransferSummary> {
  static Json write(const transfers::TransferSummary& v);
};
template <>
struct JsonCodec<transfers::TransferNotice> {
  static Json write(const transfers::TransferNotice& v);
};
template <>
struct JsonCodec<transfers::TransferEvent> {
  static Json write(const transfers::TransferEvent& v);
};

}  // namespace ostrel
