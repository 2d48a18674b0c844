// The theme: the window, the web view and the toolkit drawn light or dark as asked, or as the
// desktop's colour scheme says (read and followed through the settings portal) for the system
// theme.
#include <gio/gio.h>

#include "platform/shell/shell_impl.hpp"

namespace ostrel::shell {
namespace {

// The subscription delivers changes of every portal setting, so this picks out the colour scheme,
// and only while the system theme is in use. The value 1 means dark; another number or type is
// drawn light.
void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer data) {
  auto* impl = impl_of(data);
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The two strings are borrowed from params, while value is a new reference that has to be
  // released below.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0 &&
      impl->theme == Theme::System) {
    guint32 scheme = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
    impl->apply_dark(scheme == 1);
  }
  if (value) g_variant_unref(value);
}

// A failed or timed-out call gives a null result and ends as light.
void on_portal_read(GObject* source, GAsyncResult* res, gpointer data) {
  auto* impl = impl_of(data);
  GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
  bool dark = false;
  if (out) {
    GVariant* v = nullptr;
    g_variant_get(out, "(v)", &v);
    // The portal's Read wraps its answer in a second variant, so one turn of the loop usually
    // reaches the number. The inner value is a reference of its own and outlives the release of
    // the outer one.
    while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(v);
      g_variant_unref(v);
      v = inner;
    }
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) dark = g_variant_get_uint32(v) == 1;
    if (v) g_variant_unref(v);
    g_variant_unref(out);
  }
  // The theme can have changed while the call was under way, and a late answer must not override
  // an explicit light or dark.
  if (impl->theme == Theme::System) impl->apply_dark(dark);
}

}  // namespace

void App::Impl::watch_desktop_scheme() {
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    portal_signal = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, this, nullptr);
  }
}

void App::Impl::apply_dark(bool is_dark) {
  dark = is_dark;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  paint_background();
}

void App::Impl::paint_background() {
  const std::string& color = (dark ? app->config().window.dark : app->config().window.light).background;
  GdkRGBA rgba{};
  // A colour that does not parse leaves the earlier background in place and never reaches the CSS
  // text.
  if (!gdk_rgba_parse(&rgba, color.c_str())) return;
  if (view) webkit_web_view_set_background_color(view, &rgba);
  if (!window) return;
  // The provider is added once and reloaded on later changes, so rules do not pile up on the
  // window.
  if (!window_css) {
    window_css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(window_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string css = "window { background-color: " + color + "; }";
  gtk_css_provider_load_from_data(window_css, css.c_str(), -1, nullptr);
}

void App::Impl::read_portal_scheme() {
  if (!bus) {
    apply_dark(false);
    return;
  }
  // Returns at once; on_portal_read gets the answer, or an error after 2000 ms. A reply of a type
  // other than (v) fails the call, so the unpacking there can rely on that shape.
  g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", "Read",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_portal_read, this);
}

void App::Impl::apply_theme_now() {
  switch (theme) {
    case Theme::Light: apply_dark(false); break;
    case Theme::Dark: apply_dark(true); break;
    case Theme::System: read_portal_scheme(); break;
  }
}

void App::set_theme(Theme theme) {
  run_on_main([this, theme] {
    impl_->theme = theme;
    // Without a window the choice is only stored.
    if (impl_->window) impl_->apply_theme_now();
  });
}

}  // namespace ostrel::shell
