// The application-service commands' shell operations over the desktop shell: exit through the
// run loop, restart by the program's path, and the secret-keeping clipboard.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "commands/app.hpp"

namespace ostrel {

using commands::AppControl;

using core::Status;

namespace shell {
class App;
}

class DesktopControl final : public AppControl {
 public:
  // `app` may be null (no run loop: exit does nothing); `program` is started again by restart.
  DesktopControl(shell::App* app, std::filesystem::path program, std::vector<std::string> args)
      : app_(app), program_(std::move(program)), args_(std::move(args)) {}
  void exit(int code) override;
  Status restart() override;
  std::expected<void, std::string> write_clipboard(const SecretString& text) override;
  std::expected<SecretString, std::string> read_clipboard() override;

 private:
  shell::App* app_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

}  // namespace ostrel
