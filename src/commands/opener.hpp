// Starts the desktop's default-application launcher for a local file.
#pragma once

#include <string>

#include "core/error.hpp"

namespace ostrel {

// Starts `xdg-open <absolute path>` as a detached process, without a shell (the path is one argv
// element). Does not wait for the application; fails only when no launcher could be started, with
// the reason as the error's message text.
Status launch_default_application(const std::string& absolute_path);

// Starts `xdg-open <https address>` the same way, for a web page in the default browser.
Status launch_default_browser(const std::string& https_url);

}  // namespace ostrel
