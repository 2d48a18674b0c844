// File drops on the window: taken before the web view's own drop handling and handed to the
// program's drag hook (the page hears of them as events).
#include <glib.h>

#include "platform/shell/shell_impl.hpp"

namespace ostrel::shell {
namespace {

std::vector<std::string> uris_to_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return out;
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool has_uri_list(GdkDragContext* ctx) {
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    // Atoms are interned, so equal names compare equal as pointers.
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list_atom()) return true;
  }
  return false;
}

// Scales the widget coordinates by the window's scale factor before the hook sees them: (100, 40)
// at scale 2 is reported as (200, 80).
void send_drag(App::Impl* impl, DragInfo::Kind kind, std::vector<std::string> paths, double x, double y) {
  if (!impl->app->hooks_for_impl().drag) return;
  DragInfo info;
  info.kind = kind;
  info.paths = std::move(paths);
  info.scale = impl->app->scale_factor();
  info.x = x * info.scale;
  info.y = y * info.scale;
  impl->app->hooks_for_impl().drag(*impl->app, std::move(info));
}

gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* impl = impl_of(data);
  if (!has_uri_list(ctx)) return FALSE;
  // Motion after a leave means the drag is still over the window, so the delayed Leave is called
  // off.
  if (impl->leave_idle) {
    g_source_remove(impl->leave_idle);
    impl->leave_idle = 0;
  }
  impl->drag_x = x;
  impl->drag_y = y;
  // The first motion only requests the paths; Enter is sent from on_drag_data when they arrive.
  // Later motions send Over, without paths.
  if (!impl->drag_entered) {
    impl->drag_entered = true;
    gtk_drag_get_data(w, ctx, uri_list_atom(), time);
  } else {
    send_drag(impl, DragInfo::Kind::Over, {}, x, y);
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean emit_leave(gpointer data) {
  auto* impl = impl_of(data);
  impl->leave_idle = 0;
  // The drop's data is still on its way: on_drag_data will end the drag with Drop, and a Leave as
  // well would report it twice.
  if (impl->drop_pending) return G_SOURCE_REMOVE;
  impl->drag_entered = false;
  send_drag(impl, DragInfo::Kind::Leave, {}, 0, 0);
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer data) {
  auto* impl = impl_of(data);
  if (!has_uri_list(ctx)) return;
  // This signal has no return value with which to claim it, so the emission is stopped to keep the
  // web view's own handler from running.
  g_signal_stop_emission_by_name(w, "drag-leave");
  // A drop is preceded by a leave: wait a moment before reporting one.
  if (!impl->leave_idle) impl->leave_idle = g_timeout_add(50, emit_leave, impl);
}

gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* impl = impl_of(data);
  if (!has_uri_list(ctx)) return FALSE;
  // Set before the data is requested, since on_drag_data tells a drop from an enter by this flag
  // alone.
  impl->drop_pending = true;
  impl->drag_x = x;
  impl->drag_y = y;
  gtk_drag_get_data(w, ctx, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint, guint time,
                  gpointer data) {
  auto* impl = impl_of(data);
  if (gtk_selection_data_get_target(sel) != uri_list_atom()) return;
  g_signal_stop_emission_by_name(w, "drag-data-received");
  auto paths = uris_to_paths(sel);
  if (impl->drop_pending) {
    impl->drop_pending = false;
    impl->drag_entered = false;
    if (impl->leave_idle) {
      g_source_remove(impl->leave_idle);
      impl->leave_idle = 0;
    }
    // Uses the position stored by the motion and drop handlers, not the one that came with the
    // data.
    send_drag(impl, DragInfo::Kind::Drop, std::move(paths), impl->drag_x, impl->drag_y);
    // Success, but without asking the source to delete its files: the drag was accepted as a copy.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  } else {
    (void)x;
    (void)y;
    send_drag(impl, DragInfo::Kind::Enter, std::move(paths), impl->drag_x, impl->drag_y);
  }
}

}  // namespace

// The handlers keep a pointer to `impl`, which must outlive the view's signals. Connected this way
// they run before the widget class's default handlers.
void connect_drops(App::Impl& impl) {
  g_signal_connect(impl.view, "drag-motion", G_CALLBACK(on_drag_motion), &impl);
  g_signal_connect(impl.view, "drag-leave", G_CALLBACK(on_drag_leave), &impl);
  g_signal_connect(impl.view, "drag-drop", G_CALLBACK(on_drag_drop), &impl);
  g_signal_connect(impl.view, "drag-data-received", G_CALLBACK(on_drag_data), &impl);
}

}  // namespace ostrel::shell
