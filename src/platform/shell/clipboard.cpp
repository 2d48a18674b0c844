/*
 * Writes and reads clipboard text through GTK, whichever thread asks. The two public calls pass
 * write_now or read_now to on_main, which runs it on the main context and blocks until the answer
 * arrives through a one-shot channel. A written text stays in a heap copy that serve_text reads at
 * each paste request and release_text deletes once GTK drops it.
 */
#include "platform/shell/clipboard.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <memory>

#include "platform/runtime/oneshot.hpp"

namespace ostrel::shell {
namespace {

constexpr const char* kNoText =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
constexpr const char* kNoClipboard = "The selected clipboard is not supported with the current system configuration.";

void serve_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* text = static_cast<const SecretString*>(data);
  gtk_selection_data_set_text(selection, text->c_str(), static_cast<gint>(text->size()));
}

void release_text(GtkClipboard*, gpointer data) { delete static_cast<SecretString*>(data); }

std::expected<void, std::string> write_now(const SecretString& text) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return std::unexpected(kNoClipboard);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  gtk_target_list_unref(list);
  // GTK asks for the data long after this call has returned, so the callbacks need a copy of their
  // own rather than the caller's text.
  auto* owned = new SecretString(text);
  gboolean ok = gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(n), serve_text, release_text, owned);
  gtk_target_table_free(targets, n);
  if (!ok) {
    // When GTK refuses the data it ignores both callbacks, so release_text will not run and the
    // copy must be freed here.
    delete owned;
    return std::unexpected("The native clipboard is not accessible due to being held by another party.");
  }
  return {};
}

std::expected<SecretString, std::string> read_now() {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return std::unexpected(kNoClipboard);
  // The first target the owner answers decides the result; the second is asked only when the first
  // yields nothing.
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string(target));
    if (!data) continue;
    gint len = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &len);
    std::expected<SecretString, std::string> out = std::unexpected(kNoText);
    if (bytes && len >= 0) {
      out = SecretString(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len)));
      // Must come after the copy and before the free: this is GTK's own buffer, which would
      // otherwise go back to the heap with the text in it.
      secure_zero(const_cast<guchar*>(bytes), static_cast<std::size_t>(len));
    }
    gtk_selection_data_free(data);
    return out;
  }
  return std::unexpected(kNoText);
}

// Runs fn on the GTK main context and waits for its answer.
template <class T, class F>
T on_main(F fn, T gone) {
  auto [tx, rx] = make_oneshot<T>();
  struct Job {
    F fn;
    OneShotSender<T> tx;
  };
  auto* job = new Job{std::move(fn), std::move(tx)};
  // Runs the job at once if the caller already owns the main context, otherwise queues it there.
  // The destroy callback frees the job, and with it the sender, whether or not it ran.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->tx.send(j->fn());
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
  auto got = rx.recv();
  // No value means the sender went away without sending, so the caller gets `gone` instead.
  if (!got) return gone;
  return std::move(*got);
}

}  // namespace

std::expected<void, std::string> write_clipboard_text(const SecretString& text) {
  using R = std::expected<void, std::string>;
  // Capturing by reference is sound because on_main does not return before the job has run or been
  // dropped.
  return on_main<R>([&text] { return write_now(text); }, R(std::unexpected(std::string(kNoClipboard))));
}

std::expected<SecretString, std::string> read_clipboard_text() {
  using R = std::expected<SecretString, std::string>;
  return on_main<R>([] { return read_now(); }, R(std::unexpected(std::string(kNoClipboard))));
}

}  // namespace ostrel::shell
