#include "commands/browse_common.hpp"

#include <algorithm>

#include "aws/errors.hpp"
#include "core/logging.hpp"
#include "platform/base/utf8.hpp"

namespace ostrel::commands {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::log_warn;
using core::new_app_error;
using core::Result;

using aws::ClientRegistry;
using aws::is_credential_rejection;
using aws::S3Handle;


Result<ClientRegistry*> client_registry(AppState& state) {
  if (!state.clients) return fail(new_app_error(ErrorCode::Internal, "The storage client registry is not available."));
  return state.clients.get();
}

Result<S3Handle> handle_for_bucket(AppState& state, const Uuid& profile_id, const std::string& bucket) {
  ClientRegistry* reg = TRY(client_registry(state));
  return reg->get_client(profile_id, bucket);
}

Result<S3Handle> handle_for_profile(AppState& state, const Uuid& profile_id) {
  ClientRegistry* reg = TRY(client_registry(state));
  return reg->base_client(profile_id);
}

void drop_clients_after_rejection(AppState& state, const Uuid& profile_id, const AppError& error) {
  if (is_credential_rejection(error) && state.clients) state.clients->invalidate_client(profile_id);
}

std::size_t leave_out_non_utf8_keys(s3::ListObjectsV2Response& page) {
  const std::size_t before = page.common_prefixes.size() + page.contents.size();
  std::erase_if(page.common_prefixes, [](const std::string& folder) { return !utf8_valid(folder); });
  std::erase_if(page.contents, [](const s3::ObjectSummary& o) { return o.key && !utf8_valid(*o.key); });
  return before - page.common_prefixes.size() - page.contents.size();
}

void log_left_out_keys(std::size_t count, const std::string& bucket) {
  if (count == 0) return;
  log_warn("ostrel_lib::commands::browse", "listed keys that are not valid UTF-8 were left out",
           {{"count", std::to_string(count)}, {"bucket", bucket}});
}

}  // namespace ostrel::commands
