/*
 * Plays back dialog answers that a test queued beforehand, so code that asks the user runs without
 * a screen. The push methods fill three queues; each dialog method logs its kind and title, then
 * takes the front answer of its queue. One mutex guards the queues and the log, so the test and
 * the code it drives may be on different threads.
 */
#include "support/scripted_dialogs.hpp"

namespace ostrel::testing {

using commands::DialogFilter;

using core::Result;

void ScriptedDialogs::push_paths(Result<std::vector<std::filesystem::path>> answer) {
  std::lock_guard lock(m_);
  paths_.push_back(std::move(answer));
}
void ScriptedDialogs::push_save(Result<std::optional<std::filesystem::path>> answer) {
  std::lock_guard lock(m_);
  saves_.push_back(std::move(answer));
}
void ScriptedDialogs::push_confirm(bool answer) {
  std::lock_guard lock(m_);
  confirms_.push_back(answer);
}

Result<std::vector<std::filesystem::path>> ScriptedDialogs::pick_folders(const std::string& title, bool) {
  std::lock_guard lock(m_);
  // Logged before the queue is looked at, so a call that finds no answer still shows up in
  // calls().
  calls_.push_back({"folders", title});
  if (paths_.empty()) return std::vector<std::filesystem::path>{};
  // Moved out first, because pop_front destroys the element.
  auto a = std::move(paths_.front());
  paths_.pop_front();
  return a;
}

// Draws on the same queue as pick_folders: a test that triggers both must push the answers in the
// order the dialogs will open.
Result<std::vector<std::filesystem::path>> ScriptedDialogs::pick_paths(const std::string& title,
                                                                       const std::vector<DialogFilter>&) {
  std::lock_guard lock(m_);
  calls_.push_back({"paths", title});
  if (paths_.empty()) return std::vector<std::filesystem::path>{};
  auto a = std::move(paths_.front());
  paths_.pop_front();
  return a;
}

Result<std::optional<std::filesystem::path>> ScriptedDialogs::save_file(const std::string& title, const std::string&,
                                                                        const DialogFilter&) {
  std::lock_guard lock(m_);
  calls_.push_back({"save", title});
  if (saves_.empty()) return std::optional<std::filesystem::path>{};
  auto a = std::move(saves_.front());
  saves_.pop_front();
  return a;
}

bool ScriptedDialogs::confirm(const std::string& title, const std::string&, const std::string&, const std::string&) {
  std::lock_guard lock(m_);
  calls_.push_back({"confirm", title});
  if (confirms_.empty()) return false;
  bool a = confirms_.front();
  confirms_.pop_front();
  return a;
}

// Returns a copy made under the lock, which the caller can walk while further dialogs are being
// logged.
std::vector<ScriptedDialogs::Call> ScriptedDialogs::calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

}  // namespace ostrel::testing
