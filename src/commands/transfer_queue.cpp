#include "commands/transfer_queue.hpp"

#include <algorithm>
#include <filesystem>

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

constexpr std::uint64_t kDefaultListLimit = 500;
constexpr std::uint64_t kMaxListLimit = 5000;

Json views_json(const std::vector<TransferView>& views) {
  Json out = Json::array();
  for (const auto& v : views) out.push_back(json_write(v));
  return out;
}

}  // namespace

Result<std::shared_ptr<TransferManager>> transfer_manager_of(AppState& state) {
  auto m = std::dynamic_pointer_cast<TransferManager>(state.transfers);
  if (!m) return fail(transfers_unavailable_error());
  return m;
}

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
  if (!file.has_filename() || file.parent_path().empty()) {
    return fail(new_app_error(ErrorCode::InvalidInput, "Invalid path."));
  }
  if (!state.grants) return fail(transfers_unavailable_error());
  const std::filesystem::path folder = TRY(state.grants->check_download_path(file.parent_path()));
  const std::string shown = (folder / file.filename()).string();
  Status st = state.shell ? state.shell->show_in_folder(shown) : show_file_in_folder(shown);
  if (!st) return fail(new_app_error(ErrorCode::Internal, "Could not show the file: " + st.error().message));
  return {};
}

void register_transfer_queue_commands(CommandTable& table) {
  table.add("list_transfers", [](AppState& state, const Args& args) -> CommandOutcome {
    const auto statuses = TRY(args.optional<std::vector<TransferStatus>>("statuses"));
    const auto offset = TRY(args.optional<std::uint64_t>("offset"));
    const auto limit = TRY(args.optional<std::uint64_t>("limit"));
    auto m = TRY(transfer_manager_of(state));
    const std::uint64_t take = limit ? std::min(*limit, kMaxListLimit) : kDefaultListLimit;
    return json_answer(views_json(m->list_views(statuses, offset.value_or(0), take)));
  });
  table.add("transfer_summary", [](AppState& state, const Args&) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    return json_answer(json_write(m->summary()));
  });
  table.add("ack_transfer_event", [](AppState& state, const Args& args) -> CommandOutcome {
    const auto seq = TRY(args.optional<std::uint64_t>("seq"));
    auto m = TRY(transfer_manager_of(state));
    m->ack_event(seq);
    return null_answer();
  });
  table.add("cancel_transfer", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid id = TRY(args.required<Uuid>("id"));
    auto m = TRY(transfer_manager_of(state));
    TRY_VOID(m->cancel_one(id));
    return null_answer();
  });
  table.add("cancel_batch", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid batch = TRY(args.required<Uuid>("batchId"));
    auto m = TRY(transfer_manager_of(state));
    m->cancel_batch(batch);
    return null_answer();
  });
  table.add("cancel_all_transfers", [](AppState& state, const Args&) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    m->cancel_all();
    return null_answer();
  });
  table.add("retry_transfer", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid id = TRY(args.required<Uuid>("id"));
    auto m = TRY(transfer_manager_of(state));
    TRY_VOID(m->retry_one(id));
    return null_answer();
  });
  table.add("retry_failed_transfers", [](AppState& state, const Args&) -> CommandOutcome {
    auto m = TRY(transfer_manager_of(state));
    return json_answer(Json(m->retry_failed()));
  });
  table.add("clear_transfers", [](AppState& state, const Args& args) -> CommandOutcome {
    const bool include_failed = TRY(args.required<bool>("includeFailed"));
    auto m = TRY(transfer_manager_of(state));
    m->clear_finished(include_failed);
    return null_answer();
  });
  table.add("reveal_transfer", [](AppState& state, const Args& args) -> CommandOutcome {
    const Uuid id = TRY(args.required<Uuid>("id"));
    TRY_VOID(reveal_transfer(state, id));
    return null_answer();
  });
}

}  // namespace ostrel::commands
