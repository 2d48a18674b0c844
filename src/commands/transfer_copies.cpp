/*
 * Turns copy, rename and delete requests into work for the transfer manager. Copy and rename both
 * fill a CopyBatchRequest and leave the planning to prepare_copy_batch, while delete builds a
 * single job and queues it directly. Each fetches the manager first, so without one the request
 * fails before its arguments are looked at. The argument of enqueue_copy has its own JSON reader,
 * driven by one key table that serves both the object and the array form.
 */
#include "commands/transfer_copies.hpp"

#include <array>

#include "model/keys.hpp"
#include "aws/objects.hpp"
#include "commands/browse_common.hpp"
#include "commands/transfer_queue.hpp"
#include "core/unicode.hpp"
#include "commands/state.hpp"
#include "transfers/manager.hpp"

namespace ostrel::commands {

using transfers::CopyBatchRequest;
using transfers::CopyMode;
using transfers::DeleteSpec;
using transfers::JobRequest;
using transfers::prepare_copy_batch;
using transfers::RemoteConflictAction;
using transfers::RemoteItem;
using transfers::TransferKind;

using model::key_name;
using model::parent_prefix;
using model::validate_key;
using model::validate_name;

using core::new_app_error;
using core::AppError;
using core::ErrorCode;
using core::fail;
using core::json_invalid_type;
using core::Result;
using core::trim_unicode_whitespace;

using aws::object_exists;
using aws::prefix_has_objects;
using aws::S3Handle;


namespace {

// The position in this table is also the position in the array form and the case number in
// read_copy_arg, so a change of order has to be made in both. Optional fields must stay at the
// end, behind the required ones.
constexpr std::array<std::string_view, 8> kCopyArgKeys = {"profileId", "srcBucket", "items",    "dstBucket",
                                                           "dstPrefix", "mode",      "conflict", "confirmCrossBucket"};
// Indexes 0 to 6 must be present; index 7, confirmCrossBucket, may be missing.
constexpr std::size_t kRequiredCopyArgs = 7;

// Adds the field's name to the codec's error, so that a bad value reads as "... at `items`". On
// failure out keeps its old value.
template <class T>
std::expected<void, std::string> read_copy_field(const Json& v, std::string_view key, T& out) {
  auto r = JsonCodec<T>::read(v);
  if (!r) return std::unexpected(r.error() + " at `" + std::string(key) + "`");
  out = std::move(*r);
  return {};
}

// Reads the value v into the field with index i. The index must lie inside kCopyArgKeys; both
// callers bound it before they get here.
std::expected<void, std::string> read_copy_arg(CopyArgs& a, std::size_t i, const Json& v) {
  const std::string_view key = kCopyArgKeys[i];
  switch (i) {
    case 0: return read_copy_field(v, key, a.profile_id);
    case 1: return read_copy_field(v, key, a.src_bucket);
    case 2: return read_copy_field(v, key, a.items);
    case 3: return read_copy_field(v, key, a.dst_bucket);
    case 4: return read_copy_field(v, key, a.dst_prefix);
    case 5: return read_copy_field(v, key, a.mode);
    case 6: return read_copy_field(v, key, a.conflict);
    default:
      if (v.is_null()) return {};  // the page sends null for an absent optional value
      return read_copy_field(v, key, a.confirm_cross_bucket);
  }
}

// The name shown for a delete job: a single selected item gives its own name, while 2 keys and 1
// prefix give "3 items". With n == 1 one list is empty, and keys.empty() tells which.
std::string delete_job_name(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes) {
  const std::size_t n = keys.size() + prefixes.size();
  if (n == 1) return std::string(key_name(keys.empty() ? prefixes.front() : keys.front()));
  return std::to_string(n) + " items";
}

AppError invalid_input(std::string text) { return new_app_error(ErrorCode::InvalidInput, std::move(text)); }

}  // namespace

}  // namespace ostrel::commands

