// An HTTPS update server on 127.0.0.1 (its certificate made here) with two minisign key pairs
// ("maker", whose public key the updater trusts, and "other"): packages are signed here by the
// minisign command-line tool, whose verdict cross-checks the updater's.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/update/settings.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string b64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Runs a shell command quietly; answers its exit status.
inline int run_quietly(const std::string& command) { return std::system((command + " </dev/null >/dev/null 2>&1").c_str()); }

// What a suite shares: the certificate, the key pairs and the server; each test gets a program
// file ("old program") in a folder of its own.
class UpdateServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(make_temp_dir());
    const fs::path& d = *dir_;
    ASSERT_EQ(run_quietly("command -v minisign"), 0) << "minisign is not installed (see scripts/apt-packages.txt)";
    ASSERT_EQ(run_quietly("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                  "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                  (d / "key.pem").string() + " -out " + (d / "cert.pem").string()),
              0);
    for (const char* name : {"maker", "other"}) {
      ASSERT_EQ(run_quietly("minisign -G -W -p " + (d / (std::string(name) + ".pub")).string() + " -s " +
                    (d / (std::string(name) + ".sec")).string()),
                0);
    }
    server_ = test::ScriptedServer::start_tls((d / "cert.pem").string(), (d / "key.pem").string()).release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    server_->reset();
    work_ = make_temp_dir();
    program_ = work_ / "bin" / "ostrel";
    fs::create_directories(program_.parent_path());
    write_file(program_, "old program");
    ::chmod(program_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // The updater's settings: the server's manifest and the maker's public key.
  static update::Settings settings() {
    update::Settings s;
    s.endpoints = {server_->endpoint() + "/releases/update.json"};
    s.pubkey = b64(read_file(*dir_ / "maker.pub"));
    return s;
  }
  static fs::path ca_file() { return *dir_ / "cert.pem"; }

  // Signs `bytes` with minisign; answers the base64 of the signature file.
  static std::string sign(std::string_view bytes, const std::string& trusted, const char* key = "maker",
                          bool legacy = false) {
    const fs::path f = *dir_ / "to-sign";
    write_file(f, bytes);
    fs::remove(*dir_ / "to-sign.minisig");
    EXPECT_EQ(run_quietly("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (*dir_ / (std::string(key) + ".sec")).string() +
                  " -m " + f.string() + " -t '" + trusted + "'"),
              0);
    return b64(read_file(*dir_ / "to-sign.minisig"));
  }
  // minisign's own verdict on a signature (base64 of the file) for these bytes.
  static bool minisign_accepts(std::string_view bytes, const std::string& sig_b64) {
    const fs::path f = *dir_ / "to-verify";
    write_file(f, bytes);
    // The signature file's text, decoded back for the tool.
    std::string cmd = "printf %s '" + sig_b64 + "' | base64 -d > " + (*dir_ / "to-verify.minisig").string();
    if (std::system(cmd.c_str()) != 0) return false;
    return run_quietly("minisign -V -q -p " + (*dir_ / "maker.pub").string() + " -m " + f.string()) == 0;
  }

  void serve(const Json& manifest, std::string_view package, Json package_response = Json::object()) {
    Json pkg = package_response;
    pkg["status"] = pkg.value("status", 200);
    pkg["body_base64"] = b64(package);
    Json script = {{"rules",
                    {{{"path", "/releases/update.json"}, {"response", {{"status", 200}, {"body", manifest.dump()}}}},
                     {{"path", "/pkg"}, {"response", pkg}}}}};
    ASSERT_TRUE(server_->load(script));
  }
  Json manifest(const std::string& signature, const std::string& version = "1.2.3") {
    return Json{{"version", version}, {"notes", "Faster <b>listing</b>"}, {"pub_date", "2024-03-01T09:05:00Z"},
                {"url", server_->endpoint() + "/pkg"}, {"signature", signature}};
  }

  static inline fs::path* dir_ = nullptr;
  static inline test::ScriptedServer* server_ = nullptr;
  fs::path work_;
  fs::path program_;
};

}  // namespace ostrel::testing
