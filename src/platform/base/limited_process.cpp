#include "platform/base/limited_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <system_error>

#include "platform/base/secret.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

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

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Appends to a buffer whose outgrown storage is zeroed, so that no freed block keeps its bytes.
void append_wiped(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t n) {
  if (out.size() + n > out.capacity()) {
    std::vector<std::uint8_t> bigger;
    bigger.reserve(std::max(out.capacity() * 2, out.size() + n + 4096));
    bigger.assign(out.begin(), out.end());
    secure_zero(out.data(), out.capacity());
    out.swap(bigger);
  }
  out.insert(out.end(), data, data + n);
}

// What the child needs until exec, made before it starts.
struct ChildArgs {
  char* const* argv;
  char* const* envp;
  const ProcessLimits* limits;
  pid_t parent;
  int in_fd, out_fd, err_fd, report_fd;
};

// The child runs in the program's own memory until exec (clone with CLONE_VM | CLONE_VFORK: no
// page tables copied, no copy-on-write faults in the program afterwards; the calling thread waits
// until the exec or the exit). So it makes raw system calls only: no library state, no sanitizer
// hook, nothing written but its own stack and the calling thread's errno (read only when the
// clone itself fails).
#define CHILD_CODE __attribute__((no_sanitize("address", "undefined"), always_inline)) inline

CHILD_CODE long child_call(long nr, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(nr, a, b, c, d); }

[[noreturn]] CHILD_CODE void child_exit(int code) {
  for (;;) child_call(SYS_exit_group, code);
}

// Writes errno for the parent and exits with STEP.
[[noreturn]] CHILD_CODE void child_fail(int report_fd, int step) {
  const int e = errno;
  child_call(SYS_write, report_fd, reinterpret_cast<long>(&e), sizeof e);
  child_exit(step);
}

CHILD_CODE bool child_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit l{soft, hard};
  return child_call(SYS_prlimit64, 0, resource, reinterpret_cast<long>(&l), 0) == 0;
}

// The kernel's struct sigaction for rt_sigaction.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

__attribute__((no_sanitize("address", "undefined"), noinline)) int exec_child(void* arg) {
  const ChildArgs& a = *static_cast<const ChildArgs*>(arg);
  const ProcessLimits& limits = *a.limits;
  // No handler of the program runs here or after exec: every signal to its default, none blocked.
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) child_call(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof(std::uint64_t));
  const std::uint64_t none = 0;
  child_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  // The child dies with the program, and runs under the limits from its first instruction.
  child_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (child_call(SYS_getppid) != a.parent) child_exit(127);
  if (limits.address_space != 0) {
    const rlim_t as = static_cast<rlim_t>(limits.address_space);
    if (!child_limit(RLIMIT_AS, as, as)) child_fail(a.report_fd, 126);
  }
  if (limits.cpu.count() > 0) {
    const rlim_t cpu = static_cast<rlim_t>(limits.cpu.count());
    // SIGXCPU at the soft limit, SIGKILL a second later.
    if (!child_limit(RLIMIT_CPU, cpu, cpu + 1)) child_fail(a.report_fd, 126);
  }
  if (!limits.writes_files && (!child_limit(RLIMIT_FSIZE, 0, 0) || !child_limit(RLIMIT_CORE, 0, 0))) child_fail(a.report_fd, 126);
  if (limits.nice != 0) {
    // The raw call answers 20 - nice.
    const long now = 20 - child_call(SYS_getpriority, PRIO_PROCESS, 0);
    child_call(SYS_setpriority, PRIO_PROCESS, 0, now + limits.nice);
  }
  if (child_call(SYS_dup2, a.in_fd, 0) < 0 || child_call(SYS_dup2, a.out_fd, 1) < 0 || child_call(SYS_dup2, a.err_fd, 2) < 0)
    child_fail(a.report_fd, 126);
  // Every other descriptor is closed on exec; the report pipe (close-on-exec) stays until then.
  if (child_call(SYS_close_range, 3, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0) {
    if (a.report_fd > 3) child_call(SYS_close_range, 3, a.report_fd - 1, 0);
    child_call(SYS_close_range, a.report_fd + 1, UINT_MAX, 0);
  }
  child_call(SYS_execve, reinterpret_cast<long>(a.argv[0]), reinterpret_cast<long>(a.argv), reinterpret_cast<long>(a.envp));
  child_fail(a.report_fd, 127);
}

#undef CHILD_CODE

}  // namespace

