/*
 * Keeps the window's geometry and flags in memory and moves them to and from a JSON file keyed by
 * window label. GTK events update the shared `state` and ask for a save; a timer gathers bursts of
 * them, and save_state then writes the whole record. Reading and writing both begin with the same
 * bounded read of the document.
 */
#include "platform/shell/window_state.hpp"

#include <glib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/json_text.hpp"
#include "platform/base/regular_file.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/shell/window_place.hpp"

namespace ostrel::shell {
namespace {

// The file's object; an empty one when it cannot be read or is no object.
Json read_document(const std::filesystem::path& file) {
  RegularFileText read;
  read_regular_file(file, kMaxWindowStateBytes, read);
  if (read.outcome != RegularFileText::Outcome::read) return Json::object();
  auto doc = parse_json_text<Json>(read.text, JsonTextOptions{.max_depth = 32});
  return doc && doc->is_object() ? std::move(*doc) : Json::object();
}

}  // namespace

std::optional<WindowState> read_window_state(const std::filesystem::path& file, std::string_view label) {
  const Json doc = read_document(file);
  auto it = doc.find(std::string(label));
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  const Json& w = *it;
  auto geti = [&](const char* k, int def) { return w.contains(k) && w[k].is_number_integer() ? w[k].get<int>() : def; };
  auto getb = [&](const char* k, bool def) { return w.contains(k) && w[k].is_boolean() ? w[k].get<bool>() : def; };
  WindowState s;
  s.width = geti("width", 0);
  s.height = geti("height", 0);
  s.has_position = w.contains("x") && w.contains("y");
  s.x = geti("x", 0);
  s.y = geti("y", 0);
  s.maximized = getb("maximized", false);
  s.fullscreen = getb("fullscreen", false);
  s.visible = getb("visible", true);
  s.decorated = getb("decorated", true);
  return s;
}

void write_window_state(const std::filesystem::path& file, std::string_view label, const WindowState& s) {
  // Read afresh on each save, so that replacing this label's entry carries the other labels over.
  Json doc = read_document(file);
  doc[std::string(label)] = Json{{"width", s.width},         {"height", s.height},       {"x", s.x},
                                 {"y", s.y},                 {"maximized", s.maximized}, {"visible", s.visible},
                                 {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
  g_mkdir_with_parents(file.parent_path().c_str(), 0700);
  const std::string text = doc.dump();
  g_file_set_contents(file.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
}

// The window's state as it changes, saved soon after (and at the close and the exit).
namespace {

gboolean on_configure(GtkWidget* w, GdkEvent*, gpointer data) {
  auto* impl = impl_of(data);
  GtkWindow* win = GTK_WINDOW(w);
  // A maximized or fullscreen window reports the size it fills. Skipping that keeps the normal
  // one: a 1000 by 700 window stays recorded as such while it covers a 1920 by 1080 monitor.
  if (!impl->state.maximized && !impl->state.fullscreen) {
    gtk_window_get_size(win, &impl->state.width, &impl->state.height);
    gtk_window_get_position(win, &impl->state.x, &impl->state.y);
    impl->state.has_position = true;
  }
  impl->schedule_save();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* impl = impl_of(data);
  // new_window_state holds the full set of flags, not just the changed ones, so both fields can be
  // set from any event.
  impl->state.maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  impl->state.fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  impl->schedule_save();
  return FALSE;
}

}  // namespace

void connect_window_state(App::Impl& impl) {
  g_signal_connect(impl.window, "configure-event", G_CALLBACK(on_configure), &impl);
  g_signal_connect(impl.window, "window-state-event", G_CALLBACK(on_window_state), &impl);
}

void App::Impl::load_state() {
  if (auto saved = read_window_state(state_path(), app->config().window.label)) state = *saved;
}

// Tests the position in `state` with the caller's size. It does not look at has_position, so a
// default 0, 0 is tested like a saved one. With no display the list is empty and the answer is
// false.
bool App::Impl::saved_position_visible(int width, int height) const {
  std::vector<ScreenRect> monitors;
  if (GdkDisplay* display = gdk_display_get_default()) {
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkRectangle r{};
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      monitors.push_back({r.x, r.y, r.width, r.height});
    }
  }
  return position_on_screen({state.x, state.y, width, height}, monitors);
}

void App::Impl::save_state() {
  // A direct save makes the waiting one needless, so its timer is dropped.
  if (save_timer) {
    g_source_remove(save_timer);
    save_timer = 0;
  }
  if (!window) return;
  // No handler here follows these two, so they are asked of the window at each save.
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  state.decorated = gtk_window_get_decorated(window);
  write_window_state(state_path(), app->config().window.label, state);
}

void App::Impl::schedule_save() {
  // Later events do not push the timer back: changes at 0, 100 and 250 ms give one write at about
  // 300 ms, with the latest values.
  if (save_timer) return;
  save_timer = g_timeout_add(300, [](gpointer d) -> gboolean {
    auto* impl = impl_of(d);
    // Cleared first, so that save_state does not remove the source that is running now.
    impl->save_timer = 0;
    impl->save_state();
    return G_SOURCE_REMOVE;
  }, this);
}

}  // namespace ostrel::shell
