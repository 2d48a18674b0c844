// Whether the tests can use the real Secret Service (scripts/with-services.sh starts one on a
// private session bus): a session bus address is set and the keyring store connects to it.
#pragma once

#include <cstdlib>

#include "credentials/keyring.hpp"

namespace ostrel::testing {

inline bool have_secret_service() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a != nullptr && *a != '\0' && credentials::init_credential_store().has_value();
}

}  // namespace ostrel::testing
