// The connection-test command: test_connection for a stored profile, a stored profile with unsaved
// edits, or a new profile, optionally with keys typed into the editor.
#pragma once

#include <optional>
#include <string>

#include "aws/connection.hpp"
#include "commands/dispatch.hpp"
#include "model/secret_material.hpp"
#include "profiles/input.hpp"

namespace ostrel::commands {

using profiles::ProfileInput;

using model::SecretMaterial;

using core::Result;

struct AppState;

// The single argument `args`; every member optional, null counts as absent, others ignored.
struct TestConnectionArgs {
  std::optional<Uuid> profileId;
  std::optional<ProfileInput> input;
  std::optional<SecretMaterial> credentials;
  std::optional<std::string> bucket;
};

}  // namespace ostrel::commands

namespace ostrel {

template <>
struct JsonCodec<commands::TestConnectionArgs> {
  static std::expected<commands::TestConnectionArgs, std::string> read(const Json& v);
};
template <>
struct JsonShape<commands::TestConnectionArgs> {
  static Json shape();
};

}  // namespace ostrel

namespace ostrel::commands {

// Assembles the profile and keys, then runs the test. `environment`: what the AWS resolver reads.
Result<aws::ConnectionTestResult> test_connection(AppState& state, TestConnectionArgs args,
                                             std::optional<awsconfig::Environment> environment = std::nullopt);

void register_connection_commands(CommandTable& table);

}  // namespace ostrel::commands
