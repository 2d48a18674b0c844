// Real GTK file choosers open in a folder (never in the toolkit's recent files): the folder shown
// when a chooser of the same title was last accepted, else the caller's start folder, else home.
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/shell/shell.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

// Runs the main loop's pending work until `done` holds (or a generous number of rounds passed).
template <typename Done>
void pump_until(Done done) {
  for (int i = 0; i < 20000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE);
}

// The file chooser dialog on screen (the toolkit's own when no portal serves the native one).
GtkFileChooser* chooser_on_screen() {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* l = windows; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_FILE_CHOOSER(l->data);
  }
  g_list_free(windows);
  return found;
}

class ChooserFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display (run under xvfb-run)";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    dir_ = ostrel::testing::make_temp_dir("ostrel-chooser");
    fs::create_directories(dir_ / "start");
    fs::create_directories(dir_ / "used");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Opens one chooser of `kind` and answers the folder it shows; leaves it open.
  std::optional<std::string> open(App& app, const std::string& kind, const std::string& title, const std::string& start) {
    answered_ = false;
    auto many = [this](std::optional<std::vector<DialogEntry>>) { answered_ = true; };
    if (kind == "files") app.pick_files(title, {}, start, many);
    else if (kind == "folder") app.pick_folders(title, false, start, many);
    else if (kind == "folders") app.pick_folders(title, true, start, many);
    else app.save_file(title, "x.json", {"Ostrel profiles", {"json"}}, start, [this](std::optional<DialogEntry>) { answered_ = true; });
    pump_until([&] { return app.open_chooser_folder().has_value(); });
    return app.open_chooser_folder();
  }
  void cancel(App& app) {
    app.cancel_open_chooser();
    pump_until([&] { return answered_; });
    EXPECT_TRUE(answered_);
    EXPECT_FALSE(app.open_chooser_folder());
  }
  fs::path dir_;
  bool answered_ = false;
};

TEST_F(ChooserFolders, EveryChooserOpensInTheStartFolderElseHome) {
  App app(ShellConfig{}, Hooks{});
  const std::string home = g_get_home_dir();
  const std::string start = (dir_ / "start").string();
  struct Row {
    const char* start;
    std::string want;
  };
  const std::pair<std::string, std::string> starts[] = {
      {start, start}, {"", home}, {(dir_ / "missing").string(), home}};
  for (const char* kind : {"files", "folder", "folders", "save"}) {
    for (const auto& [given, want] : starts) {
      SCOPED_TRACE(std::string(kind) + " from \"" + given + "\"");
      EXPECT_EQ(open(app, kind, std::string("Choose ") + kind, given), want);
      cancel(app);
    }
  }
}

TEST_F(ChooserFolders, TheFolderShownWhenAcceptedIsWhereTheNextOfItsTitleOpens) {
  App app(ShellConfig{}, Hooks{});
  const std::string start = (dir_ / "start").string();
  const std::string used = (dir_ / "used").string();
  ASSERT_EQ(open(app, "folder", "Choose a download folder", start), start);
  GtkFileChooser* shown = chooser_on_screen();
  ASSERT_NE(shown, nullptr);
  gtk_file_chooser_set_current_folder(shown, used.c_str());
  pump_until([&] { return app.open_chooser_folder() == used; });
  gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT);
  pump_until([&] { return answered_; });
  ASSERT_TRUE(answered_);

  EXPECT_EQ(open(app, "folder", "Choose a download folder", start), used);
  cancel(app);
  // Cancelled, it keeps the last accepted folder; another title keeps its own start.
  EXPECT_EQ(open(app, "folder", "Choose a download folder", start), used);
  cancel(app);
  EXPECT_EQ(open(app, "files", "Choose files to upload", start), start);
  cancel(app);
  // A remembered folder that is gone gives way to the start folder.
  fs::remove(used);
  EXPECT_EQ(open(app, "folder", "Choose a download folder", start), start);
  cancel(app);
}

}  // namespace
}  // namespace ostrel::shell
