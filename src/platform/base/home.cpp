/*
 * Finds the home folder from the environment or the password database.
 */
#include "platform/base/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ostrel {

std::filesystem::path home_folder() {
  // An empty HOME counts as unset and falls through to the lookup.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return {};
}

}  // namespace ostrel
