// A scripted HTTP server on 127.0.0.1 for one test (tests/tools/scripted_server.py).
//
//   auto server = ostrel::test::ScriptedServer::start();      // nullptr when it cannot start
//   server->load_text(R"({"rules":[{"path":"/b","response":{"status":503}}]})");
//   ... point the code under test at server->endpoint() ...
//   auto reqs = server->requests();                           // every request, in order
//
// The script format is described at the top of scripted_server.py. The destructor stops the
// server and waits for its process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace ostrel::test {

struct ScriptedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw query text, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;   // raw bytes

  // First header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class ScriptedServer {
 public:
  // Starts the server on a free port; nullptr (with the reason on stderr) when it fails.
  static std::unique_ptr<ScriptedServer> start();
  // The same over HTTPS with this certificate and key (PEM files); control requests go to a
  // second, plain listener.
  static std::unique_ptr<ScriptedServer> start_tls(const std::string& cert_file, const std::string& key_file);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string endpoint() const;  // "http://127.0.0.1:PORT" ("https://..." over TLS)

  // Replaces the script (the log is kept). False when the server refused it.
  bool load(const Json& script);
  bool load(std::string_view script_json) { return load_text(script_json); }
  bool load(const char* script_json) { return load_text(script_json); }
  bool load(const std::string& script_json) { return load_text(script_json); }
  bool load_text(std::string_view script_json);
  // Clears the script and the log.
  bool reset();
  std::vector<ScriptedRequest> requests() const;
  // The most requests the server held at once, each counted from the end of its reading to the
  // start of its answer (its "delay" included); none when the server did not answer.
  std::optional<int> peak_in_flight() const;
  Json log() const;
  void stop();

 private:
  ScriptedServer() = default;
  // One control request; the answer's status and body, or nullopt on a transport failure.
  std::optional<std::pair<int, std::string>> control(std::string_view method, std::string_view path,
                                                     std::string_view body) const;

  static std::unique_ptr<ScriptedServer> launch(std::vector<std::string> extra_args, bool tls);

  pid_t pid_ = -1;
  int port_ = 0;
  int control_port_ = 0;  // the plain listener over TLS; 0: port_
  bool tls_ = false;
  std::string dir_;
};

}  // namespace ostrel::test
