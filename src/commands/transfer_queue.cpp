/*
 * Binds the page's transfer commands to the TransferManager held in the application state. Each
 * handler first asks transfer_manager_of for the manager, directly or through reveal_transfer, so
 * without one it answers an error before anything is touched. The manager does the work, and the
 * handler turns the result into JSON or null. Revealing goes further than the rest: it checks the
 * record, then takes the folder through the download grants before the desktop is given a path.
 */
#include "commands/transfer_queue.hpp"

#include <algorithm>
#include <filesystem>

#include "commands/common_args.hpp"
#include "commands/opener.hpp"
#include "commands/shell_services.hpp"
#include "security/grants.hpp"
#include "commands/state.hpp"
#include "transfers/manager.hpp"

namespace ostrel::commands {

using transfers::transfer_gone_error;
using transfers::TransferKind;
using transfers::TransferManager;
using transfers::transfers_unavailable_error;
using transfers::TransferStatus;
using transfers::TransferView;

using core::new_app_error;
using core::ErrorCode;
using core::fail;
using core::Result;
using core::Status;

namespace {

// Applied when the page sends no limit; it lies below the cap, so it needs no clamping.
constexpr std::uint64_t kDefaultListLimit = 500;
// A larger request is cut to this without an error, while a limit of 0 stays 0.
constexpr std::uint64_t kMaxListLimit = 5000;

// The array is made up front, so an empty list answers [] and not null.
Json views_json(const std::vector<TransferView>& views) {
  Json out = Json::array();
  for (const auto& v : views) out.push_back(json_write(v));
  return out;
}

}  // namespace

// The cast yields null both for an empty pointer and for an object of another class, and both give
// the same error. The shared_ptr handed back keeps the manager alive while a caller works with it.
Result<std::shared_ptr<TransferManager>> transfer_manager_of(AppState& state) {
  auto m = std::dynamic_pointer_cast<TransferManager>(state.transfers);
  if (!m) return fail(transfers_unavailable_error());
  return m;
}

// The refusals come in a fixed order: no manager, unknown id, not a completed download, unusable
// path, no grants, folder refused. The desktop is called only after all of them have passed.
Status reveal_transfer(AppState& state, const Uuid& id) {
  auto manager = TRY(transfer_manager_of(state));
  auto found = manager->find(id);
  if (!found) return fail(transfer_gone_error());
  const TransferView& v = found->view;
  if (v.kind != TransferKind::Download || v.status != TransferStatus::Completed) {
    return fail(new_app_error(ErrorCode::InvalidInput, "Only completed downloads can be shown."));
  }
  // The file the download really wrote: a download saved under a free name handed that path back.
  const std::filesystem::path file = found->final_path ? *found->final_path : std::filesystem::path(v.destination);
  // The parent goes to the grants and the name is joined on afterwards, so both must exist:
  // "report.txt" has no parent, and "/data/" has no file name.
  if (!file.has_filename() || file.parent_path().empty()) {
    return fail(new_app_error(ErrorCode::InvalidInput, "Invalid path."));
  }
  if (!state.grants) return fail(transfers_unavailable_error());
  // The path shown is built from the folder this check returns, not from the recorded parent.
  const std::filesystem::path folder = TRY(state.grants->check_download_path(file.parent_path()));
  const std::string shown = (folder / file.filename()).string();
  // A shell held in the state takes precedence over the direct call.
  Status st = state.shell ? state.shell->show_in_folder(shown) : show_file_in_folder(shown);
  // Whatever code the failure carried, the page gets Internal, which new_app_error marks as not
  // retryable; only the message is carried over.
  if (!st) return fail(new_app_error(ErrorCode::Internal, "Could not show the file: " + st.error().message));
  return {};
}

namespace {

// Absent statuses are handed to the manager as absent; an absent offset becomes 0.
struct ListTransfersArgs {
  std::optional<std::vector<TransferStatus>> statuses;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  template <class F>
  void fields(F& f) {
    f("statuses", statuses);
    f("offset", offset);
    f("limit", limit);
  }
};

// An absent seq has a meaning of its own, so it reaches ack_event as an empty optional and is not
// replaced by 0.
struct AckTransferEventArgs {
  std::optional<std::uint64_t> seq;
  template <class F>
  void fields(F& f) {
    f("seq", seq);
  }
};

// cancel_transfer, retry_transfer and reveal_transfer.
struct CancelBatchArgs {
  Uuid batch_id;
  template <class F>
  void fields(F& f) {
    f("batchId", batch_id);
  }
};

struct ClearTransfersArgs {
  bool include_failed = false;
  template <class F>
  void fields(F& f) {
    f("includeFailed", include_failed);
  }
};

}  // namespace

// The shape given with each command must match what its handler answers, since the command schema
// is printed from it.
void register_transfer_queue_commands(CommandTable& table) {
  table.add<ListTransfersArgs>("list_transfers", shape::array(json_shape<TransferView>()),
                               [](AppState& state, const ListTransfersArgs& a) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    // Limit 20 takes 20, 9000 takes 5000, none takes 500.
    const std::uint64_t take = a.limit ? std::min(*a.limit, kMaxListLimit) : kDefaultListLimit;
    return json_answer(views_json(m->list_views(a.statuses, a.offset.value_or(0), take)));
  });
  table.add("transfer_summary", json_shape<transfers::TransferSummary>(), [](AppState& state) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    return json_answer(json_write(m->summary()));
  });
  table.add<AckTransferEventArgs>("ack_transfer_event", "null",
                                  [](AppState& state, const AckTransferEventArgs& a) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    m->ack_event(a.seq);
    return null_answer();
  });
  table.add<IdArgs>("cancel_transfer", "null", [](AppState& state, const IdArgs& a) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    // A failure of cancel_one becomes the command's answer; the batch and cancel-all handlers
    // below have no such check and answer null once the manager has been called.
    TRY_VOID(m->cancel_one(a.id));
    return null_answer();
  });
  table.add<CancelBatchArgs>("cancel_batch", "null", [](AppState& state, const CancelBatchArgs& a) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    m->cancel_batch(a.batch_id);
    return null_answer();
  });
  table.add("cancel_all_transfers", "null", [](AppState& state) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    m->cancel_all();
    return null_answer();
  });
  table.add<IdArgs>("retry_transfer", "null", [](AppState& state, const IdArgs& a) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    TRY_VOID(m->retry_one(a.id));
    return null_answer();
  });
  table.add("retry_failed_transfers", "integer", [](AppState& state) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    // The value returned by retry_failed is itself the answer, as the declared "integer" requires.
    return json_answer(Json(m->retry_failed()));
  });
  table.add<ClearTransfersArgs>("clear_transfers", "null",
                                [](AppState& state, const ClearTransfersArgs& a) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    m->clear_finished(a.include_failed);
    return null_answer();
  });
  table.add<IdArgs>("reveal_transfer", "null", [](AppState& state, const IdArgs& a) -> CommandOutcome {
    TRY_VOID(reveal_transfer(state, a.id));
    return null_answer();
  });
}

}  // namespace ostrel::commands
