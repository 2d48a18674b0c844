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

// Puts back what a change replaced: the previous keys written again, or the entry removed when
// nothing was stored before. Best effort: the caller answers the failure that led here.
inline void put_back_keys(CredentialStore& store, std::string_view profile_id,
                          const std::optional<SecretMaterial>& previous) {
  if (previous) (void)store.write(profile_id, *previous);
  else (void)store.remove(profile_id);
}

}  // namespace ostrel::credentials
