#include "platform/base/limited_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace ostrel {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Waits for the child and reads its resource usage; SIGKILL first when `kill_first`.
void reap(pid_t pid, bool kill_first, int& status, rusage& ru) {
  if (kill_first) ::kill(pid, SIGKILL);
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

ProcessRun run_limited(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::span<const std::uint8_t> input,
                       const ProcessLimits& limits, std::stop_token stop) {
  ProcessRun run;
  // Everything the child touches is made before fork: after it only async-signal-safe calls.
  const std::string path = program.string();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const rlim_t as = static_cast<rlim_t>(limits.address_space);
  const rlim_t cpu = static_cast<rlim_t>(std::max<long long>(1, limits.cpu.count()));

  // Standard input is a socket so that writing after the child is gone is an error, not SIGPIPE.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    run.exit_code = errno;
    return run;
  }
  Fd in_parent(sv[0]), in_child(sv[1]);
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) {
    run.exit_code = errno;
    return run;
  }
  Fd out_parent(pfd[0]), out_child(pfd[1]);
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    run.exit_code = errno;
    return run;
  }
  if (pid == 0) {
    // The child dies with the program, and runs under the limits from its first instruction.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const rlimit as_limit{as, as};
    const rlimit cpu_limit{cpu, cpu + 1};  // SIGXCPU at the soft limit, SIGKILL a second later
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_AS, &as_limit) != 0 || ::setrlimit(RLIMIT_CPU, &cpu_limit) != 0 ||
        ::setrlimit(RLIMIT_FSIZE, &none) != 0 || ::setrlimit(RLIMIT_CORE, &none) != 0)
      ::_exit(126);
    if (limits.nice != 0) ::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0) + limits.nice);
    if (::dup2(in_child.fd, 0) < 0 || ::dup2(out_child.fd, 1) < 0 || (null_fd.fd >= 0 && ::dup2(null_fd.fd, 2) < 0))
      ::_exit(126);
    ::close_range(3, UINT_MAX, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  run.pid = pid;
  in_child.reset();
  out_child.reset();
  null_fd.reset();
  ::fcntl(in_parent.fd, F_SETFL, ::fcntl(in_parent.fd, F_GETFL) | O_NONBLOCK);
  if (input.empty()) ::shutdown(in_parent.fd, SHUT_WR);

  const auto deadline = std::chrono::steady_clock::now() + limits.wall;
  std::size_t written = 0;
  bool out_open = true;
  int status = 0;
  rusage ru{};
  // Reaps the child (killing it first unless it has exited) and answers how it ended.
  auto finish = [&](ProcessEnding ending, bool kill_first, bool reaped = false) {
    if (!reaped) reap(pid, kill_first, status, ru);
    run.ending = ending;
    run.peak_rss_kb = ru.ru_maxrss;
    run.cpu_seconds = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
    if (ending == ProcessEnding::exited && WIFEXITED(status)) {
      run.exit_code = WEXITSTATUS(status);
    } else if (ending == ProcessEnding::exited) {
      run.ending = ProcessEnding::signalled;
      run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    if (run.ending != ProcessEnding::exited) run.output.clear();
    return std::move(run);
  };
  std::uint8_t buf[65536];
  while (out_open) {
    if (stop.stop_requested()) return finish(ProcessEnding::cancelled, true);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return finish(ProcessEnding::wall_killed, true);
    pollfd p[2];
    nfds_t n = 0;
    p[n++] = {out_parent.fd, POLLIN, 0};
    const bool writing = in_parent.fd >= 0 && written < input.size();
    if (writing) p[n++] = {in_parent.fd, POLLOUT, 0};
    // Short rounds so that a cancellation is seen within 50 ms.
    const int pr = ::poll(p, n, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (pr < 0 && errno != EINTR) return finish(ProcessEnding::cancelled, true);
    if (pr <= 0) continue;
    if (writing && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::send(in_parent.fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in_parent.reset();  // the child stopped reading
      else if (written == input.size()) ::shutdown(in_parent.fd, SHUT_WR);
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::read(out_parent.fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        out_open = false;
        continue;
      }
      if (run.output.size() + static_cast<std::size_t>(got) > limits.max_output)
        return finish(ProcessEnding::output_too_large, true);
      run.output.insert(run.output.end(), buf, buf + got);
    }
  }
  // Its output is closed: it is exiting, or is killed at the wall bound or on cancellation.
  for (;;) {
    const pid_t w = ::wait4(pid, &status, WNOHANG, &ru);
    if (w == pid) return finish(ProcessEnding::exited, false, true);
    if (w < 0 && errno != EINTR) return finish(ProcessEnding::cancelled, true);
    if (stop.stop_requested()) return finish(ProcessEnding::cancelled, true);
    if (std::chrono::steady_clock::now() >= deadline) return finish(ProcessEnding::wall_killed, true);
    ::usleep(5000);
  }
}

std::filesystem::path own_executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

}  // namespace ostrel
