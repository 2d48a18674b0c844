/*
 * Decides by plain interval arithmetic, with no toolkit calls, whether enough of a window's top
 * strip overlaps any single monitor.
 */
#include "platform/shell/window_place.hpp"

#include <algorithm>

namespace ostrel::shell {

namespace {
constexpr int kGrabWidth = 100;
constexpr int kTopStrip = 40;

long overlap(long a0, long a1, long b0, long b1) { return std::max(0L, std::min(a1, b1) - std::max(a0, b0)); }
}  // namespace

bool position_on_screen(const ScreenRect& window, std::span<const ScreenRect> monitors) {
  if (window.width <= 0 || window.height <= 0) return false;
  const long strip = std::min(window.height, kTopStrip);
  const long need_w = std::min(window.width, kGrabWidth);
  // Rounded up, so a window one pixel high still needs one row rather than none; with the full
  // strip of 40, 20 rows are needed.
  const long need_h = (strip + 1) / 2;
  // In long: a position read from a file may sit near the ends of int.
  const long x0 = window.x, x1 = x0 + window.width, y0 = window.y, y1 = y0 + strip;
  return std::any_of(monitors.begin(), monitors.end(), [&](const ScreenRect& m) {
    const long mx0 = m.x, mx1 = mx0 + std::max(0, m.width), my0 = m.y, my1 = my0 + std::max(0, m.height);
    return overlap(x0, x1, mx0, mx1) >= need_w && overlap(y0, y1, my0, my1) >= need_h;
  });
}

}  // namespace ostrel::shell
