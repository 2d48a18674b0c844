// What commands and background parts ask of the desktop shell, behind an interface so that they
// run headless in tests. The GTK implementation lives in the program's start-up code.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace ostrel {

class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Applies "dark", "light" or "system" to the main window.
  virtual void apply_theme(std::string_view theme) = 0;
  // Emits an event ("ostrel://transfers", ...) with a JSON payload to the page.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace ostrel
