#include "platform/awsconfig/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/base/secret.hpp"

extern char** environ;

namespace ostrel::awsconfig {

std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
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

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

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

  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(provider_failure("credential_process: cannot create a pipe", {std::strerror(errno)}));
  out.r = fds[0];
  out.w = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(provider_failure("credential_process: cannot create a pipe", {std::strerror(errno)}));
  err.r = fds[0];
  err.w = fds[1];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  std::vector<char*> argv;
  for (auto& w : *words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return std::unexpected(provider_failure("credential_process could not be started",
                                            {program + ": " + std::strerror(rc)}));
  ::close(out.w);
  out.w = -1;
  ::close(err.w);
  err.w = -1;

  std::string stdout_buf;
  std::string stderr_buf;
  const auto deadline = std::chrono::steady_clock::now() + ctx.process_timeout;
  bool out_open = true, err_open = true;
  char buf[8192];
  while (out_open || err_open) {
    if (stop.stop_requested()) {
      kill_and_reap(pid);
      wipe_string(stdout_buf);
      return std::unexpected(provider_failure("credential_process was cancelled"));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_and_reap(pid);
      wipe_string(stdout_buf);
      return std::unexpected(provider_timed_out(
          "credential_process did not finish within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ctx.process_timeout).count()) + " seconds"));
    }
    pollfd p[2];
    int n = 0;
    if (out_open) p[n++] = {out.r, POLLIN, 0};
    if (err_open) p[n++] = {err.r, POLLIN, 0};
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), 100));
    int pr = ::poll(p, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (p[i].fd == out.r) out_open = false;
        else err_open = false;
        continue;
      }
      if (p[i].fd == out.r) {
        if (stdout_buf.size() + static_cast<std::size_t>(got) > ctx.process_output_limit) {
          kill_and_reap(pid);
          secure_zero(buf, sizeof buf);
          wipe_string(stdout_buf);
          return std::unexpected(provider_failure("credential_process printed more than " +
                                                  std::to_string(ctx.process_output_limit) + " bytes"));
        }
        // Grow through a wiped copy so that no stale buffer keeps key material.
        if (stdout_buf.capacity() < stdout_buf.size() + static_cast<std::size_t>(got)) {
          std::string bigger;
          bigger.reserve(std::max<std::size_t>(stdout_buf.capacity() * 2, stdout_buf.size() + got + 4096));
          bigger.append(stdout_buf);
          wipe_string(stdout_buf);
          stdout_buf.swap(bigger);
        }
        stdout_buf.append(buf, static_cast<std::size_t>(got));
      } else if (stderr_buf.size() < 4096) {
        stderr_buf.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), 4096 - stderr_buf.size()));
      }
    }
  }
  secure_zero(buf, sizeof buf);
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline || stop.stop_requested()) {
      kill_and_reap(pid);
      wipe_string(stdout_buf);
      return std::unexpected(provider_timed_out("credential_process did not exit"));
    }
    ::usleep(10000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    wipe_string(stdout_buf);
    std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "killed by signal " + std::to_string(WTERMSIG(status));
    std::vector<std::string> causes{why};
    if (auto line = first_line_trimmed(stderr_buf, 300); !line.empty()) causes.push_back(line);
    return std::unexpected(provider_failure("credential_process failed", causes));
  }

  // Version check first, then the shared reader.
  nlohmann::json j = nlohmann::json::parse(stdout_buf, nullptr, false);
  std::optional<long long> version;
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("Version");
    if (it != j.end() && it->is_number_integer()) version = it->get<long long>();
  }
  const bool parsed = !j.is_discarded() && j.is_object();
  if (j.is_object())
    for (auto& [k, v] : j.items())
      if (v.is_string()) wipe_string(v.get_ref<std::string&>());
  if (!parsed) {
    wipe_string(stdout_buf);
    return std::unexpected(provider_failure("credential_process printed something that is not a JSON object"));
  }
  if (version != 1) {
    wipe_string(stdout_buf);
    return std::unexpected(provider_failure("credential_process printed an unsupported Version (expected 1)"));
  }
  auto r = credentials_from_json(stdout_buf, "credential_process");
  wipe_string(stdout_buf);
  return r;
}

}  // namespace ostrel::awsconfig
