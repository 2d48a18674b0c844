// The saved size, place and state of the program's windows: one JSON object by window label in
// a small file of the user's configuration folder (the window's side, which follows and saves its
// state, is in window_state.cpp too). The file is read through the bounded reader,
// so a FIFO, a device or a huge file put there neither stalls the start nor fills memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrel::shell {

struct WindowState {
  int width = 0, height = 0, x = 0, y = 0;
  bool has_position = false;  // x and y were saved
  bool maximized = false, fullscreen = false, visible = true, decorated = true;
};

// The program writes a few hundred bytes a window: a file past this bound is not its own and is
// neither read nor kept.
inline constexpr std::size_t kMaxWindowStateBytes = 64 * 1024;

// The state saved for window `label`; none when the file is missing, not a regular file, past the
// bound or not a JSON object, or has no object for the label. Fields saved with another type
// keep their defaults.
std::optional<WindowState> read_window_state(const std::filesystem::path& file, std::string_view label);

// Saves `state` as window `label`'s, keeping the other windows' entries of a file that can be
// read; the file's folder is made (0700) when missing. The file is replaced whole (a FIFO or a
// link there is replaced, never written through).
void write_window_state(const std::filesystem::path& file, std::string_view label, const WindowState& state);

}  // namespace ostrel::shell
