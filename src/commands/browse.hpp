// The bucket and object browsing commands.
#pragma once

namespace ostrel::commands {

class CommandTable;

// list_buckets, create_bucket, delete_bucket, bucket_info, bucket_versioning,
// list_multipart_uploads, abort_multipart_upload, list_objects, head_object,
// update_object_metadata, create_folder, summarize_prefixes, cancel_scan, presign_url,
// preview_object, preview_image, cancel_image_preview, open_object, search_objects, cancel_search,
// list_locations, add_favorite, remove_favorite, record_visit.
void register_browse_commands(CommandTable& table);

}  // namespace ostrel::commands
