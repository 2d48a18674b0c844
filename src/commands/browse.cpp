/*
 * Fills the command table with the browsing commands by passing it to eight registration
 * functions, one for each group; a new group needs its header included and its call added here.
 */
#include "commands/browse.hpp"

#include "commands/browse_buckets.hpp"
#include "commands/browse_locations.hpp"
#include "commands/browse_metadata.hpp"
#include "commands/browse_objects.hpp"
#include "commands/browse_open.hpp"
#include "commands/browse_presign.hpp"
#include "commands/browse_preview.hpp"
#include "commands/browse_search.hpp"

namespace ostrel::commands {

void register_browse_commands(CommandTable& table) {
  register_bucket_commands(table);
  register_object_commands(table);
  register_metadata_commands(table);
  register_search_commands(table);
  register_location_commands(table);
  register_presign_commands(table);
  register_preview_commands(table);
  register_open_commands(table);
}

}  // namespace ostrel::commands
