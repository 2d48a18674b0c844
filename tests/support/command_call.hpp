// One command body run the way the dispatcher runs it, on the calling thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "commands/dispatch.hpp"

namespace ostrel::testing {

// Runs `name` of `table` with `args` as the request's arguments (the body sees this very object:
// what it wipes is wiped here). A name the table lacks fails the test and answers an internal
// failure.
inline commands::CommandOutcome call_command(const commands::CommandTable& table, commands::AppState& state,
                                             const std::string& name, const Json& args) {
  const commands::CommandFn* fn = table.find(name);
  if (fn == nullptr) {
    ADD_FAILURE() << "no command " << name;
    return std::unexpected(core::new_app_error(core::ErrorCode::Internal, "no command " + name));
  }
  commands::Args a(name, args);
  return (*fn)(state, a);
}

}  // namespace ostrel::testing
