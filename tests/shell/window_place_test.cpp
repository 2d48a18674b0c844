// A saved window position is used only where the window can still be seen and grabbed.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "platform/shell/window_place.hpp"

namespace ostrel::shell {
namespace {

// The rows pin two limits. Across, 100 px must show, or the whole width of a narrower window: at x
// 1821 on a 1920 px monitor 99 px show and the place is refused, at 1820 it is used. Down, what
// counts is the strip at the window's top: 20 px of it on the monitor are enough (y -20), while 10
// px (y -30) or 19 px (y 1061) are not, however much of the rest shows.
TEST(WindowPlace, SavedPositionAgainstTheMonitors) {
  const std::vector<ScreenRect> one = {{0, 0, 1920, 1080}};
  // A second monitor to the right, lower and smaller.
  const std::vector<ScreenRect> two = {{0, 0, 1920, 1080}, {1920, 200, 1280, 800}};
  struct Case {
    const char* name;
    ScreenRect window;
    // Null stands for no monitor at all and is turned into an empty list in the loop.
    const std::vector<ScreenRect>* monitors;
    bool used;
  };
  // Rectangles are x, y, width, height. Near INT_MAX, x plus width doesn't fit in an int, so the
  // sum can't be made in that type. In the gap row the window ends at y 120, above the second
  // monitor's top at 200.
  const Case cases[] = {
      {"inside the monitor", {100, 80, 1280, 820}, &one, true},
      {"at the top left corner", {0, 0, 1280, 820}, &one, true},
      {"partly off the left edge, 621 px showing", {-659, 100, 1280, 820}, &one, true},
      {"off the left edge", {-1280, 100, 1280, 820}, &one, false},
      {"off the left edge after a move, 342 px wide window", {-659, 100, 342, 820}, &one, false},
      {"99 px showing at the right edge", {1821, 100, 1280, 820}, &one, false},
      {"100 px showing at the right edge", {1820, 100, 1280, 820}, &one, true},
      {"a window narrower than 100 px, all of it showing", {10, 10, 60, 60}, &one, true},
      {"above the monitor", {100, -900, 1280, 820}, &one, false},
      {"the top strip above the monitor, the rest on it", {100, -30, 1280, 820}, &one, false},
      {"the top strip half on the monitor", {100, -20, 1280, 820}, &one, true},
      {"below the monitor", {100, 1080, 1280, 820}, &one, false},
      {"the top strip 19 px above the bottom", {100, 1061, 1280, 820}, &one, false},
      {"on the second monitor", {2000, 300, 1000, 600}, &two, true},
      {"where the second monitor was", {2000, 300, 1000, 600}, &one, false},
      {"in the gap above the lower second monitor", {2400, 20, 600, 100}, &two, false},
      {"no monitor", {100, 80, 1280, 820}, nullptr, false},
      {"near the ends of int", {INT_MAX - 10, INT_MAX - 10, 1280, 820}, &one, false},
      {"far to the left", {INT_MIN, 0, 1280, 820}, &one, false},
      {"an empty window", {100, 80, 0, 0}, &one, false},
  };
  const std::vector<ScreenRect> none;
  for (const Case& c : cases) {
    EXPECT_EQ(position_on_screen(c.window, c.monitors ? *c.monitors : none), c.used) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::shell