namespace ostrel {

using core::json_invalid_type;
using commands::CopyArgs;
using commands::kCopyArgKeys;
using commands::kRequiredCopyArgs;
using commands::read_copy_arg;

// Describes the object form of CopyArgs. The names and the optional mark are written out by hand,
// so they have to be kept in step with kCopyArgKeys and kRequiredCopyArgs.
Json JsonShape<CopyArgs>::shape() {
  return shape::record("CopyArgs", {{"profileId", "uuid"},
                                    {"srcBucket", "string"},
                                    {"items", shape::array(json_shape<transfers::RemoteItem>())},
                                    {"dstBucket", "string"},
                                    {"dstPrefix", "string"},
                                    {"mode", json_shape<transfers::CopyMode>()},
                                    {"conflict", json_shape<transfers::RemoteConflictAction>()},
                                    {"confirmCrossBucket", shape::optional("boolean")}});
}

// Stops at the first problem and returns its text. Fields are read in table order, so with several
// bad fields the earliest in kCopyArgKeys is reported, wherever it stood in the input.
std::expected<CopyArgs, std::string> JsonCodec<CopyArgs>::read(const Json& v) {
  CopyArgs a;
  if (v.is_object()) {
    for (std::size_t i = 0; i < kCopyArgKeys.size(); ++i) {
      auto it = v.find(std::string(kCopyArgKeys[i]));
      if (it == v.end()) {
        // A missing "mode" (index 5) is an error, while a missing "confirmCrossBucket" (index 7)
        // leaves the default false.
        if (i < kRequiredCopyArgs) return std::unexpected("missing field `" + std::string(kCopyArgKeys[i]) + "`");
        continue;
      }
      if (auto r = read_copy_arg(a, i, *it); !r) return std::unexpected(r.error());
    }
    return a;
  }
  if (v.is_array()) {
    // The two length checks let 7 or 8 elements through. They also keep the index in the loop
    // below inside the key table.
    if (v.size() > kCopyArgKeys.size()) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    }
    if (v.size() < kRequiredCopyArgs) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct CopyArgs with 8 elements");
    }
    // With 7 elements the loop ends before confirmCrossBucket, which stays false.
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = read_copy_arg(a, i, v[i]); !r) return std::unexpected(r.error());
    }
    return a;
  }
  return std::unexpected(json_invalid_type(v, "struct CopyArgs"));
}

}  // namespace ostrel

