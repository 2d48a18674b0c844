// The shell's own state behind App, shared by the files of the shell (the window, the page's
// messages, the custom scheme, drops, dialogs, the theme). Internal to the shell; main thread
// unless a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/input_order.hpp"
#include "platform/shell/message.hpp"
#include "platform/shell/page_restart.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/window_state.hpp"

namespace ostrel::shell {

// 128 random bits in hex.
std::string random_token();
// Whether `uri` is one of the program's own pages.
bool is_own_uri(const char* uri);

// A display event on its way to GTK, a copy of its own once it was held.
struct HeldEvent {
  GdkEvent* event;
  bool owned;
  void dispatch() const;
};
struct DispatchHeld {
  void operator()(HeldEvent&& e) const { e.dispatch(); }
};
using InputOrderClock = std::chrono::steady_clock;

struct App::Impl {
  App* app = nullptr;
  GtkApplication* gapp = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  int exit_code = 0;
  bool started = false;
  bool exiting = false;

  // Last button press on the view, for window dragging.
  guint press_button = 1;
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;

  // Presses held behind keys the page has not handled yet, and the check for a page that
  // stopped acknowledging them (input_order.cpp).
  InputOrder<HeldEvent, DispatchHeld> input_order{DispatchHeld{}};
  guint input_check = 0;

  // Window state.
  WindowState state;
  guint save_timer = 0;

  // The first load's answers, withdrawn once that load has finished.
  WebKitUserScript* first_load_script = nullptr;
  // File choosers: the open one, and per title the folder shown when one was last accepted.
  GtkFileChooserNative* open_chooser = nullptr;
  std::map<std::string, std::string> chooser_folders;

  // Theme: the one asked for, and whether it is drawn dark now.
  Theme theme = Theme::System;
  bool dark = false;
  GtkCssProvider* window_css = nullptr;

  // Ends of the web process: how many times the page is loaded again, and whether the shell's
  // own page stands in for it (no page is there to answer the quit guards then).
  PageRestarts restarts;
  bool page_stopped = false;

  // The desktop's colour scheme, followed for the system theme.
  GDBusConnection* bus = nullptr;
  guint portal_signal = 0;

  // Drops: where the last drag event of a drag was, in the view's pixels.
  bool drag_entered = false;
  bool drop_pending = false;
  guint leave_idle = 0;
  double drag_x = 0, drag_y = 0;

  // Channels.
  std::atomic<std::int64_t> next_channel_check{0};
  // The bridge script's token: messages without it did not come from the top frame's bridge.
  std::string token = random_token();
  // Raw answers waiting to be fetched once by the page, by their random id. Dropped when the page
  // loads again.
  std::map<std::string, std::vector<std::uint8_t>> pending_bytes;
  EventListeners listeners;

  std::string state_path() const;
  void load_state();
  // Whether the loaded position shows a window of this size on one of the monitors.
  bool saved_position_visible(int width, int height) const;
  void save_state();
  void schedule_save();
  void create_window();
  void apply_theme_now();
  void apply_dark(bool dark);
  // The window and the web view in the background of the theme drawn now.
  void paint_background();
  void page_ended(PageEnd end);
  void read_portal_scheme();
  // Follows the desktop's colour scheme (for the system theme).
  void watch_desktop_scheme();
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void start_call(std::expected<PageMessage, std::string> read, std::shared_ptr<Reply> r);
  // Long messages are read on these threads, never on the main thread.
  GThreadPool* readers = nullptr;
  MessageBudget budget;
  // Hands back, soon after, the memory a refused message took (main thread).
  void release_memory_soon();
  bool release_pending = false;
  void emit_js(const std::string& fn, const Json& payload);
  void request_exit(std::optional<int> code);
};

inline App::Impl* impl_of(gpointer p) { return static_cast<App::Impl*>(p); }

// Signal handlers the window connects, each in the file of its job.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer impl);  // scheme.cpp
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer impl);  // page_messages.cpp
void connect_drops(App::Impl& impl);        // drops.cpp
void connect_window_state(App::Impl& impl);  // window_state.cpp
void connect_input_order(App::Impl& impl);   // input_order.cpp
void disconnect_input_order(App::Impl& impl);

}  // namespace ostrel::shell
