// A helper program run under limits the kernel enforces: its address space and CPU time are
// capped in the child before it runs (so before it reads a byte), it writes no file (a file-size
// limit of 0) and dumps no core. Its input is written to its standard input, its standard output
// is read up to a bound; past the wall bound, on cancellation and past the output bound it is
// killed with SIGKILL. It is always reaped, and its peak memory is read from its resource usage.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace ostrel {

struct ProcessLimits {
  std::uint64_t address_space = 512ull << 20;
  std::chrono::seconds cpu{10};
  std::chrono::milliseconds wall{60'000};
  std::size_t max_output = 32u << 20;
  int nice = 0;  // added to the child's scheduling niceness
};

enum class ProcessEnding {
  exited,          // exit_code holds its status
  signalled,       // signal holds the signal that ended it (SIGXCPU or SIGKILL past the CPU limit)
  wall_killed,     // killed past the wall bound
  cancelled,       // killed because the stop token asked
  output_too_large,
  not_started,     // fork or exec failed; exit_code holds errno
};

struct ProcessRun {
  ProcessEnding ending = ProcessEnding::not_started;
  int exit_code = 0;
  int signal = 0;
  std::vector<std::uint8_t> output;
  long peak_rss_kb = 0;          // ru_maxrss of the child (its pages from before exec count too)
  double cpu_seconds = 0;        // user + system time of the child
  int pid = 0;
};

// Runs `program` with `args` (argv[1..]) and exactly `env` as its environment.
ProcessRun run_limited(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::span<const std::uint8_t> input,
                       const ProcessLimits& limits, std::stop_token stop);

// The folder of the running program's own executable (empty when it cannot be read).
std::filesystem::path own_executable_dir();

}  // namespace ostrel
