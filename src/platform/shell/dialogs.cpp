// The native dialogs: file and folder choosers, each opening in its folder, and confirmations;
// with automation and scripted dialogs, answers read from a file instead.
#include <glib.h>

#include "platform/base/home.hpp"
#include "platform/base/json_text.hpp"
#include "platform/shell/shell_impl.hpp"

namespace ostrel::shell {

namespace {

// What one open chooser owes its caller. Exactly one of `many` and `one` is set, by new_job_many
// or new_job_one; show_chooser adds `ended`. The job lives on the heap from the opening of the
// dialog until on_chooser_response deletes it.
struct ChooserJob {
  std::function<void(std::optional<std::vector<DialogEntry>>)> many;
  std::function<void(std::optional<DialogEntry>)> one;
  std::function<void(GtkFileChooser*, bool accepted)> ended;  // before the answer is delivered
};

// Both strings from GIO are ours to free. A file without a local path, such as one on a remote
// mount, keeps only its uri and leaves path unset.
DialogEntry entry_of(GFile* f) {
  DialogEntry e;
  gchar* uri = g_file_get_uri(f);
  if (uri) {
    e.uri = uri;
    g_free(uri);
  }
  gchar* path = g_file_get_path(f);
  if (path) {
    e.path = std::string(path);
    g_free(path);
  }
  return e;
}

// Ends a chooser: first the bookkeeping in `ended`, then the answer, then the job and the dialog
// are released. Any response other than ACCEPT counts as a cancel and delivers nullopt, which
// callers can tell from an accepted but empty list.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<ChooserJob*>(data);
  // Runs before the answer so that a callback which opens another chooser finds open_chooser
  // already cleared and the remembered folder up to date.
  if (job->ended) job->ended(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    std::vector<DialogEntry> entries;
    for (GSList* l = files; l; l = l->next) {
      entries.push_back(entry_of(G_FILE(l->data)));
    }
    // The list and its GFile references belong to us; the entries hold copies of the strings, so
    // they outlive this.
    g_slist_free_full(files, g_object_unref);
    if (job->many) job->many(std::move(entries));
    else if (job->one) job->one(entries.empty() ? std::nullopt : std::optional<DialogEntry>(entries.front()));
  } else {
    if (job->many) job->many(std::nullopt);
    else if (job->one) job->one(std::nullopt);
  }
  delete job;
  // Drops the reference from gtk_file_chooser_native_new. A native dialog is not owned by GTK, so
  // this one reference keeps it alive while it is shown.
  g_object_unref(dialog);
}

ChooserJob* new_job_many(std::function<void(std::optional<std::vector<DialogEntry>>)> f) {
  auto* j = new ChooserJob;
  j->many = std::move(f);
  return j;
}
ChooserJob* new_job_one(std::function<void(std::optional<DialogEntry>)> f) {
  auto* j = new ChooserJob;
  j->one = std::move(f);
  return j;
}

// Scripted dialogs for end-to-end runs: with --automation, OSTREL_AUTOMATION_DIALOGS may name a
// JSON object keyed by dialog ("pickFiles", "pickFolders", "pickFolder", "saveFile", "confirm"),
// read afresh at each dialog. The answer of `op`; none when dialogs are not scripted, JSON null
// when the key is missing or the file cannot be read (a cancelled dialog).
std::optional<Json> scripted_answer(const ShellConfig& config, const char* op) {
  if (!config.automation) return std::nullopt;
  const char* file = std::getenv("OSTREL_AUTOMATION_DIALOGS");
  if (file == nullptr || *file == '\0') return std::nullopt;
  gchar* text = nullptr;
  gsize len = 0;
  // A null Json is still an answer: it keeps the real dialog from opening, where nobody would be
  // there to close it, and the callers read it as a cancel.
  if (!g_file_get_contents(file, &text, &len, nullptr)) return Json(nullptr);
  auto doc = parse_json_text<Json>(std::string_view(text, len), JsonTextOptions{.max_depth = kMaxMessageDepth});
  g_free(text);
  if (!doc || !doc->is_object() || !doc->contains(op)) return Json(nullptr);
  return (*doc)[op];
}

// Builds an entry from a path string; other JSON types give none. g_filename_to_uri fails for a
// relative path, and then the entry keeps its path with uri left empty.
std::optional<DialogEntry> scripted_entry(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  DialogEntry e;
  e.path = v.get<std::string>();
  gchar* uri = g_filename_to_uri(e.path->c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    e.uri = uri;
    g_free(uri);
  }
  return e;
}

// Accepts a single string as a list of one. In an array, items that are not strings are skipped:
// ["/a", 5, "/b"] gives two entries and [] gives an empty list, while null or an object gives
// nullopt, a cancel.
std::optional<std::vector<DialogEntry>> scripted_entries(const Json& v) {
  if (auto one = scripted_entry(v)) return std::vector<DialogEntry>{std::move(*one)};
  if (!v.is_array()) return std::nullopt;
  std::vector<DialogEntry> out;
  for (const auto& item : v)
    if (auto e = scripted_entry(item)) out.push_back(std::move(*e));
  return out;
}

bool is_folder(const std::string& p) { return !p.empty() && g_file_test(p.c_str(), G_FILE_TEST_IS_DIR); }

// Extensions come without a dot: "png" becomes the pattern "*.png". The chooser takes over the
// filter's floating reference, so it is not released here.
void add_filter(GtkFileChooser* chooser, const std::pair<std::string, std::vector<std::string>>& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.first.c_str());
  for (const auto& ext : f.second) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
  gtk_file_chooser_add_filter(chooser, filter);
}

}  // namespace

