// A Dialogs implementation for headless tests: answers are queued in advance and every call is
// recorded.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dialogs.hpp"

namespace ostrel::testing {

using commands::DialogFilter;
using commands::Dialogs;

using core::Result;

class ScriptedDialogs final : public Dialogs {
 public:
  struct Call {
    std::string kind;  // "folders", "paths", "save", "confirm"
    std::string title;
  };

  // Queued answers, taken in order; an empty queue answers as a cancelled dialog.
  void push_paths(Result<std::vector<std::filesystem::path>> answer);
  void push_save(Result<std::optional<std::filesystem::path>> answer);
  void push_confirm(bool answer);

  Result<std::vector<std::filesystem::path>> pick_folders(const std::string& title, bool multiple) override;
  Result<std::vector<std::filesystem::path>> pick_paths(const std::string& title,
                                                        const std::vector<DialogFilter>& filters) override;
  Result<std::optional<std::filesystem::path>> save_file(const std::string& title, const std::string& suggested_name,
                                                         const DialogFilter& filter) override;
  bool confirm(const std::string& title, const std::string& message, const std::string& confirm_label,
               const std::string& cancel_label) override;

  std::vector<Call> calls() const;

 private:
  mutable std::mutex m_;
  std::deque<Result<std::vector<std::filesystem::path>>> paths_;
  std::deque<Result<std::optional<std::filesystem::path>>> saves_;
  std::deque<bool> confirms_;
  std::vector<Call> calls_;
};

}  // namespace ostrel::testing
