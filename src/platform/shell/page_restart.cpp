/*
 * Limits how often a stopped page is loaded again within a sliding time window, and builds the
 * address that tells the reloaded page why the last one ended, or the HTML shown once loading
 * stops.
 */
#include "platform/shell/page_restart.hpp"

namespace ostrel::shell {

// Times are kept oldest first, so now must not go backwards. With max_ 3 and a 60 s window,
// restarts at 0, 10 and 20 refuse one at 50; at 60 the first drops out and one is allowed.
bool PageRestarts::allow(Clock::time_point now) {
  while (!restarts_.empty() && now - restarts_.front() >= window_) restarts_.pop_front();
  if (restarts_.size() >= max_) return false;
  // A refused restart is not recorded, so asking again does not prolong the wait.
  restarts_.push_back(now);
  return true;
}

std::string_view page_end_name(PageEnd end) {
  switch (end) {
    case PageEnd::crashed: return "crashed";
    case PageEnd::out_of_memory: return "memory";
    case PageEnd::ended_by_request: return "ended";
  }
  return "crashed";
}

// The query is appended as is, so page must not already carry one.
std::string restarted_page_address(std::string_view page, PageEnd end) {
  return std::string(page) + "?restarted=" + std::string(page_end_name(end));
}

std::string stopped_page_html(std::string_view product, PageEnd last, std::string_view background,
                              std::string_view foreground) {
  const char* why = last == PageEnd::out_of_memory     ? "it ran out of memory"
                    : last == PageEnd::ended_by_request ? "it was ended"
                                                        : "it stopped unexpectedly";
  // Only the shell's own texts go into the page: the product name and the colours come from the
  // program's fixed configuration.
  std::string p(product);
  // The count printed is one above the limit, as the stop that got no restart counts too.
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
         "<title>" + p + "</title><style>"
         "html{background:" + std::string(background) + ";color:" + std::string(foreground) + "}"
         "body{font:15px system-ui,sans-serif;max-width:34em;margin:18vh auto;padding:0 2em;line-height:1.5}"
         "h1{font-size:20px;font-weight:600}</style></head><body>"
         "<h1>" + p + "'s window stopped</h1>"
         "<p>The window's page stopped " + std::to_string(kMaxPageRestarts + 1) + " times within " +
         std::to_string(kPageRestartWindow.count() / 60) + " minutes, the last time because " + why +
         ", so it is not loaded again.</p>"
         "<p>Close the window and start " + p + " again. Transfers that are still running end when the window closes.</p>"
         "</body></html>";
}

}  // namespace ostrel::shell
