// The window-state file: read bounded, regular files only; written whole, keeping other windows.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/shell/window_state.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder with the app folder already made, but no state file
// until the test writes one.
class WindowStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ostrel::testing::make_temp_dir("ostrel-window-state");
    file_ = dir_ / "app" / ".window-state.json";
    fs::create_directories(file_.parent_path());
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary | std::ios::trunc) << text; }
  fs::path dir_, file_;
};

TEST_F(WindowStateFile, SavedStateOfTheWindowsLabel) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<WindowState> want;
  };
  WindowState full{.width = 1001, .height = 702, .x = 40, .y = 50, .has_position = true, .maximized = true,
                   .fullscreen = false, .visible = true, .decorated = false};
  // Everything but the size stays at the defaults of WindowState, which the row with wrongly typed
  // fields must return: x as a string gives no position, and maximized as the number 1 isn't taken
  // as true.
  WindowState sized{.width = 900, .height = 600};
  // In the last row the text is valid and has a main entry, but its padding alone is
  // kMaxWindowStateBytes long, so only the size of the file can be the reason for refusing it.
  const Case cases[] = {
      {"every field", R"({"main":{"width":1001,"height":702,"x":40,"y":50,"maximized":true,"visible":true,"decorated":false,"fullscreen":false}})", full},
      {"a size without a place; fields of another type keep their defaults",
       R"({"main":{"width":900,"height":600,"x":"40","maximized":1}})", sized},
      {"another window's entry only", R"({"other":{"width":1}})", std::nullopt},
      {"not an object", R"([1,2])", std::nullopt},
      {"not JSON", "{\"main\":", std::nullopt},
      {"nested past any saved state", std::string(1000, '[') + std::string(1000, ']'), std::nullopt},
      {"past the bound", R"({"main":{"width":900,"height":600},"pad":")" + std::string(kMaxWindowStateBytes, 'x') + "\"}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    auto got = read_window_state(file_, "main");
    // Both must agree on having a value before either is read; the rows that expect nothing end at
    // the next line.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->width, c.want->width);
    EXPECT_EQ(got->height, c.want->height);
    EXPECT_EQ(got->has_position, c.want->has_position);
    EXPECT_EQ(got->x, c.want->x);
    EXPECT_EQ(got->y, c.want->y);
    EXPECT_EQ(got->maximized, c.want->maximized);
    EXPECT_EQ(got->visible, c.want->visible);
    EXPECT_EQ(got->decorated, c.want->decorated);
  }
}

// A FIFO without a writer and a link to the zero device are no saved state: read at once, without
// blocking or reading the device; a save replaces them with the program's own file.
TEST_F(WindowStateFile, FifoAndZeroDeviceAreNeitherReadNorWrittenThrough) {
  for (const auto& c : testing::kNotAFileCases) {
    SCOPED_TRACE(c.name);
    // The round before left a regular file here, which has to go before the next special file can
    // be made at the same path.
    fs::remove(file_);
    c.make(file_);
    // Opening a FIFO for reading normally waits for a writer, so a plain open would hang the test
    // here instead of failing it.
    EXPECT_FALSE(read_window_state(file_, "main"));
    write_window_state(file_, "main", WindowState{.width = 950, .height = 640});
    // symlink_status looks at the path itself without following a link, so a link left in place
    // fails even if its target was written.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
    auto saved = read_window_state(file_, "main");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->width, 950);
    EXPECT_EQ(saved->height, 640);
  }
}

TEST_F(WindowStateFile, SaveKeepsOtherWindowsAndMakesTheFolder) {
  // The other window's size of 5 by 6 must come back unchanged: a save of main rewrites the whole
  // file but carries this entry over, and reading applies no minimum size.
  write(R"({"other":{"width":5,"height":6}})");
  write_window_state(file_, "main", WindowState{.width = 930, .height = 570, .x = 1, .y = 2, .has_position = true});
  auto other = read_window_state(file_, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->width, 5);
  auto main = read_window_state(file_, "main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->has_position);
  EXPECT_EQ(main->x, 1);

  // Neither new nor folder exists yet, so the save has to make both levels.
  const fs::path fresh = dir_ / "new" / "folder" / ".window-state.json";
  write_window_state(fresh, "main", WindowState{.width = 930, .height = 570});
  ASSERT_TRUE(read_window_state(fresh, "main"));
  // The mask keeps only the read, write and execute bits; the folder that holds the file must be
  // 0700, open to its owner alone.
  EXPECT_EQ(fs::status(fresh.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace ostrel::shell
