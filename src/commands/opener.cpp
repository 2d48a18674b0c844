#include "commands/opener.hpp"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel {

Status launch_default_application(const std::string& absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    return fail(new_app_error(ErrorCode::Internal, "the path is not absolute"));
  }
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(absolute_path.c_str()), nullptr};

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

}  // namespace ostrel