ProcessRun run_limited(const ProcessSpec& spec, const std::function<bool()>& cancelled) {
  ProcessRun run;
  const ProcessLimits& limits = spec.limits;
  auto not_started = [&run](int e) {
    run.ending = ProcessEnding::not_started;
    run.error = e;
    return std::move(run);
  };
  auto stop_requested = [&cancelled] { return cancelled && cancelled(); };
  // Everything the child touches is made before it starts.
  const std::string path = spec.program.string();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Standard input is a socket so that writing after the child is gone is an error, not SIGPIPE;
  // with no input it is /dev/null.
  const bool feeding = spec.input_fd < 0 && !spec.input.empty();
  Fd in_parent, in_child, null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.fd < 0) return not_started(errno);
  if (feeding) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return not_started(errno);
    in_parent.fd = sv[0];
    in_child.fd = sv[1];
  }
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return not_started(errno);
  Fd out_parent(pfd[0]), out_child(pfd[1]);
  Fd err_parent, err_child;
  if (limits.max_errors > 0) {
    if (::pipe2(pfd, O_CLOEXEC) != 0) return not_started(errno);
    err_parent.fd = pfd[0];
    err_child.fd = pfd[1];
  }
  // The child writes errno here when it cannot exec; a successful exec closes it.
  if (::pipe2(pfd, O_CLOEXEC) != 0) return not_started(errno);
  Fd report_parent(pfd[0]), report_child(pfd[1]);
  const int child_in = spec.input_fd >= 0 ? spec.input_fd : feeding ? in_child.fd : null_fd.fd;
  const int child_err = err_child.fd >= 0 ? err_child.fd : null_fd.fd;
  const pid_t parent = ::getpid();

  // The child's own stack; it runs on it until exec.
  constexpr std::size_t kChildStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return not_started(errno);
  ChildArgs child{argv.data(), envp.data(), &limits, parent, child_in, out_child.fd, child_err, report_child.fd};
  // Signals stay blocked from the clone until the child has reset its handlers.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(exec_child, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return not_started(clone_errno);
  run.pid = pid;
  in_child.reset();
  out_child.reset();
  err_child.reset();
  null_fd.reset();
  report_child.reset();

  int status = 0;
  rusage ru{};
  // Waits for the child and reads its resource usage; SIGKILL first when `kill_first`.
  auto reap = [&](bool kill_first) {
    if (kill_first) ::kill(pid, SIGKILL);
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
  };
  int exec_errno = 0;
  for (;;) {
    const ssize_t n = ::read(report_parent.fd, &exec_errno, sizeof exec_errno);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof exec_errno)) exec_errno = 0;
    break;
  }
  report_parent.reset();
  if (exec_errno != 0) {
    reap(false);
    return not_started(exec_errno);
  }
  if (feeding) ::fcntl(in_parent.fd, F_SETFL, ::fcntl(in_parent.fd, F_GETFL) | O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + limits.wall;
  std::size_t written = 0;
  // Reaps the child (killing it first unless it has exited) and answers how it ended.
  auto finish = [&](ProcessEnding ending, bool kill_first, bool reaped = false, int error = 0) {
    if (!reaped) reap(kill_first);
    run.ending = ending;
    run.error = error;
    run.peak_rss_kb = ru.ru_maxrss;
    run.cpu_seconds = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
    if (ending == ProcessEnding::exited && WIFEXITED(status)) {
      run.exit_code = WEXITSTATUS(status);
    } else if (ending == ProcessEnding::exited) {
      run.ending = ProcessEnding::signalled;
      run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    if (run.ending != ProcessEnding::exited) {
      secure_zero(run.output.data(), run.output.size());
      run.output.clear();
    }
    return std::move(run);
  };
  std::uint8_t buf[65536];
  struct WipeBuf {
    std::uint8_t* p;
    std::size_t n;
    ~WipeBuf() { secure_zero(p, n); }
  } wipe_buf{buf, sizeof buf};
  while (out_parent.fd >= 0 || err_parent.fd >= 0) {
    if (stop_requested()) return finish(ProcessEnding::cancelled, true);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return finish(ProcessEnding::wall_killed, true);
    pollfd p[3];
    nfds_t n = 0;
    const bool writing = in_parent.fd >= 0 && written < spec.input.size();
    if (out_parent.fd >= 0) p[n++] = {out_parent.fd, POLLIN, 0};
    if (err_parent.fd >= 0) p[n++] = {err_parent.fd, POLLIN, 0};
    if (writing) p[n++] = {in_parent.fd, POLLOUT, 0};
    // Short rounds so that a cancellation is seen within 50 ms.
    const int pr = ::poll(p, n, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (pr < 0 && errno != EINTR) return finish(ProcessEnding::wait_failed, true, false, errno);
    if (pr <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].fd == in_parent.fd) {
        if ((p[i].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
        const ssize_t w = ::send(in_parent.fd, spec.input.data() + written, spec.input.size() - written, MSG_NOSIGNAL);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_parent.reset();  // the child stopped reading
        else if (written == spec.input.size()) ::shutdown(in_parent.fd, SHUT_WR);
        continue;
      }
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        (p[i].fd == out_parent.fd ? out_parent : err_parent).reset();
        continue;
      }
      if (p[i].fd == err_parent.fd) {
        const std::size_t keep = std::min(static_cast<std::size_t>(got), limits.max_errors - std::min(limits.max_errors, run.errors.size()));
        run.errors.append(reinterpret_cast<const char*>(buf), keep);
        continue;
      }
      if (run.output.size() + static_cast<std::size_t>(got) > limits.max_output)
        return finish(ProcessEnding::output_too_large, true);
      append_wiped(run.output, buf, static_cast<std::size_t>(got));
    }
  }
  // Its output is closed: it is exiting, or is killed at the wall bound or on cancellation.
  for (;;) {
    const pid_t w = ::wait4(pid, &status, WNOHANG, &ru);
    if (w == pid) return finish(ProcessEnding::exited, false, true);
    if (w < 0 && errno != EINTR) {
      const int e = errno;
      if (e != ECHILD) ::kill(pid, SIGKILL);
      return finish(ProcessEnding::wait_failed, false, true, e);
    }
    if (stop_requested()) return finish(ProcessEnding::cancelled, true);
    if (std::chrono::steady_clock::now() >= deadline) return finish(ProcessEnding::wall_killed, true);
    ::usleep(5000);
  }
}

ProcessRun run_limited(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::span<const std::uint8_t> input,
                       const ProcessLimits& limits, std::stop_token stop) {
  return run_limited(ProcessSpec{program, args, env, input, -1, limits}, [&stop] { return stop.stop_requested(); });
}

std::filesystem::path find_program(const std::string& name, const std::string& path) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  std::istringstream dirs(path.empty() ? std::string("/usr/bin:/bin") : path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

std::filesystem::path own_executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

}  // namespace ostrel
