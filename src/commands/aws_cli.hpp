// IPC commands of the AWS CLI import dialog: discover_aws_cli_profiles and
// import_aws_cli_profiles. Reading the user's files runs on the blocking pool.
#pragma once

#include <vector>

#include "commands/dispatch.hpp"
#include "core/error.hpp"
#include "profiles/aws_cli.hpp"
#include "profiles/aws_cli_import.hpp"

namespace ostrel::commands {

using profiles::CliDiscovery;
using profiles::CliImportItem;

using model::Profile;

using core::Result;

Result<CliDiscovery> discover_aws_cli_profiles(AppState& state);
Result<std::vector<Profile>> import_aws_cli_profiles(AppState& state, const std::vector<CliImportItem>& items);

void register_aws_cli_commands(CommandTable& table);

}  // namespace ostrel::commands
