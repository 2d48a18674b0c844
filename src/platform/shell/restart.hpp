// Restarting the program: the single-instance name on the session bus is released first, so the
// new process does not take the old one for a running instance and hand itself over to it.
#pragma once

#include <string>
#include <vector>

namespace ostrel::shell {

// Releases the single-instance hold, starts `program` with `args` (argv[1..], no shell) and ends
// this process with status 0 at once. Answers only when the new process could not be started,
// with the reason.
std::string restart_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace ostrel::shell
