// Start-up of the program: logging, environment, the shell with its hooks, the setup hook and
// the run loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/shell/shell.hpp"

namespace ostrel {

namespace commands {
struct AppState;
class CommandTable;
}

// The fixed start-up record of the shell. `automation` comes from the explicit --automation flag.
shell::ShellConfig build_context(bool automation);

// The keyring service under which every profile's entry is kept: "com.quarvel.ostrel".
std::string credential_service_name();

// The 32 x 32 RGBA window icon (4096 bytes).
std::vector<unsigned char> window_icon_rgba();

// The program's commands; the automation-only ones are in the table only when `automation`.
const commands::CommandTable& program_commands(bool automation);

// The whole start-up; answers the process's exit status.
int run(int argc, char** argv);

// The setup hook: builds and registers AppState; an error text stops start-up.
std::optional<std::string> setup_app(shell::App& app);

// The answers of the page's first-screen commands (by command name), made from STATE; a command
// that fails is left out.
Json first_screen_answers(commands::AppState& state);

// The state registered by setup_app (null before it).
std::shared_ptr<commands::AppState> registered_state();

// Quit guards: true holds back the close or the exit and tells the page.
bool hold_close(shell::App& app, commands::AppState& state);
bool hold_exit(shell::App& app, commands::AppState& state, std::optional<int> code);
// Ends the program as a confirmed quit with transfers does, once, off the main loop; true.
bool end_orderly(std::shared_ptr<commands::AppState> state);

// The "ostrel://drag" payload for a shell drag event; dropped paths are granted.
Json drag_event_payload(const shell::DragInfo& info, commands::AppState& state);

}  // namespace ostrel
