// One command body run the way the dispatcher runs it, on the calling thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "commands/dispatch.hpp"
#include "support/answer_shape.hpp"

namespace ostrel::testing {

// Runs `name` of `table` with `args` as the request's arguments (the body sees this very object:
// what it wipes is wiped here). A name the table lacks fails the test and answers an internal
// failure; an answer that does not fit the command's declared answer fails the test.
inline commands::CommandOutcome call_command(const commands::CommandTable& table, commands::AppState& state,
                                             const std::string& name, const Json& args) {
  const commands::CommandFn* fn = table.find(name);
  if (fn == nullptr) {
    ADD_FAILURE() << "no command " << name;
    return std::unexpected(core::new_app_error(core::ErrorCode::Internal, "no command " + name));
  }
  commands::Args a(name, args);
  commands::CommandOutcome outcome = (*fn)(state, a);
  if (const commands::CommandDeclaration* d = table.declaration(name); d != nullptr && outcome) {
    if (const auto* json = std::get_if<Json>(&*outcome)) {
      for (const auto& p : shape_problems(d->answer, *json)) ADD_FAILURE() << name << ": " << p;
    } else if (d->answer != "bytes") {
      ADD_FAILURE() << name << " answered raw bytes, declared " << d->answer.dump();
    }
  }
  return outcome;
}

}  // namespace ostrel::testing
