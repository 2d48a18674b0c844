// A temporary folder of a test's own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel::testing {

// A new empty folder "<prefix>.XXXXXX" under the system's temporary folder (mkdtemp); throws when
// none can be made. The caller removes it.
inline std::filesystem::path make_temp_dir(std::string_view prefix = "ostrel-store") {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::path(tmpl);
}

}  // namespace ostrel::testing
