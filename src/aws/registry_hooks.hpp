// What the profile commands ask of the S3 client registry: drop a profile's cached clients after
// it was saved or deleted, and list the profiles with a loaded configuration. The default hooks do
// nothing (no registry); the program installs hooks over its ClientRegistry at start-up.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/uuid.hpp"

namespace ostrel::aws {

class ClientRegistryHooks {
 public:
  virtual ~ClientRegistryHooks() = default;
  virtual void invalidate_client(const Uuid& profile_id) = 0;
  virtual std::vector<Uuid> active_profile_ids() = 0;
};

class NoClientRegistryHooks final : public ClientRegistryHooks {
 public:
  void invalidate_client(const Uuid&) override {}
  std::vector<Uuid> active_profile_ids() override { return {}; }
};

namespace registry_hooks_detail {
inline std::mutex& mutex() {
  static std::mutex m;
  return m;
}
inline std::shared_ptr<ClientRegistryHooks>& slot() {
  static std::shared_ptr<ClientRegistryHooks> hooks = std::make_shared<NoClientRegistryHooks>();
  return hooks;
}
}  // namespace registry_hooks_detail

// The hooks in use (never null).
inline std::shared_ptr<ClientRegistryHooks> client_registry_hooks() {
  std::lock_guard lock(registry_hooks_detail::mutex());
  return registry_hooks_detail::slot();
}
// Installs hooks; null restores the empty ones.
inline void set_client_registry_hooks(std::shared_ptr<ClientRegistryHooks> hooks) {
  std::lock_guard lock(registry_hooks_detail::mutex());
  registry_hooks_detail::slot() =
      hooks ? std::move(hooks) : std::make_shared<NoClientRegistryHooks>();
}

}  // namespace ostrel::aws
