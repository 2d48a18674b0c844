/*
 * Runs a Python HTTP server as a child process and steers it over its own control paths. launch
 * starts the process and learns its port from a file in a temporary directory; load, reset, log
 * and peak_in_flight then each make one short plain-HTTP exchange through control, and requests
 * turns the log into structs. stop ends the process and removes the directory, and the destructor
 * calls it, so a launch that gives up halfway cleans up the same way.
 */
#include "support/scripted_server.hpp"
#include "platform/base/ascii.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace ostrel::test {

using core::json_dump;
using core::json_parse;

namespace {

// send may take only part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL
// turns a connection closed by the peer into an error return; without it SIGPIPE could end the
// whole test program.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Collects six bits per character and emits a byte once eight are there. "TWE=": T (19) and W (22)
// give 12 bits, whose top eight are 77, 'M'; four stay over, E (4) makes ten, and the next eight
// are 97, 'a'. The last two bits are dropped. Padding and other characters outside the alphabet
// are skipped.
std::string base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> ScriptedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

std::unique_ptr<ScriptedServer> ScriptedServer::start() { return launch({}, false); }

std::unique_ptr<ScriptedServer> ScriptedServer::start_tls(const std::string& cert_file, const std::string& key_file) {
  return launch({"--tls-cert", cert_file, "--tls-key", key_file}, true);
}

std::unique_ptr<ScriptedServer> ScriptedServer::launch(std::vector<std::string> extra_args, bool tls) {
  std::unique_ptr<ScriptedServer> s(new ScriptedServer());
  s->tls_ = tls;
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-scripted.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("scripted server: mkdtemp");
    return nullptr;
  }
  // Set only once the directory exists, so that stop() removes nothing when mkdtemp failed.
  s->dir_ = tmpl;
  const std::string port_file = s->dir_ + "/port";
  const std::string script = std::string(OSTREL_TEST_TOOLS_DIR) + "/scripted_server.py";
  std::vector<std::string> argv_s = {"python3", script, "--port-file", port_file};
  argv_s.insert(argv_s.end(), extra_args.begin(), extra_args.end());
  // These pointers lead into the strings of argv_s, which must therefore not change or go away
  // before the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ); rc != 0) {
    std::fprintf(stderr, "scripted server: cannot start python3: %s\n", std::strerror(rc));
    return nullptr;
  }
  // From here on the object owns the process, and an early return has the destructor end it.
  s->pid_ = pid;
  // Up to 60 s: a loaded machine (suites beside a build) can take many seconds to start Python.
  for (int i = 0; i < 1200; ++i) {
    std::ifstream f(port_file);
    int port = 0;
    // The file may not exist yet or may still be empty; either way the read fails and the next
    // round tries again. Over TLS both numbers must be there, the control port second.
    if (f >> port && port > 0) {
      int control_port = 0;
      if (!tls || (f >> control_port && control_port > 0)) {
        s->port_ = port;
        s->control_port_ = control_port;
        return s;
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child. Its number may be reused, so stop() must not signal
      // it.
      s->pid_ = -1;
      std::fprintf(stderr, "scripted server: exited during start-up\n");
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "scripted server: no port after 60 s\n");
  return nullptr;  // the destructor kills the process
}

ScriptedServer::~ScriptedServer() { stop(); }

// Asks the server to quit, gives it about two seconds (100 waits of 20 ms), then kills it. Without
// a known port there is nobody to ask, so only the wait and the kill remain. A second call finds
// pid_ and dir_ reset and does nothing.
void ScriptedServer::stop() {
  if (pid_ > 0) {
    if (port_ > 0) (void)control("POST", "/__control/shutdown", "");
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) exited = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be ignored, so this blocking wait ends, and it keeps the child from staying
      // behind as a zombie.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    // The error_code overload reports a failed removal without throwing, which matters because the
    // destructor runs this.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string ScriptedServer::endpoint() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::optional<std::pair<int, std::string>> ScriptedServer::control(std::string_view method,
                                                                   std::string_view path,
                                                                   std::string_view body) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Control requests are written without TLS, so they need the separate plain port when there is
  // one.
  addr.sin_port = htons(static_cast<std::uint16_t>(control_port_ > 0 ? control_port_ : port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req;
  req += method;
  req += " ";
  req += path;
  // With "Connection: close" the end of the answer is the end of the stream, so the loop below
  // reads until recv returns 0 and need not parse a length.
  req += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: ";
  req += std::to_string(body.size());
  req += "\r\n\r\n";
  req += body;
  if (!write_all(fd, req)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string resp;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
  auto sp = resp.find(' ');
  auto end = resp.find("\r\n\r\n");
  if (sp == std::string::npos || end == std::string::npos) return std::nullopt;
  // In "HTTP/1.1 200 OK" the first space is at index 8; atoi starts after it and stops at the next
  // space, giving 200.
  int status = std::atoi(resp.c_str() + sp + 1);
  return std::make_pair(status, resp.substr(end + 4));
}

bool ScriptedServer::load(const Json& script) { return load_text(json_dump(script)); }

// A refusal is printed with the server's reason; a failed exchange gives false without a message.
bool ScriptedServer::load_text(std::string_view script_json) {
  auto r = control("PUT", "/__control/script", script_json);
  if (r && r->first != 200) std::fprintf(stderr, "scripted server: script refused: %s\n", r->second.c_str());
  return r && r->first == 200;
}

bool ScriptedServer::reset() {
  auto r = control("POST", "/__control/reset", "");
  return r && r->first == 200;
}

// An empty array stands for a failed exchange as well as for an empty log, so callers cannot tell
// the two apart.
Json ScriptedServer::log() const {
  auto r = control("GET", "/__control/log", "");
  if (!r || r->first != 200) return Json::array();
  auto j = json_parse(r->second);
  return j ? *j : Json::array();
}

std::optional<int> ScriptedServer::peak_in_flight() const {
  auto r = control("GET", "/__control/peak", "");
  if (!r || r->first != 200) return std::nullopt;
  auto j = json_parse(r->second);
  if (!j || !j->contains("peak")) return std::nullopt;
  return (*j)["peak"].get<int>();
}

// Fetches the whole log anew on each call. Fields missing from an entry become empty strings, and
// header entries that are not pairs are left out.
std::vector<ScriptedRequest> ScriptedServer::requests() const {
  std::vector<ScriptedRequest> out;
  for (const auto& e : log()) {
    ScriptedRequest r;
    r.method = e.value("method", "");
    r.path = e.value("path", "");
    r.query = e.value("query", "");
    for (const auto& h : e.value("headers", Json::array()))
      if (h.is_array() && h.size() == 2) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    r.body = base64_decode(e.value("body_base64", ""));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ostrel::test
