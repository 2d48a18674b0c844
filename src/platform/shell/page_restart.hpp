// What the shell does when the window's web process ends (a crash, the memory limit, or an end
// asked for): the page is loaded again with the reason in its address, so that it can say so, a
// bounded number of times; past the bound the shell shows a plain page of its own instead, so a
// page that ends its process whenever it loads never loads in a loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace ostrel::shell {

enum class PageEnd { crashed, out_of_memory, ended_by_request };

// Three restarts cover a user who meets the same fault again once or twice; a fourth end within
// two minutes means the page cannot stay up, and loading it again would only repeat the end.
inline constexpr std::size_t kMaxPageRestarts = 3;
inline constexpr std::chrono::seconds kPageRestartWindow{120};

class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PageRestarts(std::size_t max = kMaxPageRestarts, Clock::duration window = kPageRestartWindow)
      : max_(max), window_(window) {}
  // The web process ended at `now`: true when the page is loaded again, false when the bound of
  // restarts within the window is reached (and for every end after, within the window).
  bool allow(Clock::time_point now);

 private:
  std::size_t max_;
  Clock::duration window_;
  std::deque<Clock::time_point> restarts_;  // within the window, oldest first
};

// The reason as the reloaded page's address names it ("?restarted=<name>"): "crashed", "memory"
// or "ended".
std::string_view page_end_name(PageEnd end);

// The address of the page loaded again: `page` (the program's page, an absolute address) with
// the reason.
std::string restarted_page_address(std::string_view page, PageEnd end);

// The shell's own page once the page is no longer loaded again: plain HTML (no script, no
// resources) that says what happened in the program's name, in the colours given (CSS colours of
// the theme drawn now).
std::string stopped_page_html(std::string_view product, PageEnd last, std::string_view background,
                              std::string_view foreground);

}  // namespace ostrel::shell
