// CredentialStore: where the access keys of a profile are kept, addressed by the profile id
// (hyphenated lower-case UUID text). Operations are synchronous and may be called from any task;
// implementations take no lock of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "model/secret_material.hpp"

namespace ostrel::credentials {

using model::SecretMaterial;

using core::Result;
using core::Status;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored keys, or none when nothing is stored (no error). The caller owns the answer.
  virtual Result<std::optional<SecretMaterial>> read(std::string_view profile_id) = 0;
  // Stores the keys, replacing what was stored. The keys stay with the caller.
  virtual Status write(std::string_view profile_id, const SecretMaterial& keys) = 0;
  // Removes what is stored for the profile; succeeds when nothing was stored.
  virtual Status remove(std::string_view profile_id) = 0;
  // Name of the store shown in the connection list.
  virtual std::string display_name() const = 0;
};

}  // namespace ostrel::credentials
