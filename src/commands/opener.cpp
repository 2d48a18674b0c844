/*
 * Hands files, folders and https addresses to the desktop through xdg-open, and asks the file
 * manager over D-Bus to point out a file. The two launch functions check their argument and then
 * share one spawn helper, which returns once the process has started. Showing a file tries D-Bus
 * first and opens the parent folder only if that fails.
 */
#include "commands/opener.hpp"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gio/gio.h>

extern char** environ;

namespace ostrel::commands {

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Status;

namespace {

// Starts `xdg-open <argument>` detached, without a shell.
Status spawn_launcher(const std::string& argument) {
  std::string program = "xdg-open";
  // posix_spawnp wants mutable char pointers but does not write through them; both strings outlive
  // the call.
  std::vector<char*> argv = {program.data(), const_cast<char*>(argument.c_str()), nullptr};

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
#ifdef POSIX_SPAWN_SETSID
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
#endif
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the message is built from rc, not errno.
  if (rc != 0) {
    return fail(new_app_error(ErrorCode::Internal, "could not start xdg-open: " + std::string(std::strerror(rc))));
  }
  // Reap the launcher when it ends so that it leaves no zombie; nobody waits for it.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // Success means only that the launcher started; its exit status is reaped and dropped.
  return {};
}

}  // namespace

Status launch_default_application(const std::string& absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    return fail(new_app_error(ErrorCode::Internal, "the path is not absolute"));
  }
  return spawn_launcher(absolute_path);
}

Status launch_default_browser(const std::string& https_url) {
  if (!https_url.starts_with("https://")) return fail(new_app_error(ErrorCode::Internal, "the address is not https"));
  return spawn_launcher(https_url);
}

namespace {

// ShowItems on the session bus; empty on success, else the reason.
std::string show_items_over_dbus(const std::string& absolute_path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::string why = err ? err->message : "no session bus";
    g_clear_error(&err);
    return why;
  }
  gchar* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, &err);
  if (uri == nullptr) {
    std::string why = err ? err->message : "the path has no file URI";
    g_clear_error(&err);
    g_object_unref(bus);
    return why;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  // The builder has already copied the string, so the URI can go before the call.
  g_free(uri);
  // Blocks the calling thread for up to 10000 ms; g_variant_new consumes the builder, and the call
  // takes over the floating parameters.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string why = err ? err->message : "the file manager did not answer";
    g_clear_error(&err);
    return why;
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace

Status show_file_in_folder(const std::string& absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    return fail(new_app_error(ErrorCode::Internal, "the path is not absolute"));
  }
  const std::string dbus_failure = show_items_over_dbus(absolute_path);
  if (dbus_failure.empty()) return {};
  // "/home/a/b.txt" gives "/home/a"; "/b.txt" gives an empty string, which becomes "/".
  std::string folder = absolute_path.substr(0, absolute_path.find_last_of('/'));
  if (folder.empty()) folder = "/";
  auto opened = launch_default_application(folder);
  if (opened) return {};
  // Both attempts failed, so the error carries both reasons, D-Bus first.
  return fail(new_app_error(ErrorCode::Internal, dbus_failure + "; " + opened.error().message));
}

}  // namespace ostrel::commands
