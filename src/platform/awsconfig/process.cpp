/*
 * Gets credentials by running a configured command and parsing its standard output. The command
 * line is split into words, the first is resolved to a program, and run_limited runs it under the
 * context's time and output bounds. The way the run ended is judged first, then the exit status,
 * then the JSON's Version, and only output that passes all three reaches credentials_from_json. An
 * unusable command line is a configuration error; later failures are provider failures or a
 * timeout.
 */
#include "platform/awsconfig/process.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/base/limited_process.hpp"
#include "platform/base/secret.hpp"

extern char** environ;

namespace ostrel::awsconfig {

std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur being empty so that a quoted empty string counts as a word: a '' b gives
  // three words, the middle one empty.
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) {
        words.push_back(std::move(cur));
        cur.clear();
        in_word = false;
      }
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 < s.size()) cur.push_back(s[++i]);
      continue;
    }
    if (c == '\'') {
      auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::unexpected("No closing quotation");
      cur.append(s.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) return std::unexpected("No closing quotation");
        if (s[j] == '"') break;
        // Before other characters the backslash is ordinary text, so "a\n" keeps both the
        // backslash and the n.
        if (s[j] == '\\' && j + 1 < s.size() && (s[j + 1] == '"' || s[j + 1] == '\\')) {
          cur.push_back(s[++j]);
          continue;
        }
        cur.push_back(s[j]);
      }
      i = j;
      continue;
    }
    cur.push_back(c);
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

namespace {

std::string first_line_trimmed(std::string_view s, std::size_t max) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || out.size() >= max) break;
    if (c != '\r') out.push_back(c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

}  // namespace

CredentialsResult run_credential_process(std::string_view command_line, const ResolverContext& ctx,
                                         std::stop_token stop) {
  auto words = split_command_line(command_line);
  if (!words) return std::unexpected(invalid_configuration("credential_process cannot be split into words", {words.error()}));
  if (words->empty()) return std::unexpected(invalid_configuration("credential_process is empty"));
  const std::string program = (*words)[0];

  // The user's own command: it reaches the network and the user's files, and gets the program's
  // environment; only time, output and the program's own life bound it.
  const char* path_var = std::getenv("PATH");
  ProcessSpec spec;
  spec.program = find_program(program, path_var != nullptr ? path_var : "");
  if (spec.program.empty())
    return std::unexpected(provider_failure("credential_process could not be started",
                                            {program + ": " + std::strerror(ENOENT)}));
  spec.args.assign(words->begin() + 1, words->end());
  // The child gets the live process environment, since a process snapshot in ctx.env holds only
  // the AWS_ variables and HOME.
  for (char** e = environ; *e != nullptr; ++e) spec.env.emplace_back(*e);
  spec.limits = {.address_space = 0,
                 .cpu = std::chrono::seconds(0),
                 .wall = ctx.process_timeout,
                 .max_output = ctx.process_output_limit,
                 .writes_files = true,
                 .max_errors = 4096};
  // The callback lets a stop request end the run early, which then shows up as cancelled.
  ProcessRun run = run_limited(spec, [&stop] { return stop.stop_requested(); });
  std::string stdout_buf(run.output.begin(), run.output.end());
  // The string above is now the working copy, so the run's own buffer is zeroed at once.
  secure_zero(run.output.data(), run.output.size());
  switch (run.ending) {
    // Both go on to the status check below, which lets only exit status 0 through.
    case ProcessEnding::exited:
    case ProcessEnding::signalled:
      break;
    case ProcessEnding::cancelled:
      return std::unexpected(provider_failure("credential_process was cancelled"));
    case ProcessEnding::wall_killed:
      return std::unexpected(provider_timed_out(
          "credential_process did not finish within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ctx.process_timeout).count()) + " seconds"));
    case ProcessEnding::output_too_large:
      return std::unexpected(provider_failure("credential_process printed more than " +
                                              std::to_string(ctx.process_output_limit) + " bytes"));
    case ProcessEnding::not_started:
      return std::unexpected(provider_failure("credential_process could not be started",
                                              {program + ": " + std::strerror(run.error)}));
    case ProcessEnding::wait_failed:
      wipe_string(stdout_buf);
      return std::unexpected(provider_failure("credential_process could not be waited for", {std::strerror(run.error)}));
  }
  if (run.ending != ProcessEnding::exited || run.exit_code != 0) {
    wipe_string(stdout_buf);
    std::string why = run.ending == ProcessEnding::exited ? "exit status " + std::to_string(run.exit_code)
                                                          : "killed by signal " + std::to_string(run.signal);
    std::vector<std::string> causes{why};
    if (auto line = first_line_trimmed(run.errors, 300); !line.empty()) causes.push_back(line);
    return std::unexpected(provider_failure("credential_process failed", causes));
  }

  // Version check first, then the shared reader.
  nlohmann::json j = nlohmann::json::parse(stdout_buf, nullptr, false);
  // The parse above reports bad JSON as a discarded value instead of throwing, so that state is
  // checked before any member is looked up.
  std::optional<long long> version;
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("Version");
    if (it != j.end() && it->is_number_integer()) version = it->get<long long>();
  }
  const bool parsed = !j.is_discarded() && j.is_object();
  // The parse tree holds its own copies of the keys, so its top-level strings are wiped before the
  // returns below. Only version and parsed are needed from it; credentials_from_json works from
  // the text buffer.
  if (j.is_object())
    for (auto& [k, v] : j.items())
      if (v.is_string()) wipe_string(v.get_ref<std::string&>());
  if (!parsed) {
    wipe_string(stdout_buf);
    return std::unexpected(provider_failure("credential_process printed something that is not a JSON object"));
  }
  // An empty optional is unequal to 1, so a missing Version, the string "1" and the number 1.0 are
  // refused too.
  if (version != 1) {
    wipe_string(stdout_buf);
    return std::unexpected(provider_failure("credential_process printed an unsupported Version (expected 1)"));
  }
  auto r = credentials_from_json(stdout_buf, "credential_process");
  wipe_string(stdout_buf);
  return r;
}

}  // namespace ostrel::awsconfig
