// What commands and background parts ask of the desktop shell, behind an interface so that they
// run headless in tests. The GTK implementation lives in the program's start-up code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/opener.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace ostrel::commands {

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;

class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Applies "dark", "light" or "system" to the main window.
  virtual void apply_theme(std::string_view theme) = 0;
  // Emits an event ("ostrel://transfers", ...) with a JSON payload to the page.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Opens a local file (absolute path) with the user's default application; does not wait for
  // it. The launcher is started without a shell. A failure's message describes why no launcher
  // could be started.
  virtual Status open_path(const std::string& absolute_path) { return launch_default_application(absolute_path); }
  // Shows a local file (absolute path) selected in the desktop's file manager; a failure's message
  // says why.
  virtual Status show_in_folder(const std::string& absolute_path) { return show_file_in_folder(absolute_path); }
};

}  // namespace ostrel::commands