// Opens the chooser in its folder, tracks it as the open one and, when it is accepted, keeps the
// folder it showed for the next chooser of the same title.
void App::show_chooser(GtkFileChooserNative* d, const std::string& title, const std::string& start, void* job_ptr) {
  auto* job = static_cast<ChooserJob*>(job_ptr);
  std::string folder;
  // The folder last accepted under this title wins, then the caller's `start`, then the home
  // folder. Each of the first two is checked again, as a remembered folder may have been deleted
  // since.
  if (auto it = impl_->chooser_folders.find(title); it != impl_->chooser_folders.end() && is_folder(it->second)) {
    folder = it->second;
  } else if (is_folder(start)) {
    folder = start;
  } else {
    folder = home_folder().string();
  }
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), folder.c_str());
  Impl* impl = impl_.get();
  // Captures the Impl pointer and a copy of the title, because the response arrives after this
  // function has returned and its reference parameters may be gone.
  job->ended = [impl, title, d](GtkFileChooser* chooser, bool accepted) {
    // Only clears the pointer if it still names this dialog; a chooser opened later may have
    // replaced it.
    if (impl->open_chooser == d) impl->open_chooser = nullptr;
    if (!accepted) return;
    if (gchar* shown = gtk_file_chooser_get_current_folder(chooser)) {
      impl->chooser_folders[title] = shown;
      g_free(shown);
    }
  };
  g_signal_connect(d, "response", G_CALLBACK(on_chooser_response), job);
  impl_->open_chooser = d;
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

// The folder the open chooser shows at this moment, which the user may have changed since it
// opened. None when no chooser is open or it has no local folder to report.
std::optional<std::string> App::open_chooser_folder() const {
  if (impl_->open_chooser == nullptr) return std::nullopt;
  gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(impl_->open_chooser));
  if (shown == nullptr) return std::nullopt;
  std::string out(shown);
  g_free(shown);
  return out;
}

void App::cancel_open_chooser() {
  GtkFileChooserNative* d = impl_->open_chooser;
  if (d == nullptr) return;
  // Hiding a native dialog does not emit a response, so the signal is emitted by hand below. That
  // runs on_chooser_response, which delivers nullopt, clears open_chooser and frees the job and
  // the dialog.
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
  g_signal_emit_by_name(d, "response", GTK_RESPONSE_CANCEL);
}

void App::pick_folders(const std::string& title, bool multiple, const std::string& start,
                       std::function<void(std::optional<std::vector<DialogEntry>>)> done) {
  if (auto scripted = scripted_answer(config_, multiple ? "pickFolders" : "pickFolder")) {
    auto entries = scripted_entries(*scripted);
    // A script may list several folders under "pickFolder"; the single-choice dialog could return
    // only one, so the rest are cut.
    if (entries && !multiple && entries->size() > 1) entries->resize(1);
    return done(std::move(entries));
  }
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), impl_->window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                        nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), multiple);
  show_chooser(d, title, start, new_job_many(std::move(done)));
}

void App::pick_files(const std::string& title,
                     const std::vector<std::pair<std::string, std::vector<std::string>>>& filters,
                     const std::string& start, std::function<void(std::optional<std::vector<DialogEntry>>)> done) {
  // A scripted answer calls `done` before this function returns, whereas the real dialog calls it
  // later from the main loop.
  if (auto scripted = scripted_answer(config_, "pickFiles")) return done(scripted_entries(*scripted));
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), impl_->window, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                        nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), TRUE);
  for (const auto& f : filters) add_filter(GTK_FILE_CHOOSER(d), f);
  show_chooser(d, title, start, new_job_many(std::move(done)));
}

void App::save_file(const std::string& title, const std::string& suggested_name,
                    const std::pair<std::string, std::vector<std::string>>& filter, const std::string& start,
                    std::function<void(std::optional<DialogEntry>)> done) {
  if (auto scripted = scripted_answer(config_, "saveFile")) return done(scripted_entry(*scripted));
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), impl_->window, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                        nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggested_name.c_str());
  // An empty filter name means no filter at all.
  if (!filter.first.empty()) add_filter(GTK_FILE_CHOOSER(d), filter);
  show_chooser(d, title, start, new_job_one(std::move(done)));
}

namespace {
// Closing the window or pressing Escape arrives as another response code and so counts as a
// refusal. The heap copy of the callback made in confirm is deleted here, after its single call.
void on_confirm_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<std::function<void(bool)>*>(data);
  (*done)(response == GTK_RESPONSE_ACCEPT);
  delete done;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}
}  // namespace

void App::confirm(const std::string& title, const std::string& message, const std::string& confirm_label,
                  const std::string& cancel_label, std::function<void(bool)> done) {
  // Only a JSON true confirms; null, a missing key or a string such as "true" refuses.
  if (auto scripted = scripted_answer(config_, "confirm")) return done(scripted->is_boolean() && scripted->get<bool>());
  // The title goes through "%s" because this parameter is a printf format: a percent sign in it,
  // as in "Delete 100%?", would otherwise be read as a conversion.
  GtkWidget* d = gtk_message_dialog_new(impl_->window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  g_signal_connect(d, "response", G_CALLBACK(on_confirm_response), new std::function<void(bool)>(std::move(done)));
  gtk_widget_show_all(d);
}

}  // namespace ostrel::shell
