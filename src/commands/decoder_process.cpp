/*
 * Starts the image decoder under its process limits, either directly or wrapped in bwrap.
 * run_decoder builds a small environment, asks once per program run whether namespaces work, and
 * gives the resulting command to run_limited. Endings are evened out afterwards, so a caller sees
 * a signal as a signal whichever way the decoder was started.
 */
#include "commands/decoder_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/logging.hpp"
#include "decode/sandbox_view.hpp"

namespace ostrel::commands {
namespace {

constexpr const char* kBwrap = "/usr/bin/bwrap";

// Shared by the probe and the real start, so the probe answers for the options used later.
// --unshare-user is named as well because --unshare-all only tries for a user namespace and goes
// on without one.
const std::vector<std::string> kNamespaceOptions{"--unshare-all", "--unshare-user", "--die-with-parent",
                                                 "--new-session", "--cap-drop", "ALL"};

std::vector<std::string> bwrap_arguments(const std::filesystem::path& decoder, const std::vector<std::string>& args,
                                         const std::vector<std::string>& env) {
  std::vector<std::string> a = kNamespaceOptions;
  auto bind = [&](const std::string& path) {
    // The -try form skips a path this machine does not have, where --ro-bind would make bwrap
    // fail. The decoder itself is bound with --ro-bind, since nothing can run without it.
    a.insert(a.end(), {"--ro-bind-try", path, path});
  };
  for (std::string_view p : decode::kLoaderReadPaths) bind(std::string(p));
  for (std::string_view root : decode::kLibraryRoots) {
    const std::string path(root);
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
      // A root that is a link is made again as a link: /lib pointing to usr/lib would give
      // "--symlink usr/lib /lib".
      a.insert(a.end(), {"--symlink", std::filesystem::read_symlink(path, ec).string(), path});
    } else {
      bind(path);
    }
  }
  // Files the decoder's environment names.
  for (std::string_view v : decode::kLoaderPathVariables)
    for (const auto& e : env)
      if (e.size() > v.size() + 1 && e.compare(0, v.size(), v) == 0 && e[v.size()] == '=' && e[v.size() + 1] == '/')
        bind(e.substr(v.size() + 1));
  // The "--" ends bwrap's own options, so the arguments appended after the program go to the
  // decoder.
  a.insert(a.end(), {"--ro-bind", decoder.string(), decoder.string(), "--proc", "/proc", "--chdir", "/", "--",
                     decoder.string()});
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

}  // namespace

bool decoder_namespaces_available() {
  // A static local is initialised once even with several threads calling; the others wait for the
  // probe to finish.
  static const bool available = [] {
    struct stat st {};
    if (::stat(kBwrap, &st) != 0) return false;
    const std::filesystem::path probe = find_program("true", "/usr/bin:/bin");
    if (probe.empty()) return false;
    std::vector<std::string> a = kNamespaceOptions;
    // The whole root is bound because the probe asks only whether namespaces can be made, not
    // whether the decoder's narrow view suffices.
    a.insert(a.end(), {"--ro-bind", "/", "/", "--", probe.string()});
    const ProcessRun run = run_limited(kBwrap, a, {}, {}, {.wall = std::chrono::seconds(10)}, {});
    return run.ending == ProcessEnding::exited && run.exit_code == 0;
  }();
  return available;
}

ProcessRun run_decoder(const std::filesystem::path& decoder, const std::vector<std::string>& args,
                       std::span<const std::uint8_t> input, int input_fd, const ProcessLimits& limits,
                       std::stop_token stop, DecoderSandbox sandbox) {
  // The decoder's environment: nothing of the program's but what locates data files and fonts.
  std::vector<std::string> env{"LANG=C.UTF-8", "MALLOC_ARENA_MAX=1", "RAYON_NUM_THREADS=1"};
  for (const char* name : {"HOME", "XDG_DATA_DIRS", "XDG_CACHE_HOME", "GDK_PIXBUF_MODULE_FILE", "FONTCONFIG_FILE", "FONTCONFIG_PATH"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  // The order matters: allow_list_only short-circuits and never runs the probe.
  const bool namespaces = sandbox == DecoderSandbox::namespaces_when_possible && decoder_namespaces_available();
  if (!namespaces && sandbox == DecoderSandbox::namespaces_when_possible) {
    static std::once_flag logged;
    std::call_once(logged, [] {
      core::log_warn(core::kLogTarget,
                     "image previews are decoded without namespaces of their own (bwrap is missing or user "
                     "namespaces are switched off): the decoder's file rules and system-call allow list alone "
                     "confine it");
    });
  }
  ProcessSpec spec;
  spec.program = namespaces ? std::filesystem::path(kBwrap) : decoder;
  spec.args = namespaces ? bwrap_arguments(decoder, args, env) : args;
  // Moved only now, after bwrap_arguments has read the paths in it.
  spec.env = std::move(env);
  spec.input = input;
  spec.input_fd = input_fd;
  spec.limits = limits;
  ProcessRun run = run_limited(spec, [&stop] { return stop.stop_requested(); });
  // Status 137 becomes signal 9; the range covers signals 1 to 64. Only bwrap runs are translated,
  // because without it the status is the decoder's own. Output is dropped so that a partial answer
  // is not taken for a whole one.
  if (namespaces && run.ending == ProcessEnding::exited && run.exit_code > 128 && run.exit_code < 128 + 65) {
    run.ending = ProcessEnding::signalled;
    run.signal = run.exit_code - 128;
    run.exit_code = 0;
    run.output.clear();
  }
  return run;
}

}  // namespace ostrel::commands
