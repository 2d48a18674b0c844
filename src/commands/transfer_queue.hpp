// The commands with which the page reads and steers the transfer queue: list_transfers,
// transfer_summary, ack_transfer_event (the page took in the transfer event of that seq, or,
// without one, starts listening afresh), cancel_transfer, cancel_batch, cancel_all_transfers, retry_transfer,
// retry_failed_transfers, clear_transfers and reveal_transfer.
#pragma once

#include <memory>

#include "commands/dispatch.hpp"
#include "core/error.hpp"
#include "platform/base/uuid.hpp"

namespace ostrel::transfers {
class TransferManager;
}  // namespace ostrel::transfers

namespace ostrel::commands {

using core::Result;
using core::Status;

// The running manager of the state; internal "Transfers are not available." when none is.
Result<std::shared_ptr<transfers::TransferManager>> transfer_manager_of(AppState& state);

// Shows a completed download's file selected in the desktop file manager.
Status reveal_transfer(AppState& state, const Uuid& id);

void register_transfer_queue_commands(CommandTable& table);

}  // namespace ostrel::commands
