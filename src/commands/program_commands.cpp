/*
 * Fills one command table by calling the registration functions of the command groups in turn. A
 * group becomes part of the program's table through its call here, so a new one needs both its
 * header in the list below and its call in the function.
 */
#include "commands/program_commands.hpp"

#include "commands/app.hpp"
#include "commands/aws_cli.hpp"
#include "commands/browse.hpp"
#include "commands/connection.hpp"
#include "commands/import_export.hpp"
#include "commands/profiles.hpp"
#include "commands/settings.hpp"
#include "commands/transfer_conflicts.hpp"
#include "commands/transfer_copies.hpp"
#include "commands/transfer_downloads.hpp"
#include "commands/transfer_queue.hpp"
#include "commands/transfer_uploads.hpp"

namespace ostrel::commands {

void register_program_commands(CommandTable& t) {
  register_settings_commands(t);
  register_profile_commands(t);
  register_aws_cli_commands(t);
  register_connection_commands(t);
  register_browse_commands(t);
  register_import_export_commands(t);
  register_app_commands(t);
  register_transfer_queue_commands(t);
  register_transfer_upload_commands(t);
  register_transfer_conflict_commands(t);
  register_transfer_download_commands(t);
  register_transfer_copy_commands(t);
}

}  // namespace ostrel::commands
