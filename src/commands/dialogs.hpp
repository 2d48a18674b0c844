// Native dialogs, as the commands see them. The GTK implementation lives with the shell; tests use
// a scripted implementation. Every operation may be called from a runtime worker thread: it hands
// the dialog to the main thread and waits for the answer without holding any lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace ostrel::commands {

using core::AppError;
using core::Result;

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the leading dot
};

// What a native file dialog answers for one chosen item: a local path, or a URL.
struct DialogEntry {
  std::optional<std::filesystem::path> path;
  std::string url;
};

// A local path unchanged; a file URL without host (or with "localhost") as its decoded path;
// anything else (other hosts, other schemes, an embedded zero byte) is invalid_input
// "The selected item is not a local file.".
Result<std::filesystem::path> into_local_path(const DialogEntry& entry);
// Every entry in order, or the error of the first one that is not a local file.
Result<std::vector<std::filesystem::path>> into_local_paths(const std::vector<DialogEntry>& entries);

// internal "The dialog closed unexpectedly.": no dialog could be shown or it gave no answer.
AppError dialog_closed_error();

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Chosen folders in the dialog's order; empty when cancelled.
  virtual Result<std::vector<std::filesystem::path>> pick_folders(const std::string& title,
                                                                  bool multiple) = 0;
  // Chosen existing files (always several allowed); empty when cancelled.
  virtual Result<std::vector<std::filesystem::path>> pick_paths(
      const std::string& title, const std::vector<DialogFilter>& filters) = 0;
  // The chosen path; none when cancelled.
  virtual Result<std::optional<std::filesystem::path>> save_file(const std::string& title,
                                                                 const std::string& suggested_name,
                                                                 const DialogFilter& filter) = 0;
  // True when the user chose the confirm button. Never fails.
  virtual bool confirm(const std::string& title, const std::string& message,
                       const std::string& confirm_label, const std::string& cancel_label) = 0;
};

}  // namespace ostrel::commands
