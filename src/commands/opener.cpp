#include "commands/opener.hpp"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel {

namespace {

// Starts `xdg-open <argument>` detached, without a shell.
Status spawn_launcher(const std::string& argument) {
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(argument.c_str()), nullptr};

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
#ifdef POSIX_SPAWN_SETSID
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
#endif
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return fail(app_error_with_text(ErrorCode::Internal, "could not start xdg-open: " + std::string(std::strerror(rc))));
  }
  // Reap the launcher when it ends so that it leaves no zombie; nobody waits for it.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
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

}  // namespace ostrel
