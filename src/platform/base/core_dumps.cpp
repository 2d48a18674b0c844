/*
 * Switches off core dumps for the running process and interprets the setting that keeps them.
 */
#include "platform/base/core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstring>

namespace ostrel {

bool core_dumps_requested(const char* value) noexcept { return value != nullptr && std::strcmp(value, "1") == 0; }

bool turn_off_core_dumps() noexcept {
  const struct rlimit none {0, 0};
  // Both steps run even if the first fails.
  const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
  const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limited && undumpable;
}

}  // namespace ostrel
