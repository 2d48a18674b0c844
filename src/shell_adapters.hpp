// The GTK implementations of the commands' dialog and shell-service interfaces, and the bridge
// answer adapters, over the desktop shell.
#pragma once

#include <functional>

#include <memory>

#include "commands/dialogs.hpp"
#include "commands/dispatch.hpp"
#include "commands/shell_services.hpp"
#include "platform/shell/shell.hpp"

namespace ostrel {

using commands::ChannelFactory;
using commands::DialogFilter;
using commands::Dialogs;
using commands::Responder;
using commands::ShellServices;

using core::Result;
using core::Status;

class GtkDialogs final : public Dialogs {
 public:
  // `start_folder` names the folder a chooser opens in when none of its kind was accepted yet (the
  // download folder); empty: the home folder. Called on the dialog's worker thread.
  GtkDialogs(shell::App& app, std::function<std::filesystem::path()> start_folder)
      : app_(app), start_folder_(std::move(start_folder)) {}
  Result<std::vector<std::filesystem::path>> pick_folders(const std::string& title, bool multiple) override;
  Result<std::vector<std::filesystem::path>> pick_paths(const std::string& title,
                                                        const std::vector<DialogFilter>& filters) override;
  Result<std::optional<std::filesystem::path>> save_file(const std::string& title, const std::string& suggested_name,
                                                         const DialogFilter& filter) override;
  bool confirm(const std::string& title, const std::string& message, const std::string& confirm_label,
               const std::string& cancel_label) override;

 private:
  std::string start() const;
  shell::App& app_;
  std::function<std::filesystem::path()> start_folder_;
};

class GtkShellServices final : public ShellServices {
 public:
  explicit GtkShellServices(shell::App& app) : app_(app) {}
  void apply_theme(std::string_view theme) override;
  void emit(std::string_view event, const Json& payload) override;

 private:
  shell::App& app_;
};

// The shell's reply as the dispatcher's Responder.
std::shared_ptr<Responder> make_responder(std::shared_ptr<shell::Reply> reply);
// The shell's channel opener as the dispatcher's ChannelFactory.
ChannelFactory make_channel_factory(std::function<std::shared_ptr<shell::PageChannel>(const shell::Json&)> open);

}  // namespace ostrel