namespace ostrel::commands {

// Only repacks the arguments: names, conflicts and the cross-bucket confirmation are passed on to
// prepare_copy_batch as given. args is taken by value so that its strings and items can be moved.
Result<Uuid> enqueue_copy(AppState& state, CopyArgs args) {
  auto manager = TRY(transfer_manager_of(state));
  CopyBatchRequest request;
  request.src_bucket = std::move(args.src_bucket);
  request.items = std::move(args.items);
  request.dst_bucket = std::move(args.dst_bucket);
  request.dst_prefix = std::move(args.dst_prefix);
  request.profile_id = args.profile_id;
  request.move = args.mode == CopyMode::Move;
  request.conflict = args.conflict;
  request.confirm_cross_bucket = args.confirm_cross_bucket;
  return prepare_copy_batch(manager, std::move(request));
}

Result<Uuid> enqueue_rename(AppState& state, const Uuid& profile_id, const std::string& bucket, const std::string& key,
                            std::uint64_t size, const std::string& new_name) {
  auto manager = TRY(transfer_manager_of(state));
  // Trimmed before validation, so the name that is checked is the one that goes into the key and
  // the message.
  const std::string name(trim_unicode_whitespace(new_name));
  TRY_VOID(validate_name(name));
  const bool is_folder = key.ends_with('/');
  // A trailing slash marks a folder and has to be carried over: "docs/old/" renamed to "new"
  // becomes "docs/new/", and "docs/a.txt" renamed to "b.txt" becomes "docs/b.txt".
  const std::string new_key = parent_prefix(key) + name + (is_folder ? "/" : "");
  TRY_VOID(validate_key(new_key));
  const S3Handle handle = TRY(handle_for_bucket(state, profile_id, bucket));
  // A folder is taken if anything is stored under its new prefix, an object only if that exact key
  // exists. Giving an existing item its present name finds the item itself and so answers
  // AlreadyExists.
  const bool exists = is_folder ? TRY(prefix_has_objects(handle, bucket, new_key)) : TRY(object_exists(handle, bucket, new_key));
  if (exists) {
    return fail(new_app_error(ErrorCode::AlreadyExists, "\"" + name + "\" already exists here."));
  }
  CopyBatchRequest request;
  request.src_bucket = bucket;
  request.dst_bucket = bucket;
  request.items = {RemoteItem{key, size}};
  // The complete new key, not just the name.
  request.rename_to = new_key;
  request.profile_id = profile_id;
  request.move = true;
  // The existence check reserves nothing, so an object can still appear under the new key before
  // the move runs. Skip is the policy handed on for that case, not Overwrite.
  request.conflict = RemoteConflictAction::Skip;
  return prepare_copy_batch(manager, std::move(request));
}

// All checks come before the job is built, so one bad key or prefix means that nothing is queued.
Result<Uuid> enqueue_delete(AppState& state, const Uuid& profile_id, const std::string& bucket,
                            const std::vector<std::string>& keys, const std::vector<std::string>& prefixes,
                            const std::string& confirmed_bucket) {
  auto manager = TRY(transfer_manager_of(state));
  if (confirmed_bucket != bucket) return fail(invalid_input("The delete confirmation does not match the target bucket."));
  if (keys.empty() && prefixes.empty()) return fail(invalid_input("Nothing is selected."));
  for (const auto& k : keys) TRY_VOID(validate_key(k));
  for (const auto& p : prefixes) TRY_VOID(validate_key(p));
  for (const auto& p : prefixes) {
    // S3 matches prefixes as plain text: "logs" without the slash would also cover
    // "logs-old/a.txt".
    if (!p.ends_with('/')) return fail(invalid_input("Folder prefixes must end with \"/\"."));
  }
  JobRequest r;
  r.name = delete_job_name(keys, prefixes);
  // The job carries one key, the first selected; the whole selection travels in the DeleteSpec.
  // front() is valid because an empty selection was turned away above.
  r.key = keys.empty() ? prefixes.front() : keys.front();
  r.bucket = bucket;
  r.destination = bucket;
  r.spec = DeleteSpec{bucket, keys, prefixes};
  r.size = 0;
  r.kind = TransferKind::Delete;
  std::vector<JobRequest> requests;
  requests.push_back(std::move(r));
  // No batch id is passed. One request went in, so the first id returned is that of this job.
  return manager->enqueue_jobs(profile_id, std::nullopt, std::move(requests)).front();
}

namespace {

// The page sends the copy fields nested under a single "args" member, unlike the flat arguments of
// rename and delete.
struct EnqueueCopyArgs {
  CopyArgs args;
  template <class F>
  void fields(F& f) {
    f("args", args);
  }
};

// The strings in fields are the JSON names the page uses; renaming one changes the command's
// interface. The size is taken as sent and goes into the copied item.
struct EnqueueRenameArgs {
  Uuid profile_id;
  std::string bucket;
  std::string key;
  std::uint64_t size = 0;
  std::string new_name;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("key", key);
    f("size", size);
    f("newName", new_name);
  }
};

struct EnqueueDeleteArgs {
  Uuid profile_id;
  std::string bucket;
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
  std::string confirmed_bucket;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("keys", keys);
    f("prefixes", prefixes);
    f("confirmedBucket", confirmed_bucket);
  }
};

}  // namespace

// Each answers the id of its batch (of the delete job for enqueue_delete).
void register_transfer_copy_commands(CommandTable& table) {
  // The arguments arrive by non-const reference here, so that the item list can be moved into the
  // request and not copied.
  table.add<EnqueueCopyArgs>("enqueue_copy", "uuid", [](AppState& state, EnqueueCopyArgs& a) -> CommandOutcome {
    const Uuid batch = TRY(enqueue_copy(state, std::move(a.args)));
    return json_answer(Json(batch.to_string()));
  });
  table.add<EnqueueRenameArgs>("enqueue_rename", "uuid",
                               [](AppState& state, const EnqueueRenameArgs& a) -> CommandOutcome {
    const Uuid batch = TRY(enqueue_rename(state, a.profile_id, a.bucket, a.key, a.size, a.new_name));
    return json_answer(Json(batch.to_string()));
  });
  table.add<EnqueueDeleteArgs>("enqueue_delete", "uuid",
                               [](AppState& state, const EnqueueDeleteArgs& a) -> CommandOutcome {
    const Uuid id = TRY(enqueue_delete(state, a.profile_id, a.bucket, a.keys, a.prefixes, a.confirmed_bucket));
    return json_answer(Json(id.to_string()));
  });
}

}  // namespace ostrel::commands
