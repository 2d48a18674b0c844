// Every command the program registers (the automation-only ones aside).
#pragma once

#include "commands/dispatch.hpp"

namespace ostrel::commands {

void register_program_commands(CommandTable& table);

}  // namespace ostrel::commands
