#include "platform/shell/restart.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace ostrel::shell {
namespace {

// The running GApplication owns its identifier as a bus name; give it up now, so that the new
// process registers as the primary instance instead of activating this one.
void release_instance_name() {
  GApplication* app = g_application_get_default();
  if (!app) return;
  const char* id = g_application_get_application_id(app);
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!id || !bus) return;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (r) g_variant_unref(r);
  if (err) g_error_free(err);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace

std::string restart_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  release_instance_name();
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
    return "could not start " + program + ": " + std::strerror(rc);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace ostrel::shell
