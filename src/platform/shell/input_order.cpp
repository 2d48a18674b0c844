// The window's input in the order the user gave it (input_order.hpp): every event from the
// display passes through here before GTK handles it. Events WebKit hands back itself (keys the
// page did not handle) go to GTK directly and are neither counted nor held.
#include "platform/shell/shell_impl.hpp"

namespace ostrel::shell {
namespace {

// How often a held press checks whether the page stopped acknowledging keys.
constexpr guint kStallCheckMs = 100;

bool is_input(GdkEventType type) {
  switch (type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
    case GDK_TOUCHPAD_SWIPE:
    case GDK_TOUCHPAD_PINCH:
      return true;
    default:
      return false;
  }
}

// Whether the event is input for the program's window (its frame, the view).
bool for_window(const App::Impl& impl, GdkEvent* ev) {
  if (impl.window == nullptr || impl.view == nullptr || !is_input(gdk_event_get_event_type(ev))) return false;
  GdkWindow* w = gdk_event_get_window(ev);
  GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(impl.window));
  return w != nullptr && top != nullptr && gdk_window_get_toplevel(w) == top;
}

InputKind kind_of(const App::Impl& impl, GdkEvent* ev) {
  switch (gdk_event_get_event_type(ev)) {
    case GDK_KEY_PRESS:
      // Only the program's page acknowledges keys.
      return gtk_window_get_focus(impl.window) == GTK_WIDGET(impl.view) && !impl.page_stopped &&
                     impl.app->shows_own_page()
                 ? InputKind::key_press
                 : InputKind::other;
    case GDK_BUTTON_PRESS:
      return InputKind::button_press;
    default:
      return InputKind::other;
  }
}

gboolean on_stall_check(gpointer data) {
  auto* impl = impl_of(data);
  impl->input_order.tick(InputOrderClock::now());
  if (impl->input_order.holding()) return G_SOURCE_CONTINUE;
  impl->input_check = 0;
  return G_SOURCE_REMOVE;
}

void on_event(GdkEvent* ev, gpointer data) {
  auto* impl = impl_of(data);
  if (!for_window(*impl, ev)) {
    gtk_main_do_event(ev);
    return;
  }
  impl->input_order.input(HeldEvent{ev, false}, kind_of(*impl, ev), InputOrderClock::now(),
                          [](HeldEvent&& e) { return HeldEvent{gdk_event_copy(e.event), true}; });
  if (impl->input_order.holding() && impl->input_check == 0) {
    impl->input_check = g_timeout_add(kStallCheckMs, on_stall_check, impl);
  }
}

void on_key_handled(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  impl_of(data)->input_order.key_handled(InputOrderClock::now());
}
void on_keys_away(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  impl_of(data)->input_order.keys_elsewhere(InputOrderClock::now());
}
void on_keys_here(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  impl_of(data)->input_order.keys_here();
}

}  // namespace

void HeldEvent::dispatch() const {
  gtk_main_do_event(event);
  if (owned) gdk_event_free(event);
}

void connect_input_order(App::Impl& impl) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(impl.view);
  const struct {
    const char* name;
    GCallback handler;
  } messages[] = {
      {"ostrelKeyHandled", G_CALLBACK(on_key_handled)},
      {"ostrelKeysAway", G_CALLBACK(on_keys_away)},
      {"ostrelKeysHere", G_CALLBACK(on_keys_here)},
  };
  for (const auto& m : messages) {
    webkit_user_content_manager_register_script_message_handler(ucm, m.name);
    std::string signal = std::string("script-message-received::") + m.name;
    g_signal_connect(ucm, signal.c_str(), m.handler, &impl);
  }
  gdk_event_handler_set(on_event, &impl, nullptr);
}

void disconnect_input_order(App::Impl& impl) {
  impl.input_order.drop([](HeldEvent&& e) {
    if (e.owned) gdk_event_free(e.event);
  });
  if (impl.input_check != 0) g_source_remove(impl.input_check);
  impl.input_check = 0;
}

}  // namespace ostrel::shell
