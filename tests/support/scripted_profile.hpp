// A connection profile for the scripted server: path-style, plain HTTP allowed, static keys and
// one attempt per request, so that each scripted answer is the one the command sees.
#pragma once

#include <string>

#include "model/profile_records.hpp"
#include "platform/base/uuid.hpp"

namespace ostrel::testing {

inline model::Profile scripted_profile(const std::string& endpoint) {
  model::Profile p;
  p.id = Uuid::new_v4();
  p.name = "p";
  p.endpoint = endpoint;
  p.path_style = true;
  p.options.max_attempts = 1;
  p.options.allow_insecure_http = true;
  p.auth.kind = model::AuthConfig::Static{};
  return p;
}

}  // namespace ostrel::testing
