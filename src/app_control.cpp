/*
 * Hands each application-service operation to the desktop shell and returns the clipboard results
 * as they come.
 */
#include "app_control.hpp"

#include "platform/shell/clipboard.hpp"
#include "platform/shell/restart.hpp"
#include "platform/shell/shell.hpp"

namespace ostrel {

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Status;

void DesktopControl::exit(int code) {
  if (app_) app_->exit(code);
}

Status DesktopControl::restart() {
  if (program_.empty()) return fail(new_app_error(ErrorCode::Internal, "The program's path is not known."));
  // Any return from this call counts as a failed restart, and the returned text becomes the error
  // message.
  std::string why = shell::restart_program(program_.string(), args_);
  return fail(new_app_error(ErrorCode::Internal, why));
}

std::expected<void, std::string> DesktopControl::write_clipboard(const SecretString& text) {
  return shell::write_clipboard_text(text);
}

std::expected<SecretString, std::string> DesktopControl::read_clipboard() { return shell::read_clipboard_text(); }

}  // namespace ostrel
