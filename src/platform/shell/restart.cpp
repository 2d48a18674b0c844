#include "platform/shell/restart.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace ostrel::shell {
namespace {

// The running GApplication owns its identifier as a bus name. `release` true gives it up, so
// that the new process registers as the primary instance instead of activating this one; false
// takes it back after a restart that could not be started.
void hold_instance_name(bool release) {
  GApplication* app = g_application_get_default();
  if (!app) return;
  const char* id = g_application_get_application_id(app);
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!id || !bus) return;
  GError* err = nullptr;
  GVariant* r = release ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err)
                        : g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", id, 4u /* do not queue */),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (r) g_variant_unref(r);
  if (err) g_error_free(err);
}

}  // namespace

std::string restart_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  hold_instance_name(true);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
    hold_instance_name(false);
    return "could not start " + program + ": " + std::strerror(rc);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace ostrel::shell
