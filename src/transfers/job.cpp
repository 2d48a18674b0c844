/*
 * Gives the job enums their text form, their JSON form and their schema, and picks the bucket
 * whose client runs a job. One name table per enum serves to_string, the JSON reader and the
 * shape, so a name changed in its table changes in all three together. The codecs' write side goes
 * through to_string, which makes written names readable again.
 */
#include "transfers/job.hpp"

#include <array>

#include "core/record_json.hpp"

namespace ostrel::transfers {

using core::json_invalid_type;

namespace {

// Indexed by the enumerator's number, so the order must match the declaration: TransferKind::Move
// is 3 and kKindNames[3] is "move". An enumerator inserted on one side only would shift the names
// after it.
constexpr std::array<std::string_view, 5> kKindNames = {"upload", "download", "copy", "move", "delete"};
constexpr std::array<std::string_view, 7> kStatusNames = {"queued",    "running",   "retrying", "completed",
                                                          "failed",    "cancelled", "skipped"};
constexpr std::array<std::string_view, 2> kRemoteConflictNames = {"overwrite", "skip"};
// "overwrite" is at 1 here but at 0 in kRemoteConflictNames, so the two tables cannot stand in for
// each other.
constexpr std::array<std::string_view, 3> kLocalConflictNames = {"rename", "overwrite", "skip"};
constexpr std::array<std::string_view, 2> kCopyModeNames = {"copy", "move"};

// Reads one of `names` exactly.
template <class E, std::size_t N>
std::expected<E, std::string> read_job_enum(const Json& v, const std::array<std::string_view, N>& names) {
  // E appears only in the return type, so callers name it; the compiler does not check that the
  // table passed belongs to E.
  return core::record_json::read_enum<E>(v, names, "a string");
}

}  // namespace

// The index is not range-checked: v must be a declared enumerator, here and in the overloads
// below.
std::string_view to_string(TransferKind v) noexcept { return kKindNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(TransferStatus v) noexcept { return kStatusNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(RemoteConflictAction v) noexcept {
  return kRemoteConflictNames[static_cast<std::size_t>(v)];
}
std::string_view to_string(LocalConflictAction v) noexcept {
  return kLocalConflictNames[static_cast<std::size_t>(v)];
}
std::string_view to_string(CopyMode v) noexcept { return kCopyModeNames[static_cast<std::size_t>(v)]; }

}  // namespace ostrel::transfers

namespace ostrel {

using transfers::CopyMode;
using transfers::kCopyModeNames;
using transfers::kKindNames;
using transfers::kLocalConflictNames;
using transfers::kRemoteConflictNames;
using transfers::kStatusNames;
using transfers::LocalConflictAction;
using transfers::read_job_enum;
using transfers::RemoteConflictAction;
using transfers::TransferKind;
using transfers::TransferStatus;

std::expected<TransferKind, std::string> JsonCodec<TransferKind>::read(const Json& v) {
  return read_job_enum<TransferKind>(v, kKindNames);
}
std::expected<TransferStatus, std::string> JsonCodec<TransferStatus>::read(const Json& v) {
  return read_job_enum<TransferStatus>(v, kStatusNames);
}
std::expected<RemoteConflictAction, std::string> JsonCodec<RemoteConflictAction>::read(const Json& v) {
  return read_job_enum<RemoteConflictAction>(v, kRemoteConflictNames);
}
std::expected<LocalConflictAction, std::string> JsonCodec<LocalConflictAction>::read(const Json& v) {
  return read_job_enum<LocalConflictAction>(v, kLocalConflictNames);
}
std::expected<CopyMode, std::string> JsonCodec<CopyMode>::read(const Json& v) {
  return read_job_enum<CopyMode>(v, kCopyModeNames);
}

Json JsonShape<TransferKind>::shape() { return shape::enumeration(kKindNames); }
Json JsonShape<TransferStatus>::shape() { return shape::enumeration(kStatusNames); }
Json JsonShape<RemoteConflictAction>::shape() { return shape::enumeration(kRemoteConflictNames); }
Json JsonShape<LocalConflictAction>::shape() { return shape::enumeration(kLocalConflictNames); }
Json JsonShape<CopyMode>::shape() { return shape::enumeration(kCopyModeNames); }

}  // namespace ostrel

namespace ostrel::transfers {

// The result refers into spec, so spec must outlive it. Pick needs an overload for each
// alternative of JobSpec; a new alternative without one does not compile.
const std::string& client_bucket(const JobSpec& spec) noexcept {
  struct Pick {
    const std::string& operator()(const UploadSpec& s) const { return s.bucket; }
    const std::string& operator()(const CreateFolderSpec& s) const { return s.bucket; }
    const std::string& operator()(const DownloadSpec& s) const { return s.bucket; }
    // A copy touches two buckets; the destination's handle comes from JobAttempt::get_client.
    const std::string& operator()(const CopySpec& s) const { return s.src_bucket; }
    const std::string& operator()(const DeleteSpec& s) const { return s.bucket; }
  };
  return std::visit(Pick{}, spec);
}

}  // namespace ostrel::transfers
