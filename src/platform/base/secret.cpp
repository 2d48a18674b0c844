#include "platform/base/secret.hpp"

#include <sodium.h>

namespace ostrel {

void secure_zero(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

}  // namespace ostrel
