// Starts the desktop's default-application launcher for a local file, or shows a file in the
// desktop's file manager.
#pragma once

#include <string>

#include "core/error.hpp"

namespace ostrel::commands {

using core::Status;

// Starts `xdg-open <absolute path>` as a detached process, without a shell (the path is one argv
// element). Does not wait for the application; fails only when no launcher could be started, with
// the reason as the error's message text.
Status launch_default_application(const std::string& absolute_path);

// Starts `xdg-open <https address>` the same way, for a web page in the default browser.
Status launch_default_browser(const std::string& https_url);
// Asks the file manager on the session bus (org.freedesktop.FileManager1 ShowItems) to show the
// file selected in its folder; when that fails, opens the folder with the default launcher
// (argv, no shell). The failure's message holds both reasons.
Status show_file_in_folder(const std::string& absolute_path);

}  // namespace ostrel::commands
