/*
 * Sends a caller's own text back to the page by both outgoing paths, first as a shell event and
 * then message by message on the channel, which is closed before the null answer is returned.
 */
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

namespace {

struct AutomationProbeArgs {
  std::string payload;
  std::vector<std::string> messages;
  std::shared_ptr<Channel> on_message;
  template <class F>
  void fields(F& f) {
    f("payload", payload);
    f("messages", messages);
    f("onMessage", on_message, "string");
  }
};

}  // namespace

void register_automation_commands(CommandTable& table) {
  table.add<AutomationProbeArgs>("automation_probe", "null",
                                 [](AppState& state, const AutomationProbeArgs& a) -> CommandOutcome {
    // Tested before anything is sent, so without a shell the caller gets this error alone and no
    // message on the channel.
    if (!state.shell) return std::unexpected(new_app_error(ErrorCode::Internal, "The window is not available."));
    state.shell->emit(kAutomationProbeEvent, Json(a.payload));
    for (const auto& m : a.messages) a.on_message->send(Json(m));
    a.on_message->close();
    return null_answer();
  });
}

}  // namespace ostrel::commands
