// How the program starts the image decoder: under its process limits and, where the machine can
// make them, in namespaces of its own (bubblewrap): no network, its own PID, IPC and user
// namespaces, a new session, no capability, a read-only view of only its own binary and what its
// loaders read, and it dies with the program. Where namespaces cannot be made (no bwrap, or user
// namespaces switched off) it runs under its own file rules and system-call allow list alone,
// which is logged once.
#pragma once

#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/limited_process.hpp"

namespace ostrel::commands {

enum class DecoderSandbox {
  namespaces_when_possible,
  allow_list_only,  // the decoder's own confinement alone, as where namespaces cannot be made
};

// Runs the decoder; `input_fd` >= 0 is its standard input instead of `input`. In namespaces, an
// exit status above 128 (bubblewrap's account of a signal) is reported as that signal.
ProcessRun run_decoder(const std::filesystem::path& decoder, const std::vector<std::string>& args,
                       std::span<const std::uint8_t> input, int input_fd, const ProcessLimits& limits,
                       std::stop_token stop, DecoderSandbox sandbox = DecoderSandbox::namespaces_when_possible);

// Whether this machine can start the decoder in namespaces (found out once).
bool decoder_namespaces_available();

}  // namespace ostrel::commands
