// copy_sensitive through the desktop control and the real clipboard of an X display (Xvfb).
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app_control.hpp"
#include "commands/app.hpp"
#include "platform/shell/clipboard.hpp"
#include "commands/state.hpp"

namespace ostrel {

using commands::AppState;
using commands::copy_sensitive;

namespace {

// One GTK main loop for the whole binary, on its own thread.
bool gtk_running() {
  static const bool ok = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    std::thread([] {
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      g_main_loop_run(loop);
    }).detach();
    return true;
  }();
  return ok;
}

std::string clipboard_now() {
  auto t = shell::read_clipboard_text();
  return t ? std::string(t->view()) : "<no text: " + t.error() + ">";
}

// Polls until the clipboard holds `want` (the clearing runs on its own task).
bool clipboard_becomes(const std::string& want) {
  for (int i = 0; i < 400; ++i) {
    if (clipboard_now() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_running()) GTEST_FAIL() << "no X display: run under xvfb-run";
    state_.control = std::make_shared<DesktopControl>(nullptr, std::filesystem::path(), std::vector<std::string>{});
  }
  AppState state_;
};

TEST_F(ClipboardTest, CopiedTextIsClearedAfterTheDelay) {
  const auto copied_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(copy_sensitive(state_, SecretString("https://b.example/k?X-Amz-Signature=1"), 1).has_value());
  const std::string first = clipboard_now();
  // The text is there whenever it is read before the delay has passed; a machine that held this
  // thread back longer than that may already find it cleared.
  if (std::chrono::steady_clock::now() - copied_at < std::chrono::seconds(1)) {
    EXPECT_EQ(first, "https://b.example/k?X-Amz-Signature=1");
  } else {
    EXPECT_TRUE(first == "https://b.example/k?X-Amz-Signature=1" || first.empty()) << first;
  }
  EXPECT_TRUE(clipboard_becomes("")) << clipboard_now();
}

TEST_F(ClipboardTest, SomethingCopiedMeanwhileIsKept) {
  ASSERT_TRUE(copy_sensitive(state_, SecretString("first secret"), 1).has_value());
  ASSERT_TRUE(shell::write_clipboard_text(SecretString("the user's own copy")).has_value());
  // A later copy with its own delay clears only its own text.
  ASSERT_TRUE(copy_sensitive(state_, SecretString("second secret"), 3).has_value());
  ASSERT_TRUE(shell::write_clipboard_text(SecretString("kept")).has_value());
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(clipboard_now(), "kept");
}

TEST_F(ClipboardTest, NoDelayKeepsTheText) {
  ASSERT_TRUE(copy_sensitive(state_, SecretString("stays"), 0).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(clipboard_now(), "stays");
}

}  // namespace
}  // namespace ostrel
