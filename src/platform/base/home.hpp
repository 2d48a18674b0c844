// The user's home folder.
#pragma once

#include <filesystem>

namespace ostrel {

// HOME when it is set and not empty, else the password database's home folder, else an empty path.
std::filesystem::path home_folder();

}  // namespace ostrel
