#include "commands/automation.hpp"

#include <memory>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/shell_services.hpp"
#include "commands/state.hpp"

namespace ostrel::commands {

using core::ErrorCode;
using core::new_app_error;

void register_automation_commands(CommandTable& table) {
  table.add("automation_probe", [](AppState& state, const Args& args) -> CommandOutcome {
    const std::string payload = TRY(args.required<std::string>("payload"));
    const auto messages = TRY(args.required<std::vector<std::string>>("messages"));
    std::shared_ptr<Channel> channel = TRY(args.channel("onMessage"));
    if (!state.shell) return std::unexpected(new_app_error(ErrorCode::Internal, "The window is not available."));
    state.shell->emit(kAutomationProbeEvent, Json(payload));
    for (const auto& m : messages) channel->send(Json(m));
    channel->close();
    return null_answer();
  });
}

}  // namespace ostrel::commands
