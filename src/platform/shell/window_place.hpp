// Whether a saved window position is still usable on the monitors that are there now.
#pragma once

#include <span>

namespace ostrel::shell {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// True when a window at `window` shows its top strip (where the page's drag regions are) on one
// of `monitors` well enough to be grabbed and moved: at least 100 pixels of its width (or all of
// it, when narrower) and half of its top 40 pixels on the same monitor. A position that misses
// every monitor is not used; the window is then placed as if none were saved.
bool position_on_screen(const ScreenRect& window, std::span<const ScreenRect> monitors);

}  // namespace ostrel::shell
