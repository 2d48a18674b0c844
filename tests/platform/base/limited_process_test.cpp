// A helper program under kernel limits: each bound ends the child, which is always reaped.
#include "platform/base/limited_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

ProcessRun sh(const std::string& script, const ProcessLimits& limits, std::span<const std::uint8_t> input = {},
              std::stop_token stop = {}) {
  return run_limited("/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, input, limits, stop);
}

// The child is gone: reaped, so neither running nor a zombie.
void expect_gone(int pid) {
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(LimitedProcess, EachBoundEndsTheChild) {
  struct Row {
    const char* what;
    std::string script;
    ProcessLimits limits;
    ProcessEnding ending;
  };
  const Row rows[] = {
      {"a CPU loop, past its CPU time", "while :; do :; done", {.cpu = 1s, .wall = 30s}, ProcessEnding::signalled},
      {"a sleeper, past the wall bound", "exec sleep 30", {.wall = 300ms}, ProcessEnding::wall_killed},
      {"an endless writer, past the output bound", "exec yes", {.max_output = 1 << 20}, ProcessEnding::output_too_large},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const ProcessRun run = sh(r.script, r.limits);
    EXPECT_EQ(run.ending, r.ending);
    expect_gone(run.pid);
  }
  const ProcessRun cpu = sh("while :; do :; done", {.cpu = 1s, .wall = 30s});
  EXPECT_TRUE(cpu.signal == SIGXCPU || cpu.signal == SIGKILL) << cpu.signal;
  // It ran on the CPU until its limit (the kernel's accounting of the limit and the child's own
  // usage differ by a tick or so), not until the 30 s wall bound.
  EXPECT_GE(cpu.cpu_seconds, 0.5);
}

TEST(LimitedProcess, TheAddressSpaceLimitRefusesAnAllocationPastIt) {
  // 400 MiB asked of a child limited to 128 MiB: the allocation fails, the child does not grow.
  const ProcessRun run = run_limited("/usr/bin/python3", {"-c", "bytearray(400 << 20)"}, {}, {},
                                     {.address_space = 128ull << 20}, {});
  ASSERT_EQ(run.ending, ProcessEnding::exited);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_LT(run.peak_rss_kb, 128 * 1024);
}

TEST(LimitedProcess, InputGoesInWhileOutputComesOut) {
  // 4 MiB through cat: more than either pipe holds, so writing and reading interleave.
  std::vector<std::uint8_t> input(4 << 20);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7);
  const ProcessRun run = sh("exec cat", {}, input);
  ASSERT_EQ(run.ending, ProcessEnding::exited);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, input);
  EXPECT_GT(run.peak_rss_kb, 0);
  // A child that reads nothing and exits is answered, not waited on for its input.
  const ProcessRun early = sh("echo done", {}, input);
  ASSERT_EQ(early.ending, ProcessEnding::exited);
  EXPECT_EQ(std::string(early.output.begin(), early.output.end()), "done\n");
}

TEST(LimitedProcess, ACancelledRunIsKilledAtOnceAndLeavesNoProcess) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const ProcessRun run = sh("exec sleep 30", {.wall = 60s}, {}, stop.get_token());
  canceller.join();
  EXPECT_EQ(run.ending, ProcessEnding::cancelled);
  expect_gone(run.pid);
}

TEST(LimitedProcess, AProgramThatCannotBeRunIsNotStartedWithItsErrno) {
  const ProcessRun run = run_limited("/nonexistent/helper", {}, {}, {}, {}, {});
  EXPECT_EQ(run.ending, ProcessEnding::not_started);
  EXPECT_EQ(run.error, ENOENT);
  expect_gone(run.pid);
}

// A child reaped by someone else (SIGCHLD ignored reaps it at once) cannot be waited for: that
// is its own ending with the errno, not a cancellation.
TEST(LimitedProcess, AFailedWaitIsItsOwnEndingWithErrno) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  const ProcessRun run = sh("exit 0", {});
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(run.ending, ProcessEnding::wait_failed);
  EXPECT_EQ(run.error, ECHILD);
}

// Ignored signals and the blocked mask of the program do not reach the child.
TEST(LimitedProcess, TheChildStartsWithDefaultSignalsAndNoneBlocked) {
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const ProcessRun run = sh("exec grep -E '^Sig(Blk|Ign):' /proc/self/status", {});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(run.ending, ProcessEnding::exited);
  EXPECT_EQ(std::string(run.output.begin(), run.output.end()),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// The limits are the child's own from its start: read back from /proc by the program it runs.
TEST(LimitedProcess, TheChildRunsUnderItsLimitsAndNiceness) {
  const ProcessLimits limits{.address_space = 300ull << 20, .cpu = 7s, .nice = 5};
  const ProcessRun nice = sh("exec awk '{print $19}' /proc/self/stat", limits);
  ASSERT_EQ(nice.ending, ProcessEnding::exited);
  EXPECT_EQ(std::string(nice.output.begin(), nice.output.end()),
            std::to_string(std::min(::getpriority(PRIO_PROCESS, 0) + 5, 19)) + "\n");
  const ProcessRun table = sh("exec grep -E '^Max (cpu time|file size|core file size|address space) ' /proc/self/limits", limits);
  ASSERT_EQ(table.ending, ProcessEnding::exited);
  std::string rows;
  for (char c : table.output)
    if (c != ' ' || (!rows.empty() && rows.back() != ' ')) rows += static_cast<char>(c);
  EXPECT_EQ(rows,
            "Max cpu time 7 8 seconds \n"
            "Max file size 0 0 bytes \n"
            "Max core file size 0 0 bytes \n"
            "Max address space 314572800 314572800 bytes \n");
}

TEST(LimitedProcess, StandardErrorIsKeptUpToItsBoundAndDescriptorsAreNotInherited) {
  const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 0);
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "ls /proc/self/fd; printf 'abcdefgh' >&2"};
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.limits.max_errors = 5;
  const ProcessRun run = run_limited(spec, {});
  ::close(stray);
  ASSERT_EQ(run.ending, ProcessEnding::exited);
  EXPECT_EQ(run.errors, "abcde");
  // ls's own directory descriptor is the only one past 0, 1 and 2.
  const std::string fds(run.output.begin(), run.output.end());
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

TEST(LimitedProcess, AGivenDescriptorIsTheStandardInput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "piped", 5), 5);
  ::close(p[1]);
  ProcessSpec spec;
  spec.program = "/bin/cat";
  spec.input_fd = p[0];
  const ProcessRun run = run_limited(spec, {});
  ::close(p[0]);
  ASSERT_EQ(run.ending, ProcessEnding::exited);
  EXPECT_EQ(std::string(run.output.begin(), run.output.end()), "piped");
}

TEST(LimitedProcess, FindsAProgramAsExecvpDoes) {
  struct Row {
    std::string name, path;
    std::filesystem::path found;
  };
  const Row rows[] = {
      {"sh", "/nonexistent:/bin", "/bin/sh"},
      {"sh", "", "/usr/bin/sh"},
      {"/bin/anything", "/usr/bin", "/bin/anything"},
      {"no-such-program-here", "/usr/bin:/bin", ""},
      {"passwd", "/etc", ""},  // a file that is not executable
  };
  for (const auto& r : rows) EXPECT_EQ(find_program(r.name, r.path), r.found) << r.name << " in " << r.path;
}

}  // namespace
}  // namespace ostrel
