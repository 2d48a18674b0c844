// The one runner of the program's child processes, each bounded: its address space and CPU time
// can be capped in the child before it runs (so before it reads a byte), and by default it writes
// no file (a file-size limit of 0) and dumps no core. Its input is written to its standard input
// (or it is given a descriptor as its standard input), its standard output is read up to a bound;
// past the wall bound, on cancellation and past the output bound it is killed with SIGKILL. It is
// always reaped, and its peak memory is read from its resource usage. The child starts with every
// signal at its default action and none blocked, dies with the program, and inherits no
// descriptor but its standard input, output and error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace ostrel {

struct ProcessLimits {
  std::uint64_t address_space = 512ull << 20;  // 0: not limited
  std::chrono::seconds cpu{10};                // 0: not limited
  std::chrono::milliseconds wall{60'000};
  std::size_t max_output = 32u << 20;
  int nice = 0;                 // added to the child's scheduling niceness
  bool writes_files = false;    // false: a file-size limit of 0 and no core dump
  std::size_t max_errors = 0;   // bytes of its standard error kept in ProcessRun::errors (0: none)
};

enum class ProcessEnding {
  exited,          // exit_code holds its status
  signalled,       // signal holds the signal that ended it (SIGXCPU or SIGKILL past the CPU limit)
  wall_killed,     // killed past the wall bound
  cancelled,       // killed because the stop token asked
  output_too_large,
  not_started,     // the pipes, the clone or exec failed; error holds errno
  wait_failed,     // poll or wait4 failed while it ran; error holds errno (the child is killed)
};

struct ProcessRun {
  ProcessEnding ending = ProcessEnding::not_started;
  int exit_code = 0;
  int signal = 0;
  int error = 0;
  std::vector<std::uint8_t> output;  // every buffer it outgrew is zeroed
  std::string errors;                // the start of its standard error, up to max_errors
  long peak_rss_kb = 0;          // ru_maxrss of the child (its pages from before exec count too)
  double cpu_seconds = 0;        // user + system time of the child
  int pid = 0;
};

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // argv[1..]
  std::vector<std::string> env;   // exactly its environment
  std::span<const std::uint8_t> input;  // written to its standard input, which then ends
  int input_fd = -1;                    // when >= 0: its standard input instead of `input`
  ProcessLimits limits;
};

// Runs the process `spec` describes; `cancelled` is asked about every 50 ms and true kills the child.
ProcessRun run_limited(const ProcessSpec& spec, const std::function<bool()>& cancelled);

// Runs `program` with `args` (argv[1..]) and exactly `env` as its environment.
ProcessRun run_limited(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::span<const std::uint8_t> input,
                       const ProcessLimits& limits, std::stop_token stop);

// A program name as execvp finds it: a name with a slash as it is, otherwise the first
// executable file of that name in `path` (a PATH value; empty: "/usr/bin:/bin"). Empty when none.
std::filesystem::path find_program(const std::string& name, const std::string& path);

// The folder of the running program's own executable (empty when it cannot be read).
std::filesystem::path own_executable_dir();

}  // namespace ostrel
