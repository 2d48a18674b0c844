// A helper program under kernel limits: each bound ends the child, which is always reaped.
#include "platform/base/limited_process.hpp"

#include <signal.h>
#include <sys/wait.h>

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

TEST(LimitedProcess, AProgramThatCannotBeRunEndsAsExitStatus127) {
  const ProcessRun run = run_limited("/nonexistent/helper", {}, {}, {}, {}, {});
  ASSERT_EQ(run.ending, ProcessEnding::exited);
  EXPECT_EQ(run.exit_code, 127);
}

}  // namespace
}  // namespace ostrel
