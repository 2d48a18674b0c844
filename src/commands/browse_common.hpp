// Small helpers shared by the browsing command bodies.
#pragma once

#include <cstddef>
#include <string>

#include "aws/client.hpp"
#include "aws/errors.hpp"
#include "commands/dispatch.hpp"
#include "core/error.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "commands/state.hpp"

namespace ostrel::commands {

using core::AppError;
using core::Result;
using core::Status;

// The client registry of the state; internal when it was not built.
Result<aws::ClientRegistry*> client_registry(AppState& state);
Result<aws::S3Handle> handle_for_bucket(AppState& state, const Uuid& profile_id, const std::string& bucket);
Result<aws::S3Handle> handle_for_profile(AppState& state, const Uuid& profile_id);

// The listings drop the profile's cached clients after the service rejected its credentials.
void drop_clients_after_rejection(AppState& state, const Uuid& profile_id, const AppError& error);

inline CommandOutcome outcome_of(Result<Json> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return json_answer(std::move(*r));
}
inline CommandOutcome outcome_of(Status r) {
  if (!r) return std::unexpected(std::move(r).error());
  return null_answer();
}

}  // namespace ostrel::commands
