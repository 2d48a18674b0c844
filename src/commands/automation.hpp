// Commands that exist only when the program runs with --automation (end-to-end runs): they
// drive the back end's own event and channel paths on request, so a journey can check what the
// page receives through them.
#pragma once

#include <string_view>

namespace ostrel::commands {

class CommandTable;

// The event that `automation_probe` emits.
inline constexpr std::string_view kAutomationProbeEvent = "ostrel://automation-probe";

// automation_probe {payload: text, messages: [text], onMessage: channel} -> null.
// Emits kAutomationProbeEvent with `payload`, then sends each of `messages` on `onMessage`, in
// order, and closes it.
void register_automation_commands(CommandTable& table);

}  // namespace ostrel::commands
