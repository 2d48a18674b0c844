// When the window's web process ends: the page loaded again a bounded number of times.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/page_restart.hpp"

namespace ostrel::shell {
namespace {

using namespace std::chrono_literals;

// The rows fix the rule between them: at most three reloads within 120 seconds, where an end
// exactly 120 seconds old no longer counts. At 120 in the third row the end at 0 has left, so 60,
// 119 and 120 make three. In the last row the refused end at 115 isn't counted: at 121 only 100
// and 110 remain, so 121 is allowed, while 125 would be a fourth.
TEST(PageRestarts, BoundedWithinTheWindowOfTime) {
  // Ends of the web process, seconds after the start, and whether the page is loaded again.
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> ends;
  };
  const Case cases[] = {
      {"three ends at once are loaded again, the fourth is not", {{0, true}, {0, true}, {0, true}, {0, false}}},
      {"once stopped, every later end within the window stays stopped", {{0, true}, {1, true}, {2, true}, {3, false}, {60, false}}},
      {"ends spread wider than the window are each loaded again",
       {{0, true}, {60, true}, {119, true}, {120, true}, {180, true}, {240, true}, {300, true}}},
      {"the oldest end leaves the window first", {{0, true}, {100, true}, {110, true}, {115, false}, {121, true}, {125, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh counter for each row, since ends counted in one row would use up the reloads of the
    // next.
    PageRestarts restarts;
    // Times are made by hand, so minutes pass without waiting. Starting well past the clock's
    // epoch keeps a zero time point out of the window.
    const auto start = PageRestarts::Clock::time_point{} + 1000h;
    for (auto [at, want] : c.ends) EXPECT_EQ(restarts.allow(start + std::chrono::seconds(at)), want) << "at " << at << " s";
  }
}

TEST(PageRestarts, ReloadedAddressAndStoppedPageNameTheReason) {
  struct Case {
    PageEnd end;
    const char* address;
    const char* says;
  };
  for (const auto& c : {Case{PageEnd::crashed, "ostrel://localhost/index.html?restarted=crashed", "stopped unexpectedly"},
                        Case{PageEnd::out_of_memory, "ostrel://localhost/index.html?restarted=memory", "ran out of memory"},
                        Case{PageEnd::ended_by_request, "ostrel://localhost/index.html?restarted=ended", "was ended"}}) {
    EXPECT_EQ(restarted_page_address("ostrel://localhost/index.html", c.end), c.address);
    const std::string html = stopped_page_html("Ostrel", c.end, "#151618", "#eaebed");
    EXPECT_NE(html.find(c.says), std::string::npos) << html;
    EXPECT_NE(html.find("background:#151618"), std::string::npos) << html;
    // The page must stand without scripts, and its content policy must forbid loading anything by
    // default.
    EXPECT_EQ(html.find("<script"), std::string::npos) << html;
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos) << html;
  }
}

}  // namespace
}  // namespace ostrel::shell
