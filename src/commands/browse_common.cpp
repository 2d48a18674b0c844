/*
 * Gives the command bodies an S3 handle for a profile, with or without a bucket, by asking the
 * registry held in the application state, and reports a state without a registry as an error
 * rather than dereferencing null.
 */
#include "commands/browse_common.hpp"

#include "aws/errors.hpp"

namespace ostrel::commands {

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

using aws::ClientRegistry;
using aws::is_credential_rejection;
using aws::S3Handle;


Result<ClientRegistry*> client_registry(AppState& state) {
  if (!state.clients) return fail(new_app_error(ErrorCode::Internal, "The storage client registry is not available."));
  // The state keeps ownership; callers only borrow the pointer.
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
  // An error of another kind leaves the cached clients alone.
  if (is_credential_rejection(error) && state.clients) state.clients->invalidate_client(profile_id);
}

}  // namespace ostrel::commands
