// The real Secret Service in tests (scripts/with-services.sh starts one on a private session bus):
// whether it can be used, and a store over it that holds a command inside a keyring write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "credentials/keyring.hpp"

namespace ostrel::testing {

inline bool have_secret_service() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a != nullptr && *a != '\0' && credentials::init_credential_store().has_value();
}

// The real Secret Service behind a gate: the first write after hold_next_write() returns only
// when release() is called, so a second command can be started while the first one waits in
// the keyring.
class GatedKeyring final : public credentials::CredentialStore {
 public:
  core::Result<std::optional<model::SecretMaterial>> read(std::string_view id) override { return real.read(id); }
  core::Status write(std::string_view id, const model::SecretMaterial& keys) override {
    core::Status done = real.write(id, keys);
    std::unique_lock lock(m_);
    if (hold_) {
      hold_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return done;
  }
  core::Status remove(std::string_view id) override { return real.remove(id); }
  std::string display_name() const override { return real.display_name(); }

  void hold_next_write() {
    std::lock_guard lock(m_);
    hold_ = true;
  }
  bool wait_held() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

  credentials::KeyringStore real;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false, held_ = false, released_ = false;
};

}  // namespace ostrel::testing
